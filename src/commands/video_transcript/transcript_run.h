#pragma once

// The transcript run over timed segments: the stored Gemini key, one-hour chunks generated one
// after another, the chunk texts joined with one blank line. The first failed chunk ends the
// run with its text. Shared by the generate_transcript command and the transcript subtask.

#include <string>
#include <string_view>
#include <vector>

#include "commands/video_transcript/transcript_generation.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace tarnwick::commands::video_transcript {

inline constexpr std::string_view kGeminiKeyNotConfigured = "Gemini API key not configured";

// The joined transcript (empty for no segments), or the first error. Only the options'
// language is read. Reports no progress.
Result<std::string> generate_video_transcript_with_streaming(
    const std::vector<TranscriptSegment>& segments, const TranscriptGenerationOptions& options,
    utils::Sleeper& sleeper = utils::real_sleeper());

}  // namespace tarnwick::commands::video_transcript
