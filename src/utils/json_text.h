#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tarnwick::utils {

using Json = nlohmann::json;                // generic values, keys sorted
using OrderedJson = nlohmann::ordered_json;  // records whose key order is fixed

// Compact JSON text. Invalid UTF-8 inside strings is replaced with U+FFFD, so this never
// throws; non-ASCII text is written as it is.
std::string dump_json(const Json& value);
std::string dump_json(const OrderedJson& value);

}  // namespace tarnwick::utils
