#pragma once

#include <optional>
#include <string_view>

namespace tarnwick::utils {

// A decimal number and nothing else: optional sign, digits with an optional fraction (or a
// fraction alone), optional exponent. No blanks, no "inf" or "nan"; a value beyond the double
// range gives nothing.
std::optional<double> parse_strict_decimal(std::string_view text);

// '0' to '9' and nothing else, whatever the locale.
inline bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace tarnwick::utils
