#pragma once

// Draining a streamed answer into the whole text; this is where a finished generation is
// reported to the Gemini circuit breaker.

#include <cstddef>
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
    std::size_t skipped_events = 0;             // events that could not be read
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

// "the answer ended before its finish reason", "an event of the answer could not be read":
// why a stream that ended is not the whole answer.
inline constexpr std::string_view kAnswerEndedEarly = "the answer ended before its finish reason";
inline constexpr std::string_view kAnswerEventUnreadable =
    "an event of the answer could not be read";

// The same, for callers that keep the text as it comes (a transcript, where nothing else shows
// a gap): Gemini ends every whole answer with a finish reason, so a stream that ends without
// one, or that skipped an event it could not read, failed part-way: StreamInterrupted with
// the text above (unavailable, so it is asked again), reported to the breaker as a failure.
std::expected<CollectedText, StreamError> collect_whole_answer_text(EventStream stream);

}  // namespace tarnwick::commands::streaming_gemini
