#pragma once

// The "responseSchema" of an audio pre-analysis request: Gemini's OpenAPI subset, type names
// in lower case. Kept deliberately loose (no enumerations, formats, nullability or bounds):
// the answer reader defaults or skips whatever is missing.

#include "utils/json_text.h"

namespace tarnwick::commands::pre_analysis {

// An object; utils::Json writes its members in byte order of their names.
utils::Json build_pre_analysis_schema();

}  // namespace tarnwick::commands::pre_analysis
