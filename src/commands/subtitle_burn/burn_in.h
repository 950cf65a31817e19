#pragma once

// Burning a subtitle file into a video with ffmpeg. The burn-in subtask reaches it only
// through this header: execute_burn_in runs the installed burn-in, which is the real one
// unless a test installed its own with set_burn_in_executor.

#include <functional>
#include <string>
#include <string_view>

#include "commands/subtitle_burn/burn_in_options.h"
#include "core/event_sink.h"
#include "engine/engine_types.h"
#include "utils/result.h"

namespace tarnwick::commands::subtitle_burn {

inline constexpr std::string_view kBurnInCancelled = "Subtitle burn-in was cancelled";
inline constexpr std::string_view kVideoUnavailable =
    "Subtitle burn-in failed: video file is unavailable";
inline constexpr std::string_view kSubtitleUnavailable =
    "Subtitle burn-in failed: subtitle file is unavailable";
inline constexpr std::string_view kInputHasNoVideo =
    "Subtitle burn-in failed: input has no video stream";
inline constexpr std::string_view kOutputNotCreated =
    "Subtitle burn-in failed: output video was not created";
inline constexpr std::string_view kOutputHasNoVideo =
    "Subtitle burn-in failed: output has no video stream";
inline constexpr std::string_view kOutputHasNoAudio =
    "Subtitle burn-in failed: output has no audio stream";
inline constexpr std::string_view kOutputTooShort =
    "Subtitle burn-in failed: output duration is too short";

using BurnInExecutor = std::function<Result<std::string>(
    const std::string& video_path, const std::string& subtitle_path, BurnInOptions options,
    engine::ProgressReporter& reporter, core::EventSink* app)>;

// The absolute path of the rendered video, or the burn-in's error text ("Subtitle burn-in
// was cancelled" when the reporter said so while rendering). The options' output_dir is
// already settled by the caller; the burn-in creates the folder and reports its own phases.
Result<std::string> execute_burn_in(const std::string& video_path, const std::string& subtitle_path,
                                    BurnInOptions options, engine::ProgressReporter& reporter,
                                    core::EventSink* app);

// The burn-in itself, what execute_burn_in runs by default: filter check, input probe, output
// name, subtitle preparation, render (once more with AAC audio when copying the audio
// failed), verification. Relative paths are taken against the working directory. The
// temporary folder goes on every exit, and the output on every failed one.
Result<std::string> burn_subtitles_into_video(const std::string& video_path,
                                              const std::string& subtitle_path,
                                              BurnInOptions options,
                                              engine::ProgressReporter& reporter,
                                              core::EventSink* app);

// Replaces the process-wide burn-in; an empty function puts the real one back.
void set_burn_in_executor(BurnInExecutor executor);
void reset_burn_in_executor();

}  // namespace tarnwick::commands::subtitle_burn
