#pragma once

// Helpers shared by the fuzz targets: the input as text, and cutting it into pieces.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Pieces of `text` whose lengths follow its own bytes (1..16), so that the same input is cut the
// same way every time and a mutation moves the cut points.
inline std::vector<std::string_view> pieces(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t len = 1 + (static_cast<unsigned char>(text[pos]) % 16);
        out.push_back(text.substr(pos, len));
        pos += len;
    }
    return out;
}

// The text before the first occurrence of `separator` and the text after it; without one, the
// whole text and nothing.
inline std::pair<std::string_view, std::string_view> split_once(std::string_view text,
                                                                std::string_view separator) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos)
        return {text, {}};
    return {text.substr(0, at), text.substr(at + separator.size())};
}

}  // namespace tarnwick::fuzz
