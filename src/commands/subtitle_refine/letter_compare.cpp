#include "commands/subtitle_refine/letter_compare.h"

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/subtitle_refine/cue_tokens.h"
#include "language_utils/char_classes.h"

namespace tarnwick::commands::subtitle_refine {
namespace {

using language_utils::decode_char_at;

// The compared characters of a text, lower-cased, one at a time (0 at the end): what
// LetterBuffer folds, without storing it.
class LetterStream {
  public:
    explicit LetterStream(std::string_view text) : text_(text) {}

    char32_t next() {
        if (pending_at_ < pending_size_)
            return pending_[pending_at_++];
        while (offset_ < text_.size()) {
            const auto byte = static_cast<unsigned char>(text_[offset_]);
            if (byte < 0x80) {
                ++offset_;
                if (const char32_t letter = kAsciiLetters[byte]; letter != 0)
                    return letter;
                continue;
            }
            const auto c = decode_char_at(text_, offset_);
            offset_ += c.length;
            if (!is_compared(c.value))
                continue;
            pending_size_ = 0;
            pending_at_ = 0;
            auto put = [&](char32_t l) {
                if (pending_size_ < pending_.size())
                    pending_[pending_size_++] = l;
            };
            emit_lower(c.value, put);
            if (pending_size_ > 0)
                return pending_[pending_at_++];
        }
        return 0;
    }

    void reset(std::string_view text) { *this = LetterStream(text); }

  private:
    std::string_view text_;
    std::size_t offset_ = 0;
    // A code point whose lower case is several (one code point maps to at most three).
    std::array<char32_t, 4> pending_{};
    std::size_t pending_size_ = 0;
    std::size_t pending_at_ = 0;
};

// The compared ASCII bytes lower-cased, 0 for the other ASCII bytes, and kNotAscii for
// every byte of a longer character.
constexpr unsigned char kNotAscii = 0xFF;
constexpr std::array<unsigned char, 256> kAsciiFolded = [] {
    std::array<unsigned char, 256> table{};
    for (std::size_t c = 0; c < 256; ++c)
        table[c] = c < 128 ? static_cast<unsigned char>(kAsciiLetters[c]) : kNotAscii;
    return table;
}();

// Whether every byte of `x` is a lower-case ASCII letter that the same byte of `y` holds in
// either case.
template <typename Block>
bool same_lower_bytes(Block x, Block y) {
    constexpr Block ones = static_cast<Block>(~Block{0}) / 0xFF;
    constexpr Block high = ones * 0x80;
    // Every byte of x below 0x80, at least 'a' (0x61) and at most 'z' (0x7A); no byte's sum
    // carries into the next.
    const bool letters =
        (x & high) == 0 && ((x + ones * 0x1F) & high) == high && ((x + ones * 0x05) & high) == 0;
    return letters && (y | (ones * 0x20)) == x;
}

// The same over a block of `heard` and of `own`.
template <typename Block>
bool same_lower_block(const unsigned char* heard, const unsigned char* own) {
    Block x;
    Block y;
    std::memcpy(&x, heard, sizeof x);
    std::memcpy(&y, own, sizeof y);
    return same_lower_bytes(x, y);
}

// The same over a word's first `sizeof(Half)` bytes and its last (overlapping in its middle) as
// one block: the whole word when it has `sizeof(Half)` to twice as many.
template <typename Half, typename Block>
bool same_lower_ends(const unsigned char* heard, const unsigned char* own, std::size_t size) {
    Half heard_head;
    Half heard_tail;
    Half own_head;
    Half own_tail;
    std::memcpy(&heard_head, heard, sizeof(Half));
    std::memcpy(&heard_tail, heard + size - sizeof(Half), sizeof(Half));
    std::memcpy(&own_head, own, sizeof(Half));
    std::memcpy(&own_tail, own + size - sizeof(Half), sizeof(Half));
    constexpr int kHalfBits = 8 * sizeof(Half);
    return same_lower_bytes<Block>(heard_head | (static_cast<Block>(heard_tail) << kHalfBits),
                                   own_head | (static_cast<Block>(own_tail) << kHalfBits));
}

// Whether the `size` bytes of `heard` are lower-case ASCII letters that `own` holds in either
// case. A block covers each end of the word, overlapping in its middle, and both sides are read
// within the word. False when the blocks cannot tell (no bytes): the caller then reads the word
// a byte at a time.
bool same_lower_word(const unsigned char* heard, const unsigned char* own, std::size_t size) {
    if (size >= 8) {
        std::size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            if (!same_lower_block<std::uint64_t>(heard + i, own + i))
                return false;
        }
        return i == size || same_lower_block<std::uint64_t>(heard + size - 8, own + size - 8);
    }
    if (size >= 4)
        return same_lower_ends<std::uint32_t, std::uint64_t>(heard, own, size);
    if (size >= 2)
        return same_lower_ends<std::uint16_t, std::uint32_t>(heard, own, size);
    if (size == 0)
        return false;
    // One letter: its byte four times over.
    return same_lower_bytes<std::uint32_t>(heard[0] * 0x01010101U, own[0] * 0x01010101U);
}

// The ASCII bytes that read as nothing between words (blanks, punctuation), NUL aside: the
// closing NUL of a text ends the look for its next word.
constexpr std::array<bool, 256> kPassedBetweenWords = [] {
    std::array<bool, 256> table{};
    for (std::size_t c = 1; c < 128; ++c)
        table[c] = kAsciiLetters[c] == 0;
    return table;
}();

// The letters a word and the text share as one reads the word at `p` a byte at a time (`p` then
// past them): where the blocks could not tell. Nothing for `p` once a byte of either side is not
// ASCII, and kWordDiffers for the letters when a letter differs.
constexpr std::size_t kWordDiffers = std::numeric_limits<std::size_t>::max();
[[gnu::noinline]] std::pair<const unsigned char*, std::size_t> ascii_word_bytes(
    const unsigned char* heard_bytes, std::size_t size, const unsigned char* p,
    const unsigned char* const p_end) {
    std::size_t matched = 0;
    std::size_t i = 0;
    if (static_cast<std::size_t>(p_end - p) >= size) {
        while (i < size) {
            const unsigned char heard = kAsciiFolded[heard_bytes[i]];
            if (heard == 0 || heard == kNotAscii || heard != kAsciiFolded[p[i]])
                break;
            ++i;
        }
        p += i;
        matched += i;
    }
    for (; i < size; ++i) {
        const unsigned char heard = kAsciiFolded[heard_bytes[i]];
        if (heard == 0)
            continue;
        if (heard == kNotAscii)
            return {nullptr, 0};
        unsigned char own = 0;
        while (own == 0 && p < p_end)
            own = kAsciiFolded[*p++];
        if (own == kNotAscii)
            return {nullptr, 0};
        if (own != heard)
            return {p, kWordDiffers};
        ++matched;
    }
    return {p, matched};
}

// The same over ASCII text, a byte at a time; nothing once a byte of either side is not ASCII.
std::optional<std::size_t> ascii_letters_as_words(const std::string& text,
                                                  const std::vector<SubtitleWord>& words,
                                                  std::uint64_t a, std::uint64_t b) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const p_end = p + text.size();
    std::size_t matched = 0;
    const SubtitleWord* const last = words.data() + b;
    for (const SubtitleWord* w = words.data() + a; w <= last; ++w) {
        const auto* const heard_bytes = reinterpret_cast<const unsigned char*>(w->word.data());
        const std::size_t size = w->word.size();
        // Stops at the text's end (its NUL) or at a NUL within it, read as any byte below. Most
        // words follow one blank: the word is looked for just past it, so that where the next
        // word starts waits on no byte of the text (only the branch does, and it is foreseen).
        if (p[0] == ' ' && !kPassedBetweenWords[p[1]]) [[likely]] {
            ++p;
        } else {
            p += *p == ' ';
            while (kPassedBetweenWords[*p])
                ++p;
        }
        // Most words are letters that the text holds as they are, casing aside: compared a
        // block at a time once the text's punctuation and blanks before them are passed.
        if (static_cast<std::size_t>(p_end - p) >= size && same_lower_word(heard_bytes, p, size)) {
            p += size;
            matched += size;
            continue;
        }
        const auto [after, letters] = ascii_word_bytes(heard_bytes, size, p, p_end);
        if (after == nullptr)
            return std::nullopt;
        if (letters == kWordDiffers)
            return 0;
        p = after;
        matched += letters;
    }
    for (; p < p_end; ++p) {
        const unsigned char c = kAsciiFolded[*p];
        if (c == kNotAscii)
            return std::nullopt;
        if (c != 0)
            return 0;
    }
    return matched;
}

}  // namespace

bool is_compared(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const auto u = static_cast<UChar32>(c);
    return u_isalnum(u) || (U_GET_GC_MASK(u) & U_GC_M_MASK) != 0;
}

// How many compared characters the text has when they are those of words a..b, in order
// (lower-cased); 0 when they are not, or there are none. Given up at the first that differs.
// `ascii` is set when they are and the text was read as ASCII throughout.
std::size_t letters_as_words(const std::string& text, const std::vector<SubtitleWord>& words,
                             std::uint64_t a, std::uint64_t b, bool& ascii) {
    ascii = false;
    if (const auto read = ascii_letters_as_words(text, words, a, b)) {
        ascii = *read > 0;
        return *read;
    }
    LetterStream own(text);
    LetterStream heard(words[a].word);
    std::uint64_t k = a;
    std::size_t matched = 0;
    for (;;) {
        char32_t h = heard.next();
        while (h == 0 && k < b) {
            heard.reset(words[++k].word);
            h = heard.next();
        }
        if (own.next() != h)
            return 0;
        if (h == 0)
            return matched;
        ++matched;
    }
}

}  // namespace tarnwick::commands::subtitle_refine
