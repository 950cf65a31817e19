#pragma once

// How long a stage took, as its completion log prints it.

#include <fmt/format.h>

#include <cmath>
#include <string>

namespace tarnwick::commands::ai_subtitles {

// "42.3s" while the whole seconds are at most 59, else minutes: "1.0min", "2.5min".
inline std::string stage_duration_text(double seconds) {
    if (std::floor(seconds) <= 59.0)
        return fmt::format("{:.1f}s", seconds);
    return fmt::format("{:.1f}min", seconds / 60.0);
}

}  // namespace tarnwick::commands::ai_subtitles
