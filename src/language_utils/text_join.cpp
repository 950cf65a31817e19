/*
 * Decides whether two pieces of text need a space between them, then appends the second to the
 * first. The decision looks at just two characters, the last visible one of the buffer and the
 * first visible one of the fragment, and sorts them into closing marks, opening marks and scripts
 * written without spaces. No state is kept besides the caller's buffer, so fragments must arrive
 * in reading order.
 */
#include "language_utils/text_join.h"

#include <optional>

#include "language_utils/char_classes.h"

namespace tarnwick::language_utils {

namespace {

// The 14 full-width members of the closing set.
bool is_full_width_closing(char32_t c) {
    switch (c) {
        case U'\uFF0C':  // ，
        case U'\u3002':  // 。
        case U'\uFF01':  // ！
        case U'\uFF1F':  // ？
        case U'\uFF1B':  // ；
        case U'\uFF1A':  // ：
        case U'\u3001':  // 、
        case U'\uFF09':  // ）
        case U'\u3011':  // 】
        case U'\u300B':  // 》
        case U'\u300D':  // 」
        case U'\u300F':  // 』
        case U'\u201D':  // ”
        case U'\u2019':  // ’
            return true;
        default:
            return false;
    }
}

// Takes no space before it.
bool is_closing(char32_t c) {
    switch (c) {
        case U'.':
        case U',':
        case U'!':
        case U'?':
        case U';':
        case U':':
        case U'%':
        case U')':
        case U']':
        case U'}':
            return true;
        default:
            // Full-width marks count as closing too, but they stay in a set of their own because
            // joins_without_space also tests them on the left side of a join.
            return is_full_width_closing(c);
    }
}

// Takes no space after it.
bool is_opening(char32_t c) {
    switch (c) {
        case U'(':
        case U'[':
        case U'{':
        case U'\uFF08':  // （
        case U'\u3010':  // 【
        case U'\u300A':  // 《
        case U'\u300C':  // 「
        case U'\u300E':  // 『
        case U'\u201C':  // “
        case U'\u2018':  // ‘
            return true;
        default:
            return false;
    }
}

// Kana, CJK ideographs and Hangul syllables; full-width punctuation lies outside.
bool is_spaceless_script(char32_t c) {
    // Both ends of each range are included. The function answers for one character; the caller has
    // to ask about both sides of the join.
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xAC00 && c <= 0xD7AF);
}

// Walks backwards a whole character at a time, since cutting single bytes could split a multi-byte
// one. Empty or all-blank text gives nullopt.
std::optional<char32_t> last_non_white(std::string_view text) {
    while (!text.empty()) {
        const DecodedChar c = decode_last_char(text);
        if (!is_unicode_whitespace(c.value))
            return c.value;
        text.remove_suffix(c.length);
    }
    return std::nullopt;
}

std::optional<char32_t> first_non_white(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        const DecodedChar c = decode_char_at(text, offset);
        if (!is_unicode_whitespace(c.value))
            return c.value;
        offset += c.length;
    }
    return std::nullopt;
}

// ASCII closing marks attach only to the left, full-width ones to both sides: "Hi." and "You" get
// a space, "好。" and "You" do not. Two ideographs join directly, while an ideograph next to a Latin
// letter gets a space.
bool joins_without_space(char32_t previous, char32_t next) {
    return is_closing(next) || is_opening(previous) ||
           (is_spaceless_script(previous) && is_spaceless_script(next)) ||
           is_full_width_closing(previous) || is_full_width_closing(next);
}

}  // namespace

void append_text_fragment(std::string& buffer, std::string_view fragment) {
    if (!buffer.empty()) {
        const auto previous = last_non_white(buffer);
        const auto next = first_non_white(fragment);
        // A side without a visible character gives no basis for a decision, so a blank fragment is
        // appended with no extra space.
        if (previous && next && !joins_without_space(*previous, *next))
            buffer.push_back(' ');
    }
    buffer.append(fragment);
}
}  // namespace tarnwick::language_utils
