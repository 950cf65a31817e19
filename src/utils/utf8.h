#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::utils {

bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal invalid subsequence with U+FFFD, as lossy UTF-8 decoders do.
std::string to_valid_utf8(std::string_view bytes);

// Number of code points in valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

// The first `max_chars` code points of valid UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);

// Largest index <= `index` that starts a code point (or the text's end).
std::size_t floor_char_boundary(std::string_view text, std::size_t index);

}  // namespace tarnwick::utils
