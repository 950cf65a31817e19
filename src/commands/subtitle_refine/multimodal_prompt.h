#pragma once

// The audio path's request wording: the prompt that carries one audio chunk's first-pass
// cues and its pre-analysis (glossary, speakers, content summary), and the response schema
// that holds the model to an array of timed cues.

#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/pre_analysis/pre_analysis_records.h"
#include "commands/subtitle_refine/refine_types.h"
#include "utils/json_text.h"

namespace tarnwick::commands::subtitle_refine {

struct MultiModalRefinementOptions {
    std::string audio_file_uri;  // the uploaded chunk; goes into the request, never the prompt
    std::vector<GlossaryItem> glossary;
    std::vector<pre_analysis::SpeakerProfile> speakers;
    std::optional<pre_analysis::ContentSummary> content_summary;
    // The chunk's own first-pass words, which the answer's cues are held to (none: not held),
    // and where the chunk's own speech begins (the previous chunk wrote what came before).
    std::vector<SubtitleWord> words{};
    double kept_from = -std::numeric_limits<double>::infinity();
    // The type the chunk's upload declared, which the request repeats.
    std::string audio_mime_type{};
};

std::string build_multimodal_refinement_prompt(std::span<const SubtitleSegment> segments,
                                               const MultiModalRefinementOptions& options);

// {"type":"array","items":{start, end, text required; speaker optional}}
utils::Json build_refinement_response_schema();

}  // namespace tarnwick::commands::subtitle_refine
