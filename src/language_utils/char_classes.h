#pragma once

// Character classes and the small UTF-8 walking helpers that the subtitle text rules share:
// where a space belongs between words, which scripts are written without spaces, how heavy a
// line is, and which characters count as Chinese or Japanese.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tarnwick::language_utils {

// One character of a UTF-8 text and its length in bytes. A byte that does not start a valid
// sequence reads as U+FFFD, one byte long, so walking a text always moves forward.
struct DecodedChar {
    char32_t value = 0;
    std::size_t length = 0;  // 0 only at the end of the text
};

DecodedChar decode_char_at(std::string_view text, std::size_t offset);
// The last character of the text; {0, 0} for an empty text.
DecodedChar decode_last_char(std::string_view text);

// Whether every byte of the text is below 0x80 (read eight at a time: most subtitle text is).
inline bool is_ascii_text(std::string_view text) {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t block = 0;
        std::memcpy(&block, text.data() + i, 8);
        if ((block & 0x8080808080808080ULL) != 0)
            return false;
    }
    // The last bytes of a longer text as the eight that end it.
    if (i < text.size() && text.size() >= 8) {
        std::uint64_t block = 0;
        std::memcpy(&block, text.data() + text.size() - 8, 8);
        return (block & 0x8080808080808080ULL) == 0;
    }
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80)
            return false;
    }
    return true;
}

// Calls `visit(char32_t)` for every character, in order.
template <typename Visit>
void for_each_char(std::string_view text, Visit visit) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        const DecodedChar c = decode_char_at(text, offset);
        visit(c.value);
        offset += c.length;
    }
}

std::size_t char_count(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);
std::string_view trim_unicode_whitespace(std::string_view text);

// Scripts written without spaces between words: CJK ideographs (U+4E00-U+9FFF and extensions
// A to E), hiragana and katakana, Thai and Lao, Myanmar, Khmer. Hangul is written with spaces.
bool is_no_space_script_char(char32_t c);

// Letters and digits of any script (Unicode Alphabetic, or a numeric category) and the two
// apostrophes ' and U+2019.
bool is_word_like_char(char32_t c);

// U+4E00-U+9FFF, the only ideographs the script conversion looks for.
inline bool is_cjk_unified_ideograph(char32_t c) {
    return c >= 0x4E00 && c <= 0x9FFF;
}

// U+4E00-U+9FFF, extension A and extension B: the ideographs that mark a text as Chinese
// when subtitle lines are split at spaces.
inline bool is_chinese_split_char(char32_t c) {
    return is_cjk_unified_ideograph(c) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x20000 && c <= 0x2A6DF);
}

// Hiragana and katakana, U+3040-U+30FF.
inline bool is_kana(char32_t c) {
    return c >= 0x3040 && c <= 0x30FF;
}

// The full Unicode lower-case mapping of one character taken on its own (no context, so a
// lone capital sigma is a medial sigma); most characters map to themselves, a few to two.
struct LowerCaseMapping {
    char32_t chars[4] = {};
    std::size_t length = 0;
};
LowerCaseMapping lower_case_mapping(char32_t c);

// How much room a character takes in a subtitle line: 1.0 for ideographs, kana and Hangul
// syllables, 0.5 for everything else.
float char_weight(char32_t c);
// The sum over the text's characters, as given (not trimmed).
float text_weight(std::string_view text);

}  // namespace tarnwick::language_utils
