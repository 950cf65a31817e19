#pragma once

// Reading a Gemini answer (a whole generateContent body, or one event of a stream): the text is
// every part's "text" joined in order, leaving out parts marked "thought"; parts that carry only
// a "thoughtSignature" add nothing. A finish other than STOP and MAX_TOKENS, and a
// "promptFeedback.blockReason", mean the content was withheld: asking again with the same
// content meets the same refusal.

#include <optional>
#include <string>
#include <string_view>

#include "utils/json_text.h"
#include "utils/result.h"

namespace tarnwick::services::gemini {

// "Gemini blocked the request: blocked by the model's safety filter (<reason>)"
inline constexpr std::string_view kSafetyBlocked =
    "Gemini blocked the request: blocked by the model's safety filter";

struct AnswerPiece {
    std::string text;                          // the non-thought parts of the first candidate
    bool has_text_part = false;                // a part with a "text" string was there
    std::optional<std::string> finish_reason;  // "candidates[0].finishReason"
    std::optional<std::string> block_reason;   // "promptFeedback.blockReason"
    std::optional<ServiceDetail> error;        // an "error" object in place of the answer
};

AnswerPiece read_answer(const utils::Json& answer);

// Every finish reason but STOP and MAX_TOKENS.
bool is_withheld_finish(std::string_view finish_reason);

// The reason the content was withheld: the prompt's block reason, else a withheld finish.
std::optional<std::string> withheld_reason(const std::optional<std::string>& block_reason,
                                           const std::optional<std::string>& finish_reason);

// The status words a withheld answer's detail carries: the answer was withheld (a finish
// reason), or the prompt itself was refused (promptFeedback.blockReason). The record codes each
// on its own.
inline constexpr std::string_view kAnswerWithheld = "ANSWER_WITHHELD";
inline constexpr std::string_view kPromptBlocked = "PROMPT_BLOCKED";

// kSafetyBlocked with the reason, of kind bad_answer, the reason and what was refused (the
// prompt, else the answer) in the detail.
Error blocked_error(std::string_view reason, bool prompt_refused = false);

// The error of an answer whose prompt was refused or whose content was withheld; none for an
// answer the service gave.
std::optional<Error> withheld_error(const std::optional<std::string>& block_reason,
                                    const std::optional<std::string>& finish_reason);

}  // namespace tarnwick::services::gemini
