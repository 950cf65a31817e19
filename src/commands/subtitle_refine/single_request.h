#pragma once

// Refinement of a whole run of timed words in one streamed Gemini request: every word goes
// out with its index, the model answers with cues naming word ranges, and those become timed
// cues. Each model of the refine chain gets three attempts; the next model follows at once.

#include <string>
#include <vector>

#include "commands/subtitle_refine/refine_types.h"
#include "utils/result.h"

namespace tarnwick::commands::subtitle_refine {

inline constexpr std::string_view kGeminiKeyNotConfigured = "Gemini API key not configured";

// The stored Gemini key, or kGeminiKeyNotConfigured.
Result<std::string> get_gemini_api_key();

// At least one cue, or the error naming every model's last failure. When the word hold refused
// every answer, the last refusal (AnswerFault::unfaithful): nothing of a refused answer is
// written, the caller writes the first pass. Waits go through the context's sleeper; a cancelled
// context ends the call with "Cancelled" before the next attempt (and aborts a request under way).
Result<std::vector<SubtitleSegment>> refine_subtitles_with_gemini(std::vector<SubtitleWord> words,
                                                                  RefinementOptions options,
                                                                  RefineContext context = {});

}  // namespace tarnwick::commands::subtitle_refine
