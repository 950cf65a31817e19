#pragma once

// Small helpers shared by the record writers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/json_text.h"

namespace tarnwick::commands::ai_subtitles {

// An empty object with room for `keys` members. Ordered objects keep their members in a
// vector whose keys are const, so every growth copies the keys written so far; writers that
// know their key count reserve it up front.
inline utils::OrderedJson json_object(std::size_t keys) {
    utils::OrderedJson out = utils::OrderedJson::object();
    out.get_ref<utils::OrderedJson::object_t&>().reserve(keys);
    return out;
}

// Compact JSON appended to a text, byte for byte as utils::dump_json writes the same value:
// the list reply is written this way rather than built as a tree and then dumped.
void append_json_string(std::string& out, std::string_view text);
void append_json_int(std::string& out, std::int64_t value);
void append_json_value(std::string& out, const utils::OrderedJson& value);

}  // namespace tarnwick::commands::ai_subtitles
