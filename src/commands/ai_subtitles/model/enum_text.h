#pragma once

// The task model's enumerations travel and are stored as their names (utils/enum_text.h).

#include "utils/enum_text.h"

namespace tarnwick::commands::ai_subtitles {

using utils::enum_from_json;
using utils::enum_from_text;
using utils::enum_names;
using utils::EnumTexts;
using utils::NamedEnum;
using utils::to_json;
using utils::to_text;

}  // namespace tarnwick::commands::ai_subtitles
