/*
 * Pulls a stream until it ends, joins the text of its chunks and makes one report to the circuit
 * breaker per drain, a failure or a success. The public collectors differ in two choices: whether
 * a stream that ended without being complete is an error, and whether a withheld answer is one.
 * The withheld check runs after the drain has been reported, so a refusal still counts as a
 * success for the breaker.
 */
#include "commands/streaming_gemini/collect_stream.h"

#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/streaming_gemini/streaming_client.h"
#include "platform/http_client.h"
#include "services/gemini/gemini_answers.h"

namespace tarnwick::commands::streaming_gemini {

namespace {

// Why a drained stream is not the whole answer; none when it is.
std::optional<std::string_view> cut_short(const CollectedText& collected) {
    // Tested first, so a stream that both skipped an event and lacks a finish reason is reported
    // as unreadable.
    if (collected.skipped_events > 0)
        return kAnswerEventUnreadable;
    // A refused prompt may carry only a block reason, which counts as a proper end here.
    if (!collected.finish_reason && !collected.block_reason)
        return kAnswerEndedEarly;
    return std::nullopt;
}

std::expected<CollectedText, StreamError> collect(EventStream stream, bool whole) {
    CollectedText out;
    while (auto item = stream.next()) {
        // An error sent inside the stream arrives as an ordinary chunk; turning it into an error
        // item lets the branch below report and return it like a transport failure.
        if (item->has_value() && (*item)->error_status)
            *item = std::unexpected(StreamError::api_error(std::move((*item)->error_detail)));
        if (!item->has_value()) {
            const StreamError& error = item->error();
            // Stopping a subtask says nothing about the service's health: the kind says so.
            gemini_circuit_breaker::record_gemini_failure(error.to_error(), stream.model());
            return std::unexpected(error);
        }
        StreamChunk& chunk = **item;
        out.text += chunk.text;
        if (chunk.finish_reason)
            out.finish_reason = std::move(chunk.finish_reason);
        if (chunk.block_reason)
            out.block_reason = std::move(chunk.block_reason);
    }
    // Read only after the loop, because the tally grows while events are pulled.
    out.skipped_events = stream.skipped_events();
    // Without `whole`, a gap is visible to the caller only through skipped_events and the missing
    // finish reason.
    if (const auto cut = whole ? cut_short(out) : std::nullopt) {
        ServiceDetail detail;
        detail.reason = std::string(platform::kAnswerNotReadReason);
        StreamError error = StreamError::stream_interrupted(
            Error(std::string(*cut), ErrorKind::unavailable, std::move(detail)));
        gemini_circuit_breaker::record_gemini_failure(error.to_error(), stream.model());
        return std::unexpected(std::move(error));
    }
    gemini_circuit_breaker::record_gemini_success(stream.model());
    return out;
}

std::expected<CollectedText, StreamError> blocked_or(
    std::expected<CollectedText, StreamError> collected) {
    if (!collected)
        return collected;
    // Any text gathered before the refusal is dropped along with the collected value.
    if (auto withheld = withheld_error(*collected))
        return std::unexpected(StreamError::blocked(std::move(*withheld)));
    return collected;
}

}  // namespace

std::expected<CollectedText, StreamError> collect_stream_text(EventStream stream) {
    return collect(std::move(stream), false);
}

std::optional<std::string> withheld_reason(const CollectedText& collected) {
    std::optional<std::string> finish;
    if (collected.finish_reason)
        finish = std::string(collected.finish_reason->text());
    return services::gemini::withheld_reason(collected.block_reason, finish);
}

std::optional<Error> withheld_error(const CollectedText& collected) {
    std::optional<std::string> finish;
    if (collected.finish_reason)
        finish = std::string(collected.finish_reason->text());
    return services::gemini::withheld_error(collected.block_reason, finish);
}

std::expected<CollectedText, StreamError> collect_answer_text(EventStream stream) {
    return blocked_or(collect(std::move(stream), false));
}

std::expected<CollectedText, StreamError> collect_whole_answer_text(EventStream stream) {
    return blocked_or(collect(std::move(stream), true));
}

}  // namespace tarnwick::commands::streaming_gemini
