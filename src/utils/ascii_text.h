#pragma once

// Case and blanks of protocol text (header fields, keys, names, schemes): ASCII only, never
// the locale's rules, so "İ" or a byte over 127 passes through unchanged.

#include <string>
#include <string_view>

namespace tarnwick::utils {

constexpr char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text);

// Without leading and trailing spaces and tabs.
std::string_view trim_ascii_blanks(std::string_view text);

// Without leading and trailing spaces, tabs, carriage returns and line feeds.
std::string_view trim_ascii_space(std::string_view text);

}  // namespace tarnwick::utils
