#pragma once

// One batch of cues translated by Gemini: the translation prompt, sent to each model of the
// translate chain in turn with three attempts a model, answered by a strict JSON array with
// one cue per input cue. Keeps nothing between calls and writes nothing.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ai_subtitles/model/shared_records.h"
#include "platform/http_client.h"
#include "segmentation/subtitle_segment.h"
#include "services/gemini/model_chain.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

// Who hears of the chain's waits beside its log (the task card), and when each is over.
struct ChainWaitHooks {
    std::function<void(const services::gemini::ChainWait&)> on_wait{};
    std::function<void()> on_wait_over{};
};

// The batch's cues at their own times with the answer's texts (see answer_matching.h), or one
// error: "Gemini API key not configured", a request's non-retryable error alone (the circuit
// breaker's refusal included), "Cancelled" (ErrorKind::cancelled), or "Translation failed
// after trying all {n} models:" with one "  - {model}: {error}" line per model: of kind
// bad_answer when every model answered unusably, else of the last other model's kind
// (ErrorKind::other when a model's filters blocked the request); kNotTranslated alone when
// every model echoed the source. An answer that does not fit the batch, does not read,
// repeats the source texts (kNotTranslated) or is in a language other than the target's
// ("WrongLanguage: ...", answer_language.h) goes to the next model at once: the same model
// mostly answers so again. One that the service's filters blocked ("Gemini blocked the
// request: {reason}") is not asked again of any model.
// Waits between attempts (1 s, then 2 s, or what a per-minute quota's retryDelay asks) go
// through `sleeper` (null: real waits) and are told to `told`; `cancelled` is polled before
// each attempt and during its transfer, which it aborts.
// `echo_may_be_right`: the run has translated another batch, so an answer repeating the source
// in the target language's script is taken as right (see AnswerChecks).
// Withheld content (a finish reason such as RECITATION, or a refused prompt) is asked of the
// chain's next model once, then given up as withheld (is_withheld_answer); with
// `withheld_before` (a part of cues already withheld) the first withheld answer ends the chain.
// An answer cut at the output limit is given up at once as cut off (is_cut_off_answer): a
// smaller batch is what helps, not another model.
Result<std::vector<segmentation::SubtitleSegment>> translate_subtitles_with_gemini_and_glossary(
    const std::vector<segmentation::SubtitleSegment>& segments, std::string_view target_language,
    const std::vector<GlossaryItem>& glossary, const std::vector<std::string>& previous_context,
    utils::Sleeper* sleeper = nullptr, const platform::CancelCheck& cancelled = {},
    bool echo_may_be_right = false, const ChainWaitHooks& told = {}, bool withheld_before = false);

// "Gemini cut the answer off at its output limit (MAX_TOKENS)"
inline constexpr std::string_view kAnswerCutOff =
    "Gemini cut the answer off at its output limit (MAX_TOKENS)";

// Whether the service withheld the answer or refused the prompt (asking again meets the same).
bool is_withheld_answer(const Error& error);
// Whether the service refused the prompt itself (promptFeedback.blockReason): no part of it is
// asked on its own, since the refusal names no line.
bool is_prompt_blocked(const Error& error);
// Whether the answer was cut at the output limit.
bool is_cut_off_answer(const Error& error);

}  // namespace tarnwick::commands::ai_subtitles
