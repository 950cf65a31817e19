/*
 * Sorts burn-in failures by searching their text. Each test looks for its code in the text as
 * given, but for its phrases in a lowercased copy, so only the phrases match in either letter
 * case. A hit anywhere counts, and the tests do not exclude one another.
 */
#include "commands/error_handling/burn_in_errors.h"

#include <string>

#include "commands/error_handling/text_match.h"

namespace tarnwick::commands::error_handling {

bool is_unsupported_ffmpeg_error(std::string_view error_text) {
    return contains_any(error_text, {"SUBTITLE_BURN_UNSUPPORTED_FFMPEG"}) ||
           contains_any(ascii_lower(error_text), {"ffmpeg subtitle filters are unavailable"});
}

bool is_font_unavailable_error(std::string_view error_text) {
    return contains_any(error_text, {"SUBTITLE_BURN_FONT_UNAVAILABLE"}) ||
           contains_any(ascii_lower(error_text), {"selected system font is unavailable",
                                                  "selected subtitle font is unavailable"});
}

bool is_subtitle_burn_failed_error(std::string_view error_text) {
    return contains_any(error_text, {"SUBTITLE_BURN_FAILED"}) ||
           contains_any(ascii_lower(error_text), {"subtitle burn-in failed"});
}

}  // namespace tarnwick::commands::error_handling
