#pragma once

// One batch of cues translated by Gemini: the translation prompt, sent to each model of the
// translate chain in turn with three attempts a model, answered by a strict JSON array with
// one cue per input cue. Keeps nothing between calls and writes nothing.

#include <string>
#include <string_view>
#include <vector>

#include "commands/ai_subtitles/model/pre_analysis.h"
#include "commands/segmentation/subtitle_segment.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

// The answer's cues as the model wrote them (as many as the batch), or one error text:
// "Gemini API key not configured", a request's non-retryable error alone, or
// "Translation failed after trying all {n} models:" with one "  - {model}: {error}" line per
// model. Waits between attempts (1 s, then 2 s) go through `sleeper` (null: real waits).
// Cancellation is not polled: a call ends within its attempts.
Result<std::vector<segmentation::SubtitleSegment>> translate_subtitles_with_gemini_and_glossary(
    const std::vector<segmentation::SubtitleSegment>& segments, std::string_view target_language,
    const std::vector<GlossaryItem>& glossary, const std::vector<std::string>& previous_context,
    utils::Sleeper* sleeper = nullptr);

}  // namespace tarnwick::commands::ai_subtitles
