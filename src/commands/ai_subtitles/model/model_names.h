#pragma once

// Retired Gemini model names that stored options may still carry, and their replacements.

#include <string>
#include <string_view>

namespace tarnwick::commands::ai_subtitles {

// Replaces a retired model name in place, logging "[Sub:Model] migrated_legacy_model" with
// the context, the old and the new name; any other name stays as it is, without a log line.
void normalize_legacy_gemini_model(std::string& model, std::string_view context);

}  // namespace tarnwick::commands::ai_subtitles
