#pragma once

// The burn-in screen's two commands: the usable system fonts for its font picker, and a
// subtitle file's cues (with the whole document for ASS/SSA) for its live preview. Both answer
// in the envelope with a fixed code and message; the reason goes only to the log, except for
// what the user can mend: a file that is not UTF-8 text (error_handling::kSubtitleNotUtf8Reason)
// or one too large for a subtitle (kSubtitleTooLargeCode), whose code and message say so.

#include <optional>
#include <string>
#include <vector>

#include "api_response/api_response.h"
#include "commands/subtitle_burn/cue_parsers.h"
#include "utils/json_text.h"
#include "utils/result.h"
#include "utils/strict_json.h"

namespace tarnwick::commands::subtitle_burn {

inline constexpr std::string_view kCueFileUnavailable = "Subtitle file is unavailable";
inline constexpr std::string_view kUnsupportedFormat = "Unsupported subtitle format";
inline constexpr std::string_view kCuesNotLoaded = "Subtitle cues could not be loaded";
inline constexpr std::string_view kCuesFailedCode = "SUBTITLE_BURN_CUES_FAILED";
inline constexpr std::string_view kSubtitleTooLargeCode = "SUBTITLE_TOO_LARGE";

struct LoadSubtitleBurnCuesRequest {
    std::string subtitle_path;

    // Other keys are ignored.
    static Result<LoadSubtitleBurnCuesRequest> from_json(const utils::JsonNode& node);
};

struct LoadSubtitleBurnCuesResult {
    std::vector<SubtitleCue> cues;
    std::string format;                      // "srt", "vtt", "ass" or "ssa"
    bool styled = false;                     // ass and ssa
    std::optional<std::string> ass_content;  // the whole file, exactly when styled

    // {"cues":…,"format":…,"styled":…,"ass_content":…}; ass_content left out when absent.
    utils::OrderedJson to_json() const;
};

// The body of load_subtitle_burn_cues. A file without cues is no failure.
Result<LoadSubtitleBurnCuesResult> load_cues_from_path(const std::string& subtitle_path);

// The commands.
api_response::ApiResponse list_subtitle_burn_fonts();
api_response::ApiResponse load_subtitle_burn_cues(const LoadSubtitleBurnCuesRequest& req);

}  // namespace tarnwick::commands::subtitle_burn
