#pragma once

// The text tests the error rules are made of: lower-casing and marker-word lists.

#include <initializer_list>
#include <string>
#include <string_view>

#include "utils/ascii_text.h"

namespace tarnwick::error_handling {

// Full Unicode lower-casing (locale-independent, as the rules are English marker words).
// Invalid UTF-8 sequences become U+FFFD; only the markers matter, not the exact bytes.
std::string unicode_lower(std::string_view text);

// Lower-cases the ASCII letters only; every other byte is kept.
using utils::ascii_lower;

// True when `text` holds any of the markers (plain, case-sensitive substring test).
bool contains_any(std::string_view text, std::initializer_list<std::string_view> markers);

}  // namespace tarnwick::error_handling
