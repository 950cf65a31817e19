/*
 * Defines how a stream ends and how its failures are described. The StreamError factories pair
 * each failure with a kind, a text and, where an Error or service detail is given, the service
 * information that goes with it; display_text adds the prefix for the kind. EventStream wraps a
 * pull function and closes itself at the first item that completes the answer or fails.
 */
#include "commands/streaming_gemini/stream_types.h"

#include "error_handling/classification.h"
#include "services/gemini/gemini_errors.h"

namespace tarnwick::commands::streaming_gemini {

std::string sanitized_api_error_message(std::uint16_t status, std::string_view body) {
    return services::gemini::detail_text(services::gemini::read_error_detail(status, body));
}

// Matching is exact and case-sensitive. An unknown reason keeps its own spelling, so text() gives
// back what was passed in: "stop" becomes Other and reads "stop" again.
FinishReason FinishReason::from_text(std::string_view text) {
    if (text == "STOP")
        return FinishReason(Kind::Stop, {});
    if (text == "MAX_TOKENS")
        return FinishReason(Kind::MaxTokens, {});
    if (text == "SAFETY")
        return FinishReason(Kind::Safety, {});
    if (text == "RECITATION")
        return FinishReason(Kind::Recitation, {});
    return FinishReason(Kind::Other, std::string(text));
}

std::string_view FinishReason::text() const {
    switch (kind_) {
        case Kind::Stop:
            return "STOP";
        case Kind::MaxTokens:
            return "MAX_TOKENS";
        case Kind::Safety:
            return "SAFETY";
        case Kind::Recitation:
            return "RECITATION";
        case Kind::Other:
            break;
    }
    return other_;
}

StreamError StreamError::message(std::string text) {
    return StreamError(Kind::Message, std::move(text), 0);
}
StreamError StreamError::message(const Error& refusal) {
    // The refusal's detail (the cooldown's reason, the service) is what its record is coded by.
    StreamError error(Kind::Message, refusal.message, 0, refusal.kind);
    error.service_ = refusal.service;
    return error;
}
StreamError StreamError::connection_failed(std::string transport_text) {
    return StreamError(Kind::ConnectionFailed, std::move(transport_text), 0);
}
StreamError StreamError::connection_failed(const Error& transport) {
    // The message, kind and service are all taken from this converted error and not from
    // `transport`, so the classification is decided in one place.
    const Error failed = error_handling::gemini_transport_failure(transport.message, transport);
    StreamError error(Kind::ConnectionFailed, failed.message, 0, failed.kind);
    error.service_ = failed.service;
    return error;
}
StreamError StreamError::api_status(std::uint16_t status, std::string sanitized_message) {
    // Only the status decides the error kind here; unlike api_error, no service detail is
    // attached.
    return StreamError(Kind::ApiStatus, std::move(sanitized_message), status,
                       error_handling::error_kind_for_status(status));
}
StreamError StreamError::api_error(ServiceDetail detail) {
    // `detail` is not moved from, because its http_status is still needed below.
    const Error refused =
        services::gemini::service_error(services::gemini::detail_text(detail), detail);
    StreamError error(Kind::ApiStatus, refused.message,
                      static_cast<std::uint16_t>(detail.http_status), refused.kind);
    error.service_ = refused.service;
    return error;
}
StreamError StreamError::blocked(std::string text) {
    return StreamError(Kind::Blocked, std::move(text), 0, ErrorKind::bad_answer);
}
StreamError StreamError::blocked(const Error& refusal) {
    // The kind is fixed to bad_answer whatever refusal.kind says, so both overloads of blocked are
    // classified alike.
    StreamError error(Kind::Blocked, refusal.message, 0, ErrorKind::bad_answer);
    error.service_ = refusal.service;
    return error;
}
StreamError StreamError::parse_error(std::string text) {
    return StreamError(Kind::ParseError, std::move(text), 0);
}
StreamError StreamError::stream_interrupted(std::string transport_text) {
    return StreamError(Kind::StreamInterrupted, std::move(transport_text), 0);
}
StreamError StreamError::stream_interrupted(const Error& transport) {
    const Error failed = error_handling::gemini_transport_failure(transport.message, transport);
    StreamError error(Kind::StreamInterrupted, failed.message, 0, failed.kind);
    error.service_ = failed.service;
    return error;
}

// Message and Blocked texts are shown as they stand, while the others get a prefix: status 503
// with detail "overloaded" reads "API error (503): overloaded".
std::string StreamError::display_text() const {
    switch (kind_) {
        case Kind::Message:
        case Kind::Blocked:
            return detail_;
        case Kind::ConnectionFailed:
            return "Connection failed: " + detail_;
        case Kind::ApiStatus:
            return "API error (" + std::to_string(status_) + "): " + detail_;
        case Kind::ParseError:
            return "Parse error: " + detail_;
        case Kind::StreamInterrupted:
            return "Stream interrupted: " + detail_;
    }
    return detail_;
}

EventStream EventStream::from_items(std::vector<StreamItem> items) {
    return EventStream(
        [items = std::move(items), index = std::size_t{0}]() mutable -> std::optional<StreamItem> {
            if (index >= items.size())
                return std::nullopt;
            // Each item is moved out once; the index only grows, so a moved-from item is not
            // visited again.
            return std::move(items[index++]);
        });
}

std::optional<StreamItem> EventStream::next() {
    // Once ended, calls keep returning nothing and do not touch the source; a stream without a
    // pull function behaves the same.
    if (ended_ || !next_)
        return std::nullopt;
    std::optional<StreamItem> item = next_();
    // A finish or block reason ends the stream even if the source has more: of "a", "b" with STOP
    // and "c", the third is never pulled. The last item itself is still returned. A chunk with
    // only error_status does not close the stream, so the consumer has to stop on it, as collect
    // does.
    const bool last = !item || !item->has_value() || (*item)->finish_reason.has_value() ||
                      (*item)->block_reason.has_value();
    if (last) {
        ended_ = true;
        next_ = nullptr;  // let go of the response at once
    }
    return item;
}

}  // namespace tarnwick::commands::streaming_gemini
