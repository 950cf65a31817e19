#include "commands/streaming_gemini/collect_stream.h"

#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"

namespace tarnwick::commands::streaming_gemini {

std::expected<CollectedText, StreamError> collect_stream_text(EventStream stream) {
    CollectedText out;
    while (auto item = stream.next()) {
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

}  // namespace tarnwick::commands::streaming_gemini
