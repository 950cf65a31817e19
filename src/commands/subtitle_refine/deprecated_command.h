#pragma once

// The old stand-alone refinement command. Refinement now runs only inside the
// transcribe-with-refine subtask; the command keeps its argument so that old callers get a
// message pointing them there instead of a decoding error.

#include <optional>
#include <string>
#include <string_view>

#include "api_response/api_response.h"
#include "utils/result.h"
#include "utils/strict_json.h"

namespace tarnwick::commands::subtitle_refine {

inline constexpr std::string_view kRefineDeprecatedWarning =
    "[Refine] DEPRECATED: refine_subtitles command is deprecated. Use TranscribeWithRefine "
    "workflow instead.";
inline constexpr std::string_view kRefineDeprecatedError =
    "This feature has been deprecated. Subtitle refinement is now integrated into the "
    "transcription workflow. Please use the AI Transcription module to transcribe and refine "
    "subtitles in one step.";

// The command's argument "req". None of its fields is used.
struct RefineSubtitlesRequest {
    std::string input_path;
    std::optional<std::string> input_type;
    std::optional<std::string> language;
    std::optional<std::string> model;

    // "input_path" a required string; the other three strings, null or absent; other keys
    // ignored.
    static Result<RefineSubtitlesRequest> from_json(const utils::JsonNode& node);
};

// What the command would answer inside the envelope; it never succeeds, so none is built.
struct RefineSubtitlesResult {};

// Logs the deprecation warning and fails with kRefineDeprecatedError, which the bridge sends
// as a bare rejection text.
Result<api_response::ApiResponse> refine_subtitles(const RefineSubtitlesRequest& req);

}  // namespace tarnwick::commands::subtitle_refine
