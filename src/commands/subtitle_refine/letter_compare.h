#pragma once

// A cue's text compared with its words letter by letter, before either is read into tokens:
// most refined texts change only punctuation, spacing and casing, and then hold their words as
// they stand. ASCII text is compared a machine word of bytes at a time (each end of a word as
// one block, overlapping in its middle: word-at-a-time compares), with a byte at a time where
// the blocks cannot tell; other text a character at a time through ICU's case folding.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commands/subtitle_refine/lower_case.h"
#include "commands/subtitle_refine/refine_types.h"
#include "language_utils/char_classes.h"

namespace tarnwick::commands::subtitle_refine {

// Whether a character counts in the comparison: letters, digits and marks.
bool is_compared(char32_t c);

// The compared ASCII characters, lower-cased; 0 for every other ASCII byte.
inline constexpr std::array<char32_t, 128> kAsciiLetters = [] {
    std::array<char32_t, 128> table{};
    for (char32_t c = 0; c < 128; ++c) {
        if (c >= 'A' && c <= 'Z')
            table[c] = c + ('a' - 'A');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            table[c] = c;
    }
    return table;
}();

// Texts' compared characters, lower-cased, in storage that is kept between texts: every
// cue's text and every word is folded, and most subtitle text is ASCII (no decoding and no
// case table for it, and no store that is not a letter's).
class LetterBuffer {
  public:
    void clear() { used_ = 0; }
    std::size_t size() const { return used_; }
    const char32_t* data() const { return data_.data(); }
    std::u32string_view view() const { return {data_.data(), used_}; }

    void append(std::string_view text) {
        // An ASCII byte gives at most one letter; a longer mapping grows the room as it goes.
        room_for(text.size());
        char32_t* at = data_.data() + used_;
        std::size_t offset = 0;
        while (offset < text.size()) {
            const auto byte = static_cast<unsigned char>(text[offset]);
            if (byte < 0x80) {
                ++offset;
                const char32_t letter = kAsciiLetters[byte];
                *at = letter;
                at += letter != 0;
                continue;
            }
            used_ = static_cast<std::size_t>(at - data_.data());
            const auto c = language_utils::decode_char_at(text, offset);
            offset += c.length;
            if (is_compared(c.value)) {
                auto put = [&](char32_t l) {
                    room_for(1 + text.size() - offset);
                    data_[used_++] = l;
                };
                emit_lower(c.value, put);
            }
            at = data_.data() + used_;
        }
        used_ = static_cast<std::size_t>(at - data_.data());
    }

  private:
    void room_for(std::size_t more) {
        if (data_.size() < used_ + more)
            data_.resize(std::max(used_ + more, data_.size() * 2));
    }

    std::vector<char32_t> data_;
    std::size_t used_ = 0;
};

// How many compared characters the text has when they are those of words a..b, in order
// (lower-cased); 0 when they are not, or there are none. Given up at the first that differs.
// `ascii` is set when they are and the text was read as ASCII throughout.
std::size_t letters_as_words(const std::string& text, const std::vector<SubtitleWord>& words,
                             std::uint64_t a, std::uint64_t b, bool& ascii);

}  // namespace tarnwick::commands::subtitle_refine
