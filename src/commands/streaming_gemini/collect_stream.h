#pragma once

// Draining a streamed answer into the whole text; this is where a finished generation is
// reported to the Gemini circuit breaker.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/streaming_gemini/stream_types.h"
#include "services/gemini/gemini_answers.h"

namespace tarnwick::commands::streaming_gemini {

struct CollectedText {
    std::string text;                           // every chunk's text, in arrival order
    std::optional<FinishReason> finish_reason;  // the last one the stream carried
    std::optional<std::string> block_reason;    // set when the service refused the prompt
};

// Reads the stream to its end. The first error is reported to the breaker with its display
// text and returned (what was collected is dropped); a stream that ends is a success. A
// transfer the caller cancelled ("Cancelled") is neither: it is not reported.
// An error object inside the stream ends it like the status it carries.
std::expected<CollectedText, StreamError> collect_stream_text(EventStream stream);

// "Gemini blocked the request: blocked by the model's safety filter (<reason>)"
inline constexpr std::string_view kSafetyBlocked = services::gemini::kSafetyBlocked;

// Why the service withheld the answer: the prompt's block reason, or any finish but STOP
// and MAX_TOKENS; none for an answer it gave.
std::optional<std::string> withheld_reason(const CollectedText& collected);
// The error of such an answer (services::gemini::withheld_error); none for an answer it gave.
std::optional<Error> withheld_error(const CollectedText& collected);

// The same, for callers that need the answer's text: a prompt the service refused or an
// answer it withheld fails with kSafetyBlocked (StreamError::blocked, ErrorKind::bad_answer):
// asking again with the same content meets the same refusal.
std::expected<CollectedText, StreamError> collect_answer_text(EventStream stream);

}  // namespace tarnwick::commands::streaming_gemini
