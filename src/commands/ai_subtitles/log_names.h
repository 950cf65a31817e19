#pragma once

#include <string_view>

#include "logger/log.h"

namespace tarnwick::commands::ai_subtitles {

// The log target every part of the task system writes under, and the error text of a step
// that ended because its task was cancelled.
inline constexpr std::string_view kTarget = logger::targets::kAiSubtitles;
inline constexpr std::string_view kCancelled = "Cancelled";

}  // namespace tarnwick::commands::ai_subtitles
