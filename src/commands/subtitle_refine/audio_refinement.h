#pragma once

// Refinement of one audio chunk's first-pass cues by letting Gemini listen to the chunk: one
// multimodal streamed request (the uploaded audio, the prompt, the response schema) per model
// of the refine chain until one gives an answer that stands: read and placed within the
// chunk's span, then each cue held to the chunk's first-pass words (without the words, the
// answer is validated as a whole instead). No retries within a model and no text
// fallback: the pipeline decides what a failure means.

#include <vector>

#include "commands/subtitle_refine/multimodal_prompt.h"
#include "commands/subtitle_refine/refine_types.h"
#include "models/model_presets.h"
#include "utils/json_text.h"
#include "utils/result.h"

namespace tarnwick::commands::subtitle_refine {

// Blocking. An empty cue list comes back as it is, with nothing sent. A cancelled context
// ends the call with "Cancelled" before the next model and aborts a transfer under way.
Result<std::vector<SubtitleSegment>> refine_subtitles_with_audio(
    std::vector<SubtitleSegment> segments, MultiModalRefinementOptions options,
    RefineContext context = {});

// The request body for one model: the audio reference (with its declared type) and the prompt in one content without a
// role, the model's sampling settings with the JSON response type and schema (no thinking),
// and the four safety settings.
utils::Json build_audio_refinement_body(const models::ModelPreset& preset,
                                        const std::string& audio_file_uri,
                                        const std::string& audio_mime_type,
                                        const std::string& prompt, const utils::Json& schema);

}  // namespace tarnwick::commands::subtitle_refine
