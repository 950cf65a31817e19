#pragma once

// The burn-in screen's live preview draws the script a burn would write: the page sends the
// cues it loaded, its style and the video's size, and gets back the ASS writer's document,
// wrapped and placed exactly as the burn wraps and places it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api_response/api_response.h"
#include "commands/subtitle_burn/burn_in_options.h"
#include "commands/subtitle_burn/cue_parsers.h"
#include "utils/result.h"
#include "utils/strict_json.h"

namespace tarnwick::commands::subtitle_burn {

struct BuildSubtitleBurnPreviewRequest {
    // As load_subtitle_burn_cues gave them: start, end, text and a WebVTT cue's settings.
    std::vector<SubtitleCue> cues;
    BurnInStyle style;
    // The picture as displayed; absent or 0 while the video's size is not yet known.
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;

    // {"cues":[…],"style":{…},"width":…,"height":…}; other keys are ignored.
    static Result<BuildSubtitleBurnPreviewRequest> from_json(const utils::JsonNode& node);
};

// The document cues_to_ass_with_resolution writes for the request. Lines are measured with the
// style's font when it is one of the listed system fonts (as the burn measures them with the
// font it resolves), else with estimates.
std::string preview_script(const BuildSubtitleBurnPreviewRequest& req);

// The command: {"script": …} in the envelope.
api_response::ApiResponse build_subtitle_burn_preview(const BuildSubtitleBurnPreviewRequest& req);

}  // namespace tarnwick::commands::subtitle_burn
