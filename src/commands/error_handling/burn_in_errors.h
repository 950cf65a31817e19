#pragma once

// Tests on the error texts of subtitle burn-in. The burn-in leads its coded failures with
// "SUBTITLE_BURN_...:"; older texts are recognised by their wording.

#include <string_view>

namespace tarnwick::commands::error_handling {

inline constexpr std::string_view kSubtitleBurnCancelled = "Subtitle burn-in was cancelled";

bool is_unsupported_ffmpeg_error(std::string_view error_text);
bool is_font_unavailable_error(std::string_view error_text);
bool is_subtitle_burn_failed_error(std::string_view error_text);

}  // namespace tarnwick::commands::error_handling
