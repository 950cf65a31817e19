/*
 * Reads a Gemini answer into a flat piece and turns a refusal into an error. The reader copies
 * what is there and does not judge it. The later functions take the block and finish reasons as
 * plain optional strings, so they can be given reasons kept from earlier pieces of a stream. The
 * choice of reason is made in one place, and the error is built from it.
 */
#include "services/gemini/gemini_answers.h"

#include "services/gemini/gemini_errors.h"
#include "services/gemini/json_members.h"

namespace tarnwick::services::gemini {

namespace {

using utils::Json;
using json::member;

// A missing member and one of another type both read as no value, so a malformed answer does not
// throw here.
std::optional<std::string> string_at(const Json* value) {
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

}  // namespace

AnswerPiece read_answer(const Json& answer) {
    AnswerPiece piece;
    // An error object ends the reading, so such a piece has no text and no reasons.
    if (const Json* error = member(answer, "error"); error != nullptr && error->is_object()) {
        piece.error = read_error_object(*error);
        return piece;
    }
    if (const Json* candidates = member(answer, "candidates");
        candidates != nullptr && candidates->is_array() && !candidates->empty()) {
        const Json& first = candidates->front();
        if (const Json* content = member(first, "content")) {
            if (const Json* parts = member(*content, "parts"); parts != nullptr && parts->is_array()) {
                for (const Json& part : *parts) {
                    if (const Json* thought = member(part, "thought");
                        thought != nullptr && thought->is_boolean() && thought->get<bool>())
                        continue;
                    const Json* text = member(part, "text");
                    if (text == nullptr || !text->is_string())
                        continue;
                    // Set even when the text is empty, which lets a caller tell an empty text from
                    // an answer with no text part.
                    piece.has_text_part = true;
                    piece.text += text->get_ref<const std::string&>();
                }
            }
        }
        // Read outside the content checks, so a candidate that stopped without content still
        // reports why.
        piece.finish_reason = string_at(member(first, "finishReason"));
    }
    if (const Json* feedback = member(answer, "promptFeedback"))
        piece.block_reason = string_at(member(*feedback, "blockReason"));
    return piece;
}

// An unfamiliar reason counts as withheld, as "SAFETY" does. An empty or unspecified one does not.
bool is_withheld_finish(std::string_view finish_reason) {
    return finish_reason != "STOP" && finish_reason != "MAX_TOKENS" &&
           finish_reason != "FINISH_REASON_UNSPECIFIED" && !finish_reason.empty();
}

std::optional<std::string> withheld_reason(const std::optional<std::string>& block_reason,
                                           const std::optional<std::string>& finish_reason) {
    // The prompt's reason wins over the finish reason. An empty one is passed over, so "" with a
    // finish of "SAFETY" gives "SAFETY".
    if (block_reason && !block_reason->empty())
        return block_reason;
    if (finish_reason && is_withheld_finish(*finish_reason))
        return finish_reason;
    return std::nullopt;
}

Error blocked_error(std::string_view reason, bool prompt_refused) {
    ServiceDetail detail;
    detail.provider = std::string(kProvider);
    detail.http_status = 200;
    detail.status = std::string(prompt_refused ? kPromptBlocked : kAnswerWithheld);
    detail.reason = std::string(reason);
    return Error(std::string(kSafetyBlocked) + " (" + std::string(reason) + ")",
                 ErrorKind::bad_answer, std::move(detail));
}

std::optional<Error> withheld_error(const std::optional<std::string>& block_reason,
                                    const std::optional<std::string>& finish_reason) {
    const std::optional<std::string> reason = withheld_reason(block_reason, finish_reason);
    if (!reason)
        return std::nullopt;
    // Repeats the non-empty test used in choosing the reason, so the status names the prompt
    // exactly when the reason came from it.
    return blocked_error(*reason, block_reason && !block_reason->empty());
}

}  // namespace tarnwick::services::gemini
