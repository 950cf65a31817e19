#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tarnwick::utils {

using Json = nlohmann::json;                 // generic values, keys sorted
using OrderedJson = nlohmann::ordered_json;  // records whose key order is fixed

// Compact JSON text. Invalid UTF-8 inside strings is replaced with U+FFFD, so this never
// throws; non-ASCII text is written as it is.
std::string dump_json(const Json& value);
std::string dump_json(const OrderedJson& value);

// An empty object with room for `keys` members. Ordered objects keep their members in a
// vector whose keys are const, so every growth copies the keys written so far; writers that
// know their key count reserve it up front.
inline OrderedJson json_object(std::size_t keys) {
    OrderedJson out = OrderedJson::object();
    out.get_ref<OrderedJson::object_t&>().reserve(keys);
    return out;
}

// A string or an integer appended as compact JSON, byte for byte as dump_json writes the same
// value: for the writers that build a reply or a prompt as text rather than as a tree.
void append_json_string(std::string& out, std::string_view text);
void append_json_int(std::string& out, std::int64_t value);

}  // namespace tarnwick::utils
