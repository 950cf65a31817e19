#pragma once

// Small helpers shared by the record writers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/json_text.h"

namespace tarnwick::commands::ai_subtitles {

using utils::json_object;

// Compact JSON appended to a text, byte for byte as utils::dump_json writes the same value:
// the list reply is written this way rather than built as a tree and then dumped.
using utils::append_json_int;
using utils::append_json_string;
void append_json_value(std::string& out, const utils::OrderedJson& value);

}  // namespace tarnwick::commands::ai_subtitles
