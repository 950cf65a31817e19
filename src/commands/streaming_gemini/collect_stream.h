#pragma once

// Draining a streamed answer into the whole text; this is where a finished generation is
// reported to the Gemini circuit breaker.

#include <expected>
#include <optional>
#include <string>

#include "commands/streaming_gemini/stream_types.h"

namespace tarnwick::commands::streaming_gemini {

struct CollectedText {
    std::string text;                           // every chunk's text, in arrival order
    std::optional<FinishReason> finish_reason;  // the last one the stream carried
    std::optional<std::string> block_reason;    // set when the service refused the prompt
};

// Reads the stream to its end. The first error is reported to the breaker with its display
// text and returned (what was collected is dropped); a stream that ends is a success. A
// transfer the caller cancelled ("Cancelled") is neither: it is not reported.
std::expected<CollectedText, StreamError> collect_stream_text(EventStream stream);

}  // namespace tarnwick::commands::streaming_gemini
