#pragma once

// Looking up members of the service's JSON answers without throwing on any shape.

#include <string_view>

#include "utils/json_text.h"

namespace tarnwick::services::gemini::json {

inline const utils::Json* member(const utils::Json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The member's text; empty when it is missing or not a string.
inline std::string_view string_member(const utils::Json& object, std::string_view key) {
    const utils::Json* value = member(object, key);
    if (value == nullptr || !value->is_string())
        return {};
    return value->get_ref<const std::string&>();
}

}  // namespace tarnwick::services::gemini::json
