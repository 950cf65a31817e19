#pragma once

// Burning a subtitle file into a video with ffmpeg. The burn-in subtask reaches it only
// through this header. Until the burn-in is built, the installed default fails with
// kBurnInUnavailable, so a burn-in subtask fails cleanly; the real burn-in (and tests) install
// theirs with set_burn_in_executor.

#include <functional>
#include <string>
#include <string_view>

#include "commands/ai_subtitles/model/burn_in_options.h"
#include "commands/transcription_core/engine_types.h"
#include "shell/event_sink.h"
#include "utils/result.h"

namespace tarnwick::commands::subtitle_burn {

inline constexpr std::string_view kBurnInUnavailable =
    "Subtitle burn-in is not available in this version";
inline constexpr std::string_view kBurnInCancelled = "Subtitle burn-in was cancelled";

using BurnInExecutor = std::function<Result<std::string>(
    const std::string& video_path, const std::string& subtitle_path,
    ai_subtitles::BurnInOptions options, transcription_core::ProgressReporter& reporter,
    shell::EventSink* app)>;

// The path of the rendered video, or the burn-in's error text ("Subtitle burn-in was
// cancelled" when the reporter said so while rendering). The options' output_dir is already
// settled by the caller; the burn-in creates the folder and reports its own phases.
Result<std::string> execute_burn_in(const std::string& video_path, const std::string& subtitle_path,
                                    ai_subtitles::BurnInOptions options,
                                    transcription_core::ProgressReporter& reporter,
                                    shell::EventSink* app);

// Replaces the process-wide burn-in; an empty function puts the default back.
void set_burn_in_executor(BurnInExecutor executor);
void reset_burn_in_executor();

}  // namespace tarnwick::commands::subtitle_burn
