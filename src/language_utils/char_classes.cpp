/*
 * Decodes UTF-8 one character at a time and sorts the code points into classes and line weights.
 * The functions that read text rest on decode_char_at, which yields either one whole well-formed
 * sequence or U+FFFD with length one, so a loop that adds the returned length reaches the end of
 * the text. decode_last_char reuses it to walk backwards, and trimming needs both. The classifiers
 * take a bare code point and keep no state. ICU is consulted only beyond ASCII, for letters,
 * numbers and lower-casing.
 */
#include "language_utils/char_classes.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstdint>

namespace tarnwick::language_utils {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

}  // namespace

DecodedChar decode_char_at(std::string_view text, std::size_t offset) {
    if (offset >= text.size())
        return {};
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[offset + i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80)
        return {b0, 1};
    const std::size_t left = text.size() - offset;
    std::size_t length = 0;
    char32_t value = 0;
    // The smallest code point that needs this many bytes. It exposes overlong forms: C0 80 decodes
    // to 0, which is below 0x80, so it is refused.
    char32_t minimum = 0;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2;
        value = b0 & 0x1F;
        minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3;
        value = b0 & 0x0F;
        minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4;
        value = b0 & 0x07;
        minimum = 0x10000;
    } else {
        // A continuation byte with no lead before it, or a byte of F8 and above, cannot start a
        // sequence.
        return {kReplacement, 1};
    }
    if (left < length)
        return {kReplacement, 1};
    // Each continuation byte adds six bits. E4 B8 AD starts as 4, becomes 0x138 and then 0x4E2D.
    // On a bad byte only the lead is consumed, so the next call looks at the following byte
    // afresh.
    for (std::size_t i = 1; i < length; ++i) {
        if (!is_continuation(byte(i)))
            return {kReplacement, 1};
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // Surrogates and values past U+10FFFF have the right bit pattern but are not characters.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return {kReplacement, 1};
    return {value, length};
}

DecodedChar decode_last_char(std::string_view text) {
    if (text.empty())
        return {};
    // A character is at most four bytes; step back over continuation bytes.
    std::size_t start = text.size() - 1;
    for (int i = 0; i < 3 && start > 0 && is_continuation(static_cast<unsigned char>(text[start]));
         ++i) {
        --start;
    }
    // Decoding forward from the supposed start proves the guess. For "A" followed by a stray 0x80,
    // the step back lands on "A", whose length of 1 does not reach the end, so the stray byte is
    // reported instead.
    const DecodedChar c = decode_char_at(text, start);
    if (start + c.length == text.size())
        return c;
    // The tail is not one whole character: its last byte stands alone.
    return {kReplacement, 1};
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for_each_char(text, [&](char32_t) { ++n; });
    return n;
}

bool is_unicode_whitespace(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// The result is a view into the caller's bytes. Malformed bytes read as U+FFFD, which is not
// whitespace, so they stop the trimming.
std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const DecodedChar c = decode_char_at(text, begin);
        if (!is_unicode_whitespace(c.value))
            break;
        begin += c.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Decoding inside the part still kept stops the backward walk from crossing begin. An
        // all-blank text has begin at its end already and skips this loop.
        const DecodedChar c = decode_last_char(text.substr(begin, end - begin));
        if (!is_unicode_whitespace(c.value))
            break;
        end -= c.length;
    }
    return text.substr(begin, end - begin);
}

bool is_no_space_script_char(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2CEAF) ||
           (c >= 0x3040 && c <= 0x30FF) || (c >= 0x0E00 && c <= 0x0EFF) ||
           (c >= 0x1000 && c <= 0x109F) || (c >= 0x1780 && c <= 0x17FF);
}

bool is_word_like_char(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '\'';
    }
    // U+2019 is punctuation to Unicode, so the property tests below would turn it down.
    if (c == 0x2019)
        return true;
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC))
        return true;
    const auto type = static_cast<UCharCategory>(u_charType(cp));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

LowerCaseMapping lower_case_mapping(char32_t c) {
    LowerCaseMapping mapping;
    mapping.chars[0] = c;
    mapping.length = 1;
    if (c < 0x80) {
        if (c >= 'A' && c <= 'Z')
            mapping.chars[0] = c + ('a' - 'A');
        return mapping;
    }
    // Only characters with this property map to something else.
    if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_LOWERCASED))
        return mapping;
    // A code point above U+FFFF takes two UTF-16 units, a surrogate pair.
    UChar source[2];
    std::int32_t source_length = 0;
    U16_APPEND_UNSAFE(source, source_length, static_cast<UChar32>(c));
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale is ICU's root locale, which keeps the result independent of the system's
    // language. U+0130 becomes two characters, "i" and U+0307.
    const std::int32_t n = u_strToLower(lowered, 8, source, source_length, "", &status);
    if (U_FAILURE(status))
        return mapping;
    mapping.length = 0;
    for (std::int32_t i = 0; i < n && mapping.length < 4;) {
        UChar32 lower = 0;
        U16_NEXT(lowered, i, n, lower);
        mapping.chars[mapping.length++] = static_cast<char32_t>(lower);
    }
    return mapping;
}

float char_weight(char32_t c) {
    // Not the same set as is_no_space_script_char: Hangul is wide here although it is written with
    // spaces, while Thai, Lao, Myanmar and Khmer weigh half.
    const bool full = (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
                      (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2CEAF) ||
                      (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF);
    return full ? 1.0f : 0.5f;
}

float text_weight(std::string_view text) {
    float weight = 0.0f;
    for_each_char(text, [&](char32_t c) { weight += char_weight(c); });
    return weight;
}

}  // namespace tarnwick::language_utils
