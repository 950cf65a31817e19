#pragma once

// Enumerations that travel and are stored as their names. Each one specialises
// `EnumTexts` with its names in declaration order (the value is the position).

#include <cstddef>
#include <string_view>

#include "utils/json_text.h"
#include "utils/result.h"
#include "utils/strict_json.h"

namespace tarnwick::utils {

template <typename E>
struct EnumTexts;

template <typename E>
concept NamedEnum = requires {
    EnumTexts<E>::names;
};

template <NamedEnum E>
constexpr std::string_view to_text(E value) {
    return EnumTexts<E>::names.names[static_cast<std::size_t>(value)];
}

// The JSON form: a string holding the name.
template <NamedEnum E>
OrderedJson to_json(E value) {
    return OrderedJson(std::string(to_text(value)));
}

// Exact names only: case-sensitive, no surrounding blanks, no aliases.
template <NamedEnum E>
Result<E> enum_from_text(std::string_view text) {
    auto index = enum_index_from_text(text, EnumTexts<E>::names);
    if (!index)
        return std::unexpected(index.error());
    return static_cast<E>(*index);
}

template <NamedEnum E>
Result<E> enum_from_json(const JsonNode& node) {
    auto index = enum_index_from_json(node, EnumTexts<E>::names);
    if (!index)
        return std::unexpected(index.error());
    return static_cast<E>(*index);
}

template <NamedEnum E>
constexpr const EnumNames& enum_names() {
    return EnumTexts<E>::names;
}

}  // namespace tarnwick::utils
