/*
 * Names the target under which subtitle burn-in messages are logged.
 */
#pragma once

#include <string_view>

namespace tarnwick::commands::subtitle_burn {

inline constexpr std::string_view kLogTarget = "tarnwick_lib::commands::subtitle_burn";

}  // namespace tarnwick::commands::subtitle_burn
