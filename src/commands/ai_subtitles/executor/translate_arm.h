#pragma once

// What the translate subtask accepts before a target language goes into an output name.

#include <string_view>

namespace tarnwick::commands::ai_subtitles {

// The failure of a translate subtask started from an ASS/SSA file.
inline constexpr std::string_view kAssNotTranslated =
    "ASS/SSA subtitle files are not translated; convert the file to SRT or WebVTT first";

// A plain language tag such as "en", "zh-CN" or "pt_BR": 1 to 35 ASCII letters, digits, "-"
// or "_". Anything else (a path separator, "..", blanks) would change where the file goes.
bool is_language_tag(std::string_view text);

}  // namespace tarnwick::commands::ai_subtitles
