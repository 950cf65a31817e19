#include "commands/streaming_gemini/collect_stream.h"

#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/streaming_gemini/streaming_client.h"

namespace tarnwick::commands::streaming_gemini {

std::expected<CollectedText, StreamError> collect_stream_text(EventStream stream) {
    CollectedText out;
    while (auto item = stream.next()) {
        if (item->has_value() && (*item)->error_status) {
            const std::uint16_t status = *(*item)->error_status;
            *item = std::unexpected(StreamError::api_status(
                status, sanitized_api_error_message(status, (*item)->error_event)));
        }
        if (!item->has_value()) {
            const StreamError& error = item->error();
            // Stopping a subtask says nothing about the service's health: the kind says so.
            gemini_circuit_breaker::record_gemini_failure(error.to_error());
            return std::unexpected(error);
        }
        StreamChunk& chunk = **item;
        out.text += chunk.text;
        if (chunk.finish_reason)
            out.finish_reason = std::move(chunk.finish_reason);
        if (chunk.block_reason)
            out.block_reason = std::move(chunk.block_reason);
    }
    gemini_circuit_breaker::record_gemini_success();
    return out;
}

std::expected<CollectedText, StreamError> collect_answer_text(EventStream stream) {
    auto collected = collect_stream_text(std::move(stream));
    if (!collected)
        return collected;
    std::optional<std::string> reason = collected->block_reason;
    if (!reason && collected->finish_reason &&
        collected->finish_reason->kind() == FinishReason::Kind::Safety)
        reason = std::string(collected->finish_reason->text());
    if (!reason)
        return collected;
    return std::unexpected(
        StreamError::blocked(std::string(kSafetyBlocked) + " (" + *reason + ")"));
}

}  // namespace tarnwick::commands::streaming_gemini
