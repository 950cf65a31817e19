#pragma once

// Small helpers shared by the record writers.

#include <cstddef>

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

}  // namespace tarnwick::commands::ai_subtitles
