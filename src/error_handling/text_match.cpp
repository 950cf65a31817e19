#include "error_handling/text_match.h"

#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

#include <cstdint>

#include "utils/ascii_text.h"
#include "utils/utf8.h"

namespace tarnwick::error_handling {

std::string unicode_lower(std::string_view text) {
    bool ascii_only = true;
    for (unsigned char c : text) {
        if (c >= 0x80) {
            ascii_only = false;
            break;
        }
    }
    // Most error texts are ASCII; they need no trip through ICU.
    if (ascii_only)
        return ascii_lower(text);

    // ICU takes 32-bit lengths (and repair may triple a byte); no real error text comes near.
    constexpr std::size_t kMaxBytes = 0x20000000;
    if (text.size() > kMaxBytes)
        text = text.substr(0, utils::floor_char_boundary(text, kMaxBytes));
    const std::string valid = utils::to_valid_utf8(text);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(valid.data(), static_cast<std::int32_t>(valid.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> markers) {
    for (std::string_view m : markers) {
        if (text.find(m) != std::string_view::npos)
            return true;
    }
    return false;
}

}  // namespace tarnwick::error_handling
