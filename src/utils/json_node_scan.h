#pragma once

// A quick reader for plain JSON text, such as the back end's own stored columns: objects,
// arrays, strings without \u escapes, numbers that read exactly, literals. It gives up on
// anything else (and on every malformed text), leaving that text to the full parser, which
// reads it by the same rules and reports its errors; what it does read comes out exactly as
// the full parser would build it.

#include <optional>
#include <string_view>

#include "utils/strict_json.h"

namespace tarnwick::utils {

std::optional<JsonNode> scan_plain_json(std::string_view text);

}  // namespace tarnwick::utils
