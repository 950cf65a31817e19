#pragma once

// The error text of a subtitle burn-in the user cancelled. Its coded failures carry their
// reason codes (user_facing.h).

#include <string_view>

namespace tarnwick::error_handling {

inline constexpr std::string_view kSubtitleBurnCancelled = "Subtitle burn-in was cancelled";

}  // namespace tarnwick::error_handling
