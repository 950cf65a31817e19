#include "commands/subtitle_refine/cue_fidelity.h"

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "commands/subtitle_refine/long_cue_split.h"
#include "commands/subtitle_refine/lower_case.h"
#include "language_utils/char_classes.h"
#include "segmentation/word_segmentation.h"

namespace tarnwick::commands::subtitle_refine {

namespace {

using language_utils::decode_char_at;
using language_utils::trim_unicode_whitespace;

constexpr std::uint64_t kNoCue = std::numeric_limits<std::uint64_t>::max();
// Below the limits of the long-cue split whatever the script: 5 s, and 25 characters (50
// for text without CJK, which ASCII text never is).
constexpr double kShortCueSecs = 5.0;
constexpr std::size_t kShortCueBytes = 25;
constexpr std::size_t kShortAsciiCueBytes = 50;

// `ascii`: the text is known to be ASCII.
bool plainly_short(std::string_view text, bool ascii) {
    if (text.size() <= kShortCueBytes)
        return true;
    return text.size() <= kShortAsciiCueBytes && (ascii || language_utils::is_ascii_text(text));
}

bool is_compared(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const auto u = static_cast<UChar32>(c);
    return u_isalnum(u) || (U_GET_GC_MASK(u) & U_GC_M_MASK) != 0;
}

// The compared ASCII characters, lower-cased; 0 for every other ASCII byte.
constexpr std::array<char32_t, 128> kAsciiLetters = [] {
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
            const auto c = decode_char_at(text, offset);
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
    const bool letters = (x & high) == 0 && ((x + ones * 0x1F) & high) == high &&
                         ((x + ones * 0x05) & high) == 0;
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

// How many compared characters the text has when they are those of words a..b, in order
// (lower-cased); 0 when they are not, or there are none. Given up at the first that differs.
// `ascii` is set when they are and the text was read as ASCII throughout.
[[gnu::always_inline]] inline std::size_t letters_as_words(const std::string& text,
                                                           const std::vector<SubtitleWord>& words,
                                                           std::uint64_t a, std::uint64_t b,
                                                           bool& ascii) {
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

// How far a cue may miss a threshold and still hold: one short word, respelt or added.
constexpr std::uint64_t kSlackWeight = 3;
// The longest alignment solved in one piece (cells of its table); longer ones are cut into
// pieces of proportional length first.
constexpr std::size_t kMostAlignmentCells = std::size_t{1} << 24;

// A run of tokens with the letters they point into.
struct TokenRun {
    const CueToken* tokens = nullptr;
    std::size_t size = 0;
    const CueTokens* owner = nullptr;

    const CueToken& operator[](std::size_t i) const { return tokens[i]; }
    TokenRun sub(std::size_t from, std::size_t to) const {
        return {tokens + from, to - from, owner};
    }
    std::u32string_view letters(std::size_t i) const { return owner->letters_of(tokens[i]); }
};

TokenRun run_of(const CueTokens& t) {
    return {t.tokens.data(), t.tokens.size(), &t};
}

// Reused between the cues of one hold.
struct AlignScratch {
    // The alignment's table a row at a time as bits, one per column: clear where the row's
    // length of the longest common run grows by one at that column (every row kept, for the
    // walk back).
    std::vector<std::uint64_t> rows;
    // The columns each key of the second run lies at, one bit each, found by an open-addressed
    // table of the keys (the mask's number + 1; 0 is free).
    std::vector<std::uint64_t> masks;
    std::vector<std::uint32_t> slots;
    std::vector<std::uint64_t> slot_keys;
};

// The length of the longest common run of a row's first `c` columns: its clear bits there.
std::size_t row_length(const std::uint64_t* row, std::size_t c) {
    std::size_t set = 0;
    std::size_t w = 0;
    for (; (w + 1) * 64 <= c; ++w)
        set += static_cast<std::size_t>(std::popcount(row[w]));
    if (c % 64 != 0)
        set +=
            static_cast<std::size_t>(std::popcount(row[w] & ((std::uint64_t{1} << (c % 64)) - 1)));
    return c - set;
}

// The pairs of a longest common subsequence of the keys of `x` and `y` (both not empty), in
// order, appended to `out` offset by `x_at` and `y_at`. The table is the usual one (a pair where
// the keys are equal, else the longer of the cell above and the cell to the left, above on a
// tie), walked back from its end, but worked out a machine word of columns at a time.
void align_table(TokenRun x, TokenRun y, std::size_t x_at, std::size_t y_at,
                 std::vector<std::pair<std::uint32_t, std::uint32_t>>& out, AlignScratch& scratch) {
    const std::size_t n = x.size;
    const std::size_t m = y.size;
    const std::size_t words = (m + 63) / 64;
    // Every row but the first is written before it is read: only that one is set here.
    std::vector<std::uint64_t>& rows = scratch.rows;
    if (rows.size() < (n + 1) * words)
        rows.resize((n + 1) * words);
    std::fill(rows.begin(), rows.begin() + static_cast<long>(words), ~std::uint64_t{0});
    // Where a key lies among the columns: found by a scan of them when they fit one word (a
    // cue's few words), else from the table of their keys.
    std::uint64_t one_word_mask = 0;
    const auto mask_of = [&](std::uint64_t key) -> const std::uint64_t* {
        if (words == 1) {
            std::uint64_t mask = 0;
            for (std::size_t j = 0; j < m; ++j)
                mask |= static_cast<std::uint64_t>(y[j].key == key) << j;
            one_word_mask = mask;
            return mask == 0 ? nullptr : &one_word_mask;
        }
        const std::size_t slot_mask = scratch.slots.size() - 1;
        for (std::size_t at = (key ^ (key >> 29)) & slot_mask;; at = (at + 1) & slot_mask) {
            const std::uint32_t e = scratch.slots[at];
            if (e == 0)
                return nullptr;
            if (scratch.slot_keys[at] == key)
                return scratch.masks.data() + (e - 1) * words;
        }
    };
    if (words > 1) {
        scratch.slots.assign(std::bit_ceil(2 * m), 0);
        scratch.slot_keys.resize(scratch.slots.size());
        scratch.masks.clear();
        const std::size_t slot_mask = scratch.slots.size() - 1;
        std::uint32_t keys = 0;
        for (std::size_t j = 0; j < m; ++j) {
            const std::uint64_t key = y[j].key;
            std::size_t at = (key ^ (key >> 29)) & slot_mask;
            while (scratch.slots[at] != 0 && scratch.slot_keys[at] != key)
                at = (at + 1) & slot_mask;
            if (scratch.slots[at] == 0) {
                scratch.slots[at] = ++keys;
                scratch.slot_keys[at] = key;
                scratch.masks.resize(keys * words, 0);
            }
            scratch.masks[(scratch.slots[at] - 1) * words + j / 64] |= std::uint64_t{1} << (j % 64);
        }
    }
    // A run respelt whole ("cuber nettis" as "Kubernetes") shares no key with the other: the
    // walk back then pairs nothing, and is not taken.
    bool matched = false;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t* above = rows.data() + i * words;
        std::uint64_t* row = rows.data() + (i + 1) * words;
        const std::uint64_t* match = mask_of(x[i].key);
        if (match == nullptr) {
            std::copy(above, above + words, row);
            continue;
        }
        matched = true;
        // Each match lowest in a run of set bits clears it and sets the bits up to it again.
        std::uint64_t carry = 0;
        for (std::size_t w = 0; w < words; ++w) {
            const std::uint64_t v = above[w];
            const std::uint64_t u = v & match[w];
            const std::uint64_t sum = v + u;
            const std::uint64_t with_carry = sum + carry;
            carry =
                static_cast<std::uint64_t>(sum < v) | static_cast<std::uint64_t>(with_carry < sum);
            row[w] = with_carry | (v & ~match[w]);
        }
    }
    if (!matched)
        return;
    const std::size_t from = out.size();
    for (std::size_t i = n, j = m; i > 0 && j > 0;) {
        if (x[i - 1].key == y[j - 1].key) {
            out.emplace_back(static_cast<std::uint32_t>(x_at + i - 1),
                             static_cast<std::uint32_t>(y_at + j - 1));
            --i;
            --j;
        } else if (row_length(rows.data() + (i - 1) * words, j) >=
                   row_length(rows.data() + i * words, j - 1)) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(out.begin() + static_cast<long>(from), out.end());
}

// The pairs of an alignment of `a` and `b` (a longest common subsequence of their keys), in
// order, as indexes into each, appended to `out` offset by `a_at` and `b_at`.
void align_into(TokenRun a, TokenRun b, std::size_t a_at, std::size_t b_at,
                std::vector<std::pair<std::uint32_t, std::uint32_t>>& out, AlignScratch& scratch) {
    // Most refined text keeps long runs as they were: the same start and end cost nothing.
    std::size_t head = 0;
    while (head < a.size && head < b.size && a[head].key == b[head].key) {
        out.emplace_back(static_cast<std::uint32_t>(a_at + head),
                         static_cast<std::uint32_t>(b_at + head));
        ++head;
    }
    std::size_t tail = 0;
    while (tail < a.size - head && tail < b.size - head &&
           a[a.size - 1 - tail].key == b[b.size - 1 - tail].key)
        ++tail;
    const std::size_t n = a.size - head - tail;
    const std::size_t m = b.size - head - tail;
    if (n > 0 && m > 0) {
        const TokenRun x = a.sub(head, head + n);
        const TokenRun y = b.sub(head, head + m);
        if (n * m > kMostAlignmentCells) {
            // Halves of proportional length, aligned one after the other.
            const std::size_t xn = n / 2;
            const std::size_t ym = static_cast<std::size_t>(
                static_cast<double>(m) * static_cast<double>(xn) / static_cast<double>(n));
            align_into(x.sub(0, xn), y.sub(0, ym), a_at + head, b_at + head, out, scratch);
            align_into(x.sub(xn, n), y.sub(ym, m), a_at + head + xn, b_at + head + ym, out,
                       scratch);
        } else {
            align_table(x, y, a_at + head, b_at + head, out, scratch);
        }
    }
    for (std::size_t k = tail; k > 0; --k) {
        out.emplace_back(static_cast<std::uint32_t>(a_at + a.size - k),
                         static_cast<std::uint32_t>(b_at + b.size - k));
    }
}

std::uint64_t weight_of(TokenRun run, std::size_t from, std::size_t to, bool skip_fillers) {
    std::uint64_t w = 0;
    for (std::size_t i = from; i < to; ++i) {
        if (!(skip_fillers && run[i].filler))
            w += run[i].weight;
    }
    return w;
}

// A Latin spelling of a Chinese run writes at least one letter for each of its syllables (a
// character each): "库伯内提斯" as "Kubernetes", "色扣来特" as "SQLite". A cue cut short inside
// a run it writes in Latin letters does not: "我们用库伯内提斯部署服务" as "我们用Kubern".
bool latin_letters_short_of_syllables(TokenRun lost, std::size_t l0, std::size_t l1,
                                      TokenRun wrote, std::size_t w0, std::size_t w1) {
    std::size_t syllables = 0;
    for (std::size_t i = l0; i < l1; ++i) {
        const std::u32string_view letters = lost.letters(i);
        if (!lost[i].filler && letters.size() == 1 &&
            language_utils::is_cjk_unified_ideograph(letters.front()))
            ++syllables;
    }
    if (syllables == 0)
        return false;
    std::size_t latin = 0;
    for (std::size_t i = w0; i < w1; ++i) {
        for (const char32_t c : wrote.letters(i)) {
            if (c >= 0x80)
                return false;  // not a spelling in Latin letters
            ++latin;
        }
    }
    return latin < syllables;
}

// Whether tokens a0..a1-1 of `a` spell what tokens b0..b1-1 of `b` do, letter for letter.
bool same_letters(TokenRun a, std::size_t a0, std::size_t a1, TokenRun b, std::size_t b0,
                  std::size_t b1) {
    // Runs spelt alike have as many letters: most runs respelt are told apart by that alone.
    const auto letter_count = [](TokenRun run, std::size_t from, std::size_t to) {
        std::size_t n = 0;
        for (std::size_t i = from; i < to; ++i)
            n += run[i].letters_to - run[i].letters_from;
        return n;
    };
    if (letter_count(a, a0, a1) != letter_count(b, b0, b1))
        return false;
    std::u32string_view x;
    std::u32string_view y;
    for (;;) {
        while (x.empty() && a0 < a1)
            x = a.letters(a0++);
        while (y.empty() && b0 < b1)
            y = b.letters(b0++);
        if (x.empty() || y.empty())
            return x.empty() && y.empty();
        const std::size_t n = std::min(x.size(), y.size());
        if (x.substr(0, n) != y.substr(0, n))
            return false;
        x.remove_prefix(n);
        y.remove_prefix(n);
    }
}

// Letters below this, a word's length in bits: the respellings compared.
constexpr char32_t kBitLetters = 0x250;

// The edit distance below, a column of the table at a time as bits (Myers): `x` of 1..64
// letters, and both below kBitLetters.
std::size_t bit_edit_distance(std::u32string_view x, std::u32string_view y, bool within) {
    std::array<std::uint64_t, kBitLetters> where;  // of each letter, the places in `x`
    for (const char32_t c : y)
        where[c] = 0;
    for (const char32_t c : x)
        where[c] = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
        where[x[i]] |= std::uint64_t{1} << i;
    const std::uint64_t top = std::uint64_t{1} << (x.size() - 1);
    std::uint64_t up = ~std::uint64_t{0};  // the column's steps down by one
    std::uint64_t down = 0;
    std::size_t score = x.size();
    std::size_t best = score;
    for (const char32_t c : y) {
        const std::uint64_t eq = where[c];
        const std::uint64_t xv = eq | down;
        const std::uint64_t xh = (((eq & up) + up) ^ up) | eq;
        std::uint64_t ph = down | ~(xh | up);
        std::uint64_t mh = up & xh;
        if (ph & top)
            ++score;
        else if (mh & top)
            --score;
        // The top row: free where `x` may start anywhere in `y`, one more a letter otherwise.
        ph = (ph << 1) | (within ? 0 : 1);
        mh <<= 1;
        up = mh | ~(xv | ph);
        down = ph & xv;
        best = std::min(best, score);
    }
    return within ? best : score;
}

// Edit distance of two short letter strings (one row of the table); `within`: of `x` to the
// closest part of `y`. `bit_letters`: both are known to hold only letters below kBitLetters.
std::size_t edit_distance(std::u32string_view x, std::u32string_view y, bool within = false,
                          bool bit_letters = false) {
    if (!x.empty() && x.size() <= 64 &&
        (bit_letters ||
         (std::all_of(x.begin(), x.end(), [](char32_t c) { return c < kBitLetters; }) &&
          std::all_of(y.begin(), y.end(), [](char32_t c) { return c < kBitLetters; }))))
        return bit_edit_distance(x, y, within);
    std::array<std::uint16_t, 129> row{};
    if (y.size() >= row.size())
        return std::max(x.size(), y.size());
    for (std::size_t j = 0; j <= y.size(); ++j)
        row[j] = within ? 0 : static_cast<std::uint16_t>(j);
    for (std::size_t i = 1; i <= x.size(); ++i) {
        std::uint16_t diagonal = row[0];
        row[0] = static_cast<std::uint16_t>(i);
        for (std::size_t j = 1; j <= y.size(); ++j) {
            const std::uint16_t above = row[j];
            row[j] = std::min<std::uint16_t>(
                {static_cast<std::uint16_t>(above + 1), static_cast<std::uint16_t>(row[j - 1] + 1),
                 static_cast<std::uint16_t>(diagonal + (x[i - 1] == y[j - 1] ? 0 : 1))});
            diagonal = above;
        }
    }
    if (within)
        return *std::min_element(row.begin(),
                                 row.begin() + static_cast<std::ptrdiff_t>(y.size()) + 1);
    return row[y.size()];
}

// Up to 96 letters of a run, kept on the stack: a respelling compared is a few words.
struct ShortLetters {
    std::array<char32_t, 96> room;  // only the first `size` are read
    std::size_t size = 0;

    bool push(char32_t c) {
        if (size == room.size())
            return false;
        room[size++] = c;
        return true;
    }
    std::u32string_view view() const { return {room.data(), size}; }
};

// Each ASCII letter's sound, and before an "h" its sound there ("p" as "f", and "g" silent as
// in "light"); 0 for none.
constexpr std::array<char32_t, 128> kLetterSounds = [] {
    std::array<char32_t, 128> table{};
    for (char32_t c = 0; c < 128; ++c)
        table[c] = c;
    for (const char32_t c : std::u32string_view(U"aeiouyh"))
        table[c] = 0;
    table[U'c'] = U'k';
    table[U'q'] = U'k';
    table[U'z'] = U's';
    return table;
}();
constexpr std::array<char32_t, 128> kSoundsBeforeH = [] {
    std::array<char32_t, 128> table = kLetterSounds;
    table[U'p'] = U'f';
    table[U'g'] = 0;
    return table;
}();

// The consonants of Latin letters as they sound: vowels, "y" and "h" left out, "c", "k" and
// "q" alike, "z" as "s", "ph" as "f", a doubled one once ("sequel light" and "SQLite" both
// "sklt", "their" and "they're" both "tr"). `run` is a run's letters as they were gathered:
// it has no more sounds than letters, so the answer has room for every one. Every letter's
// sound is written where the next one goes and kept only when it is one and not the last one
// kept: the letters of a respelling come in no order a branch could guess.
ShortLetters sound_of(const ShortLetters& run) {
    const std::u32string_view letters = run.view();
    ShortLetters out;
    char32_t last = 0;
    std::size_t size = 0;
    for (std::size_t i = 0; i < letters.size(); ++i) {
        const char32_t c = letters[i];
        const bool h_next = i + 1 < letters.size() && letters[i + 1] == U'h';
        const char32_t sound = c >= 128 ? c : (h_next ? kSoundsBeforeH : kLetterSounds)[c];
        out.room[size] = sound;
        const bool kept = sound != 0 && sound != last;
        size += kept ? 1 : 0;
        last = kept ? sound : last;
    }
    out.size = size;
    return out;
}

// Within `share` of the longer one's length in edits, as a whole (`bit_letters` as for
// edit_distance).
bool near_whole(std::u32string_view x, std::u32string_view y, double share,
                bool bit_letters = false) {
    const std::size_t longer = std::max(x.size(), y.size());
    // As many edits at least as the lengths differ by: a run cut to a part is told so at once.
    const double most = share * static_cast<double>(longer);
    return static_cast<double>(longer - std::min(x.size(), y.size())) <= most &&
           static_cast<double>(edit_distance(x, y, false, bit_letters)) <= most;
}

// Within `share` of the longer one's length, in edits. A first pass `x` shorter than its
// respelling `y` is near when `y` says it within, whatever it adds ("logs" as "log files"):
// what `y` adds is weighed as added text, while a first pass longer than its respelling must
// be near as a whole ("did not approve" as "approved" is not). Both are Latin letters or
// their sounds: below kBitLetters, as resembles has checked.
bool near(std::u32string_view x, std::u32string_view y, double share) {
    if (x == y)  // no edits ("sklt" for both "sequel light" and "SQLite")
        return true;
    if (x.size() < y.size())
        return static_cast<double>(edit_distance(x, y, true, true)) <=
               share * static_cast<double>(x.size());
    return near_whole(x, y, share, true);
}

// The syllable a Han character is read as, in Latin letters without its tone ("还" as "hai",
// "應" as "ying"); empty where none is known. Each thread reads a character once through its
// own copy of the transliterator (ICU's are not safe to share) and keeps what it read.
std::u32string_view han_syllable(char32_t c) {
    static const std::unique_ptr<icu::Transliterator> shared = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Transliterator> made(icu::Transliterator::createInstance(
            "Han-Latin; Latin-ASCII; Lower", UTRANS_FORWARD, status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    static std::mutex cloning;
    thread_local std::unique_ptr<icu::Transliterator> own;
    thread_local std::unordered_map<char32_t, std::u32string> read;
    if (const auto it = read.find(c); it != read.end())
        return it->second;
    if (!own && shared) {
        const std::lock_guard lock(cloning);
        own.reset(shared->clone());
    }
    std::u32string syllable;
    if (own) {
        icu::UnicodeString text(static_cast<UChar32>(c));
        own->transliterate(text);
        for (int32_t i = 0; i < text.length(); ++i) {
            const char16_t unit = text.charAt(i);
            if (unit >= u'a' && unit <= u'z')
                syllable.push_back(unit);
        }
    }
    return read.emplace(c, std::move(syllable)).first->second;
}

// Whether two runs that both hold Han characters sound alike: as many characters read as
// syllables within `share` of each other in letters (在 and 再, 因该 and 应该), so a misheard
// word respelt in characters of its sound is one, while 已经 for 还没有, or 不能 for 能, is not.
// A character with no known syllable is compared as itself.
bool han_sounds_alike(std::u32string_view x, std::u32string_view y, double share) {
    std::u32string sx;
    std::u32string sy;
    std::size_t syllables_x = 0;
    std::size_t syllables_y = 0;
    const auto sound = [](std::u32string_view letters, std::u32string& out,
                          std::size_t& syllables) {
        for (const char32_t c : letters) {
            if (!language_utils::is_chinese_split_char(c)) {
                out.push_back(c);
                continue;
            }
            ++syllables;
            const std::u32string_view syllable = han_syllable(c);
            if (syllable.empty())
                out.push_back(c);
            else
                out.append(syllable);
        }
    };
    sound(x, sx, syllables_x);
    sound(y, sy, syllables_y);
    return syllables_x == syllables_y && near_whole(sx, sy, share);
}

// How far two spellings of one run may differ in letters, and in their sounds.
constexpr double kRespeltLettersShare = 0.4;
constexpr double kRespeltSoundShare = 0.34;

// Whether the tokens a0..a1-1 of `a`, respelt as b0..b1-1 of `b`, resemble them: in their
// letters or their sound ("cuber nettis" and "Kubernetes", "their" and "they're"), where both
// are Latin letters, or in their sound where both hold Han characters (的 and 得). Other
// scripts and a change of script ("库伯内提斯" as "Kubernetes") are left to the weights and
// the thresholds; a number of the same value is the same token.
bool resembles(TokenRun a, std::size_t a0, std::size_t a1, TokenRun b, std::size_t b0,
               std::size_t b1) {
    ShortLetters x;
    ShortLetters y;
    // False when the run holds letters neither Latin nor Han; `long_run` when it is too long
    // to compare (a rewrite, not a respelling).
    bool long_run = false;
    const auto gather = [&](TokenRun run, std::size_t from, std::size_t to, ShortLetters& out,
                            bool& han, char32_t& lowest) {
        for (std::size_t i = from; i < to; ++i) {
            if (run[i].filler)
                continue;
            for (const char32_t c : run.letters(i)) {
                if (c >= kBitLetters) {
                    if (!language_utils::is_chinese_split_char(c))
                        return false;
                    han = true;
                }
                long_run = long_run || !out.push(c);
                lowest = std::min(lowest, c);
            }
        }
        return true;
    };
    bool han_x = false;
    bool han_y = false;
    char32_t lowest_x = kBitLetters;
    char32_t lowest_y = kBitLetters;
    if (!gather(a, a0, a1, x, han_x, lowest_x) || !gather(b, b0, b1, y, han_y, lowest_y) ||
        han_x != han_y)
        return true;
    if (long_run)
        return false;
    if (han_x)
        return han_sounds_alike(x.view(), y.view(), kRespeltSoundShare);
    // The same value read in two forms ("forty nine dollars" and "$49dollars"); its sign and
    // decimal point are part of it ("-3" is not "3", "1.5" not "15").
    const auto digits = [](std::u32string_view letters) {
        ShortLetters out;
        for (const char32_t c : letters)
            if ((c >= U'0' && c <= U'9') || c == U'-' || c == U'.')
                out.push(c);
        return out;
    };
    // ("-", "." and the digits all lie at or below "9".)
    if (const ShortLetters dx = lowest_x <= U'9' ? digits(x.view()) : ShortLetters{};
        dx.size > 0 && dx.view() == digits(y.view()).view())
        return true;
    // Alike in sound or in letters. A misheard word respelt most often sounds the same: its
    // sounds, a pass over the letters, are then equal, and the letters' distance is not needed.
    const ShortLetters sx = sound_of(x);
    const ShortLetters sy = sound_of(y);
    return (sx.size > 0 && sy.size > 0 && near(sx.view(), sy.view(), kRespeltSoundShare)) ||
           near(x.view(), y.view(), kRespeltLettersShare);
}

// Whether tokens f..fi-1 of the first pass (weighing `lost`) are respelt in place by tokens
// r..ri-1 of the refined text (weighing `wrote`): a glossary term, or a run of about the same
// weight that resembles them. (A unit's symbol reads as its name does after a number.)
bool respelt(TokenRun first_pass, std::size_t f, std::size_t fi, std::uint64_t lost,
             TokenRun refined, std::size_t r, std::size_t ri, std::uint64_t wrote) {
    if (lost == 0 || ri == r)
        return false;
    if (std::any_of(refined.tokens + r, refined.tokens + ri,
                    [](const CueToken& t) { return t.term; }))
        return true;
    return static_cast<double>(wrote) <= kRespeltWeightFactor * static_cast<double>(lost) &&
           static_cast<double>(lost) <= kRespeltWeightFactor * static_cast<double>(wrote) &&
           !latin_letters_short_of_syllables(first_pass, f, fi, refined, r, ri) &&
           resembles(first_pass, f, fi, refined, r, ri);
}

// Whether tokens r..ri-1 of the refined text hold a negation: "not" (a contraction reads as
// one: "cannot" is "can not", "isn't" "is not"), "never", 不 or 没 (沒). Written where nothing
// was said, one short word turns what was said into its opposite ("we can ship" as "We
// cannot ship", "这是" as "这不是"), however little it weighs against the slack a cue is given.
bool adds_negation(TokenRun refined, std::size_t r, std::size_t ri) {
    for (std::size_t i = r; i < ri; ++i) {
        if (refined[i].filler)
            continue;
        const std::u32string_view letters = refined.letters(i);
        if (letters == U"not" || letters == U"never")
            return true;
        for (const char32_t c : letters) {
            if (c == U'不' || c == U'没' || c == U'沒')
                return true;
        }
    }
    return false;
}

// Whether tokens f..fi-1 of the first pass may say a negation in any spelling the recogniser
// writes ("cant", "nobody", "neither", 没有): taken widely, since a negation found here only
// lets the refined text say one.
bool may_say_negation(TokenRun first_pass, std::size_t f, std::size_t fi) {
    for (std::size_t i = f; i < fi; ++i) {
        const std::u32string_view letters = first_pass.letters(i);
        if (letters.starts_with(U"no") || letters.starts_with(U"ne") || letters.ends_with(U"nt"))
            return true;
        for (const char32_t c : letters) {
            if (c == U'不' || c == U'没' || c == U'沒' || c == U'未' || c == U'无' || c == U'無' ||
                c == U'非' || c == U'别' || c == U'別')
                return true;
        }
    }
    return false;
}

// Whether tokens r..ri-1 of the refined text, written in place of f..fi-1 of the first pass,
// say as many numbers as these do but not the same ones ("9:15" for "half past nine", "3°C"
// for "minus three degrees"): a value the speaker did not say, however alike it looks.
bool says_another_value(TokenRun first_pass, std::size_t f, std::size_t fi, TokenRun refined,
                        std::size_t r, std::size_t ri) {
    const auto is_number = [](TokenRun run, std::size_t i) {
        const std::u32string_view l = run.letters(i);
        return !run[i].filler && !l.empty() && l.front() == U'#';
    };
    const auto numbers = [&](TokenRun run, std::size_t from, std::size_t to) {
        std::size_t n = 0;
        for (std::size_t i = from; i < to; ++i)
            n += is_number(run, i) ? 1 : 0;
        return n;
    };
    const std::size_t said = numbers(first_pass, f, fi);
    if (said == 0 || said != numbers(refined, r, ri))
        return false;
    // A number's value, a share where "%" follows it ("three quarters" is "75%").
    const auto value = [](TokenRun run, std::size_t i, std::size_t to) {
        const std::u32string_view l = run.letters(i);
        std::string digits;
        for (const char32_t c : l.substr(1))
            digits.push_back(static_cast<char>(c));
        const double v = std::strtod(digits.c_str(), nullptr);
        return i + 1 < to && run.letters(i + 1) == U"%" ? v / 100 : v;
    };
    std::size_t a = f;
    std::size_t b = r;
    for (std::size_t k = 0; k < said; ++k, ++a, ++b) {
        while (!is_number(first_pass, a))
            ++a;
        while (!is_number(refined, b))
            ++b;
        if (first_pass[a].key == refined[b].key)
            continue;
        const double x = value(first_pass, a, fi);
        const double y = value(refined, b, ri);
        if (std::abs(x - y) > 1e-9 * std::max(std::abs(x), std::abs(y)))
            return true;
    }
    return false;
}

// The last `k` keys of `run` are `keys` (the first `k` when `at_end` is false).
bool restates(TokenRun refined, std::size_t from, std::size_t to, TokenRun neighbour,
              bool neighbour_before) {
    const std::size_t k = to - from;
    if (k == 0 || neighbour.size < k)
        return false;
    const std::size_t n0 = neighbour_before ? neighbour.size - k : 0;
    for (std::size_t i = 0; i < k; ++i) {
        if (refined[from + i].key != neighbour[n0 + i].key)
            return false;
    }
    return true;
}

// A phrase said again as one begins again ("they were going to they were going to", "the the")
// is read with its later saying a hesitation, the text being taken to say the first; but an
// alignment walked back from its end pairs a text that says the phrase once with the later one,
// and the first then counts as lost. Where the later saying is paired and the first not at all,
// its pairs go to the first (`both`: are given to both, either way round, so that the words of
// both go with the one text that says them).
// `pairs` (index in `heard`, index in the text) in order; `cue_of(r)` names the cue of text
// token r, and a saying paired across two cues is left as it is.
template <typename CueOf>
void pair_first_saying(TokenRun heard, std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
                       bool both, const CueOf& cue_of) {
    // As long as the longest restart the reading marks.
    constexpr std::size_t kLongestSaying = 6;
    for (std::size_t i = 0; i + 1 < heard.size; ++i) {
        for (std::size_t n = 1; n <= kLongestSaying && i + 2 * n <= heard.size; ++n) {
            std::size_t m = 0;
            while (m < n && heard[i + n + m].filler && heard[i + n + m].key == heard[i + m].key)
                ++m;
            if (m < n)
                continue;
            const auto at = static_cast<std::size_t>(
                std::lower_bound(pairs.begin(), pairs.end(), i,
                                 [](const auto& pair, std::size_t f) { return pair.first < f; }) -
                pairs.begin());
            std::size_t mid = at;  // the later saying's pairs: mid..end-1
            while (mid < pairs.size() && pairs[mid].first < i + n)
                ++mid;
            std::size_t end = mid;
            while (end < pairs.size() && pairs[end].first < i + 2 * n)
                ++end;
            std::size_t from = 0;  // the pairs of one saying, given to the other
            std::size_t count = 0;
            if (mid == at && end > mid) {
                from = mid;
                count = end - mid;
            } else if (both && end == mid && mid > at) {
                from = at;
                count = mid - at;
            }
            if (count == 0 || cue_of(pairs[from].second) != cue_of(pairs[from + count - 1].second))
                break;
            // Later to first: the tokens n before; first to later (kept where they are): n after.
            const bool to_first = from == mid;
            if (both) {
                std::array<std::pair<std::uint32_t, std::uint32_t>, kLongestSaying> saying{};
                const auto first = pairs.begin() + static_cast<long>(from);
                std::copy(first, first + static_cast<long>(count), saying.begin());
                pairs.insert(to_first ? first : first + static_cast<long>(count), saying.begin(),
                             saying.begin() + static_cast<long>(count));
                if (!to_first)
                    from += count;
            }
            for (std::size_t k = from; k < from + count; ++k) {
                pairs[k].first =
                    static_cast<std::uint32_t>(to_first ? pairs[k].first - n : pairs[k].first + n);
            }
            i += 2 * n - 1;
            break;
        }
    }
}

// A threshold as the fraction whose nearest double it is.
struct Fraction {
    std::uint64_t num;
    std::uint64_t den;
    constexpr double value() const { return static_cast<double>(num) / static_cast<double>(den); }
};
constexpr Fraction kKeptShare{7, 10};
constexpr Fraction kAddedShare{4, 10};
constexpr Fraction kAnchoredShare{1, 4};
static_assert(kKeptShare.value() == kCueKeptThreshold &&
              kAddedShare.value() == kCueAddedThreshold &&
              kAnchoredShare.value() == kCueAnchoredThreshold);
// Weights below this are weighed against a threshold in whole numbers, with no division to wait
// for, and the answer is the one the share in doubles gives: a fraction of two of them is the
// threshold's own or lies at least 1 / (den * whole) from it, far more than the threshold's
// double and the share's rounding stray from theirs. (No text weighs anywhere near it.)
constexpr std::uint64_t kExactWeights = std::uint64_t{1} << 40;

// part / whole >= t, as the share in doubles tells it; a whole not empty.
bool reaches(std::uint64_t part, std::uint64_t whole, Fraction t) {
    if (whole >= kExactWeights || part >= kExactWeights) [[unlikely]]
        return static_cast<double>(part) / static_cast<double>(whole) >= t.value();
    return part * t.den >= t.num * whole;
}
// part / whole > t, the same way.
bool exceeds(std::uint64_t part, std::uint64_t whole, Fraction t) {
    if (whole >= kExactWeights || part >= kExactWeights) [[unlikely]]
        return static_cast<double>(part) / static_cast<double>(whole) > t.value();
    return part * t.den > t.num * whole;
}

// What one cue's text keeps of its words, in weights.
struct Weighed {
    std::uint64_t first_pass = 0;  // hesitations aside
    std::uint64_t refined = 0;
    std::uint64_t kept = 0;
    std::uint64_t anchored = 0;
    std::uint64_t added = 0;
    std::uint32_t first_pass_tokens = 0;  // hesitations aside
    std::uint64_t dropped = 0;  // of first_pass - kept, runs with nothing written against them
    bool restated = false;  // starts with the words before it, or ends with those after
    bool changed_value = false;  // a number written in place of one of another value
    bool added_negation = false;  // a negation written where none was said

    // The same with the dropped runs put back where they were said.
    Weighed with_dropped_put_back() const {
        Weighed w = *this;
        w.kept += dropped;
        w.anchored += dropped;
        w.dropped = 0;
        return w;
    }

    CueFidelity fidelity() const {
        CueFidelity f;
        f.kept = share(kept, first_pass, 1.0);
        f.added = share(added, refined, 0.0);
        f.anchored = share(anchored, first_pass, 1.0);
        f.holds = holds();
        return f;
    }

    // Whether the cue holds, as fidelity() tells it: each share worked out only where the
    // flags and the slack leave it to tell, and weighed against its threshold as a fraction.
    bool holds() const {
        const bool blank = refined == 0 && first_pass > 0;
        return !blank && !restated && !changed_value && !added_negation &&
               (first_pass - kept <= kSlackWeight || first_pass == 0 ||
                reaches(kept, first_pass, kKeptShare)) &&
               (added <= kSlackWeight || refined == 0 || !exceeds(added, refined, kAddedShare)) &&
               (first_pass_tokens <= kShortCueTokens || first_pass == 0 ||
                reaches(anchored, first_pass, kAnchoredShare));
    }

  private:
    static double share(std::uint64_t part, std::uint64_t whole, double empty) {
        return whole == 0 ? empty : static_cast<double>(part) / static_cast<double>(whole);
    }
};

// The tokens a cue's text and its words share as they stand at their start and end, when they
// are left out of the runs weighed: each pairs with its like, whatever lies between.
struct SharedEnds {
    bool head = false;             // there are some at the start
    bool tail = false;             // and at the end
    std::uint64_t weight = 0;      // what they weigh, the same on either side
    std::uint64_t first_pass = 0;  // of it, the first pass's hesitations aside
    std::uint32_t first_pass_tokens = 0;
};

// No first pass around the words.
struct NoNeighbours {
    TokenRun before() const { return {}; }
    TokenRun after() const { return {}; }
};

// The cue's tokens against its words' tokens; `around.before()` and `around.after()` give the
// first pass's tokens around the words (empty where there are none). They are asked for only
// when the cue's text runs past its words' first or last token, which few cues do. With `ends`,
// `refined` and `first_pass` are what lies between the tokens both share at their ends (the
// alignment of the whole pairing those, and these as they pair alone).
template <typename Around>
Weighed weigh(TokenRun refined, TokenRun first_pass, const Around& around, AlignScratch& scratch,
              std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
              const SharedEnds& ends = {}) {
    Weighed w;
    w.refined = weight_of(refined, 0, refined.size, false) + ends.weight;
    w.first_pass = ends.first_pass;
    w.first_pass_tokens = ends.first_pass_tokens;
    w.kept = ends.first_pass;
    w.anchored = ends.first_pass;
    bool hesitant = false;
    for (std::size_t i = 0; i < first_pass.size; ++i) {
        if (!first_pass[i].filler) {
            w.first_pass += first_pass[i].weight;
            ++w.first_pass_tokens;
        } else {
            hesitant = true;
        }
    }
    pairs.clear();
    // Most edited cues read as the very tokens of their words ("25%" as "twenty five percent"):
    // each pairs with its like, and nothing is lost, written or restated (a phrase said again
    // is paired on both sayings, so none of its pairs move). The pairs are left unwritten:
    // only a weighing that drops words has them read, to put those back.
    if (refined.size == first_pass.size &&
        std::equal(refined.tokens, refined.tokens + refined.size, first_pass.tokens,
                   [](const CueToken& x, const CueToken& y) { return x.key == y.key; })) {
        w.kept = w.first_pass;
        w.anchored = w.first_pass;
        return w;
    }
    align_into(first_pass, refined, 0, 0, pairs, scratch);
    // A phrase said again is marked a hesitation: with none, there is no later saying; and
    // where none is paired, no later saying has pairs to give to the first.
    if (hesitant && std::any_of(pairs.begin(), pairs.end(),
                                [&](const auto& pair) { return first_pass[pair.first].filler; }))
        pair_first_saying(first_pass, pairs, false, [](std::size_t) { return 0; });
    pairs.emplace_back(static_cast<std::uint32_t>(first_pass.size),
                       static_cast<std::uint32_t>(refined.size));
    std::size_t f = 0;
    std::size_t r = 0;
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        const auto [fi, ri] = pairs[p];
        // What lies between this pair and the last is judged: where the pair follows the last
        // on both sides, nothing was lost, written or restated.
        if (fi > f || ri > r) {
            const std::uint64_t lost = weight_of(first_pass, f, fi, true);
            const std::uint64_t wrote = weight_of(refined, r, ri, false);
            if (fi > f && ri > r && same_letters(first_pass, f, fi, refined, r, ri)) {
                // "open ai" written "OpenAI".
                w.kept += lost;
                w.anchored += lost;
            } else if (says_another_value(first_pass, f, fi, refined, r, ri)) {
                w.changed_value = true;
                w.added += wrote;
            } else if (ri - r > fi - f && adds_negation(refined, r, ri) &&
                       !may_say_negation(first_pass, f, fi)) {
                // "approved" written "didn't approve": the opposite of what was said.
                w.added_negation = true;
                w.added += wrote;
            } else if (respelt(first_pass, f, fi, lost, refined, r, ri, wrote)) {
                w.kept += lost;
            } else {
                w.added += wrote;
                if (ri == r)
                    w.dropped += lost;  // nothing written in its place: it may be put back there
            }
            // Words restated from either side: text of the cue's neighbours with nothing of its
            // own against it, while its own words at the other end go missing or more than one.
            // (Shared tokens at an end pair first there: the text runs past neither end.)
            if (!ends.head && p == 0 && fi == 0 && ri > 0 &&
                restates(refined, 0, ri, around.before(), true)) {
                const bool own_end_missing = !ends.tail && pairs.size() >= 2 &&
                                             pairs[pairs.size() - 2].first + 1 < first_pass.size;
                w.restated = w.restated || ri >= 2 || own_end_missing;
            }
            if (!ends.tail && p + 1 == pairs.size() && f == first_pass.size && ri > r &&
                restates(refined, r, ri, around.after(), false)) {
                const bool own_start_missing =
                    !ends.head && pairs.size() >= 2 && pairs.front().first > 0;
                w.restated = w.restated || ri - r >= 2 || own_start_missing;
            }
        }
        if (p + 1 < pairs.size() && !first_pass[fi].filler) {
            w.kept += first_pass[fi].weight;
            w.anchored += first_pass[fi].weight;
        }
        f = fi + 1;
        r = ri + 1;
    }
    return w;
}

// A copy of `t` kept at the end of `store`, with `at` its offset in the text it stands in and
// `filler` whether it is a hesitation; its letters are the caller's to set. Made where it is
// kept, field by field: one made first and copied whole would be read back in wider pieces
// than it was written in, and wait for the writes to land.
CueToken& keep_token(TokenStore& store, const CueToken& t, std::uint32_t at, bool filler) {
    CueToken& kept = store.emplace_back();
    kept.key = t.key;
    kept.weight = t.weight;
    kept.source = at;
    kept.filler = filler;
    kept.term = t.term;
    return kept;
}

// Appends the token of a plain word of ASCII letters (`t`, its letters not kept) with its letters,
// lower-cased, `at` its offset in the text it stands in and `filler` whether it is a hesitation:
// as reading that text makes it, but for the marks of a run.
void append_plain_word(CueTokens& out, const CueToken& t, bool filler, std::string_view word,
                       std::uint32_t at) {
    const auto from = static_cast<std::uint32_t>(out.letters.size());
    char32_t* const letters = out.letters.room_for(word.size());
    for (std::size_t i = 0; i < word.size(); ++i)
        letters[i] = static_cast<unsigned char>(word[i]) | 0x20U;
    out.letters.added(word.size());
    CueToken& kept = keep_token(out.tokens, t, at, filler);
    kept.letters_from = from;
    kept.letters_to = static_cast<std::uint32_t>(out.letters.size());
}

// The rooms a fold reads its words into, kept from one fold to the next on a thread: a run
// holds many short answers, and a hold makes one fold.
struct FoldRooms {
    CueTokens own;
    CueTokens before;
    CueTokens after;
    std::string text;
};

FoldRooms& fold_rooms() {
    thread_local FoldRooms rooms;
    return rooms;
}

// The words' tokens, read once per hold from the words' text joined by blanks (so a number
// said over several words is one token), each token belonging to the word it starts in.
class FoldedWords {
  public:
    // Words first..end-1. A lazy fold reads the tokens of only the runs asked for (the text
    // path asks for those of cues whose letters changed); a whole one reads them all at once.
    FoldedWords(const std::vector<SubtitleWord>& words, std::uint64_t first, std::uint64_t end,
                const TokenVocabulary& vocabulary, bool lazy = false)
        : words_(words), first_(first), end_(end), vocabulary_(vocabulary), lazy_(lazy) {
        swap_rooms();
        if (lazy)
            return;
        std::vector<std::uint32_t> word_at;
        tokenize(first, end, tokens_, &word_at);
        starts_.assign(end - first + 1, 0);
        std::size_t t = 0;
        for (std::size_t k = 0; k < word_at.size(); ++k) {
            starts_[k] = t;
            const std::uint32_t next =
                k + 1 < word_at.size() ? word_at[k + 1] : std::numeric_limits<std::uint32_t>::max();
            while (t < tokens_.tokens.size() && tokens_.tokens[t].source < next)
                ++t;
        }
        starts_.back() = tokens_.tokens.size();
    }
    ~FoldedWords() { swap_rooms(); }
    FoldedWords(const FoldedWords&) = delete;
    FoldedWords& operator=(const FoldedWords&) = delete;


    // The tokens of words a..b.
    TokenRun of(std::uint64_t a, std::uint64_t b) {
        if (lazy_)
            return fresh(a, b + 1, own_, 0, std::numeric_limits<std::size_t>::max());
        return all().sub(starts_[a - first_], starts_[b - first_ + 1]);
    }
    // Up to `n` tokens before word a, and after word b.
    TokenRun before(std::uint64_t a, std::size_t n) {
        if (lazy_) {
            const std::uint64_t from = a - std::min<std::uint64_t>(a - first_, n);
            TokenRun run = fresh(from, a, before_, 0, std::numeric_limits<std::size_t>::max());
            return run.sub(run.size - std::min(run.size, n), run.size);
        }
        const std::size_t to = starts_[a - first_];
        return all().sub(to - std::min(to, n), to);
    }
    TokenRun after(std::uint64_t b, std::size_t n) {
        if (lazy_)
            return fresh(b + 1, std::min<std::uint64_t>(end_, b + 1 + n), after_, 0, n);
        const std::size_t from = starts_[b - first_ + 1];
        return all().sub(from, std::min(tokens_.tokens.size(), from + n));
    }
    TokenRun all() const { return run_of(tokens_); }
    // The first token of word k, or of the words after it (a whole fold; k may be `end`).
    std::size_t token_of(std::uint64_t k) const { return starts_[k - first_]; }
    bool lazy() const { return lazy_; }
    // A lazy fold's tokens of words from..to-1, read as their own text (so the tokens of the
    // words around them mark none of them as a hesitation).
    // `sign_waits` as TokenVocabulary::tokenize sets it. `written`: what a text wrote in their
    // place, when that is read.
    CueTokens& own_tokens(std::uint64_t from, std::uint64_t to, bool* sign_waits = nullptr,
                          const CueTokens* written = nullptr) {
        own_plain_ = tokenize(from, to, own_, nullptr, sign_waits, written);
        return own_;
    }
    // A lazy fold's tokens of the words last read for `of` or `own_tokens`.
    const CueTokens& last_read() const { return own_; }
    // Words a..b's tokens made the last read, when the last words read were plain words with
    // plain words before them (`head`: words a.., their tokens in order, as plain_token gives
    // them) and after them (`tail`: words ..b, from the last): a run of plain words reads as
    // its words' tokens marked as a run. False, with nothing changed, for any other last read.
    bool read_as_plain_run(std::uint64_t a, std::uint64_t b, const TokenStore& head,
                           const TokenStore& tail, CueTokens& room) {
        if (!own_plain_ || head.size() + own_.tokens.size() + tail.size() != b - a + 1)
            return false;
        room.clear();
        std::uint32_t at = 0;
        std::uint64_t k = a;
        const auto put = [&](const CueToken& t) {
            const std::string& word = words_[k++].word;
            append_plain_word(room, t, t.filler, word, at);
            at += static_cast<std::uint32_t>(word.size() + 1);
        };
        for (const CueToken& t : head)
            put(t);
        for (const CueToken& t : own_.tokens)  // one a word
            put(t);
        for (std::size_t i = tail.size(); i > 0; --i)
            put(tail[i - 1]);
        vocabulary_.mark_run(room, 0);
        std::swap(own_, room);
        return true;
    }
    // The word a token belongs to (a whole fold).
    std::uint64_t word_of(std::size_t token) const {
        const auto at = std::upper_bound(starts_.begin(), starts_.end() - 1, token);
        return first_ + static_cast<std::uint64_t>(at - starts_.begin()) - 1;
    }
    // The last word a token's text reaches (a whole fold): a number said over several words
    // ("twenty nineteen") is one token, of the word it starts in, and the words after it
    // that have no token of their own are part of it.
    std::uint64_t last_word_of(std::size_t token) const {
        std::uint64_t k = word_of(token);
        if (token + 1 < starts_[k - first_ + 1])
            return k;
        while (k + 1 < end_ && starts_[k + 1 - first_] == starts_[k + 2 - first_])
            ++k;
        return k;
    }

  private:
    // Words a..b-1 as one text, each word's byte offset in it into `word_at` when it is given
    // (a lazy fold keeps none: what reads its tokens works them out). True when they were read
    // as plain words.
    // `written` as for own_tokens.
    bool tokenize(std::uint64_t a, std::uint64_t b, CueTokens& out,
                  std::vector<std::uint32_t>* word_at, bool* sign_waits = nullptr,
                  const CueTokens* written = nullptr) const {
        // A lazy fold reads a few words at a time, most of them plain: those are read as
        // their text would be, with no text made for them. Words a text writes a number for
        // most often spell it, and a number word is never a plain word: those are read the
        // full way at once (as plain words they would read the same, so this only saves a try
        // that would fail).
        if (lazy_ && !says_number(written) && plain_words(a, b, out)) {
            if (sign_waits != nullptr)
                *sign_waits = false;  // no sign among them
            return true;
        }
        // Sized once, then copied into, with nothing written first that is written over.
        const SubtitleWord* const words = words_.data();
        std::size_t size = 0;
        for (std::uint64_t k = a; k < b; ++k)
            size += words[k].word.size() + 1;
        if (word_at != nullptr)
            word_at->resize(b > a ? b - a : 0);
        text_.resize_and_overwrite(size, [&](char* text, std::size_t) {
            std::size_t at = 0;
            for (std::uint64_t k = a; k < b; ++k) {
                const std::string& word = words[k].word;
                if (word_at != nullptr)
                    (*word_at)[k - a] = static_cast<std::uint32_t>(at);
                std::memcpy(text + at, word.data(), word.size());
                at += word.size();
                text[at++] = ' ';
            }
            return size;
        });
        out.clear();
        vocabulary_.tokenize(text_, out, sign_waits);
        return false;
    }

    // Whether `written` (when given) holds a number.
    static bool says_number(const CueTokens* written) {
        if (written == nullptr)
            return false;
        for (const CueToken& t : written->tokens) {
            if (t.letters_to > t.letters_from && written->letters[t.letters_from] == U'#')
                return true;
        }
        return false;
    }

    // The tokens of words a..b-1 when every one is a plain word; false (what was read left
    // in `out`) at the first that is not.
    bool plain_words(std::uint64_t a, std::uint64_t b, CueTokens& out) const {
        out.clear();
        std::uint32_t at = 0;
        for (std::uint64_t k = a; k < b; ++k) {
            const std::string& word = words_[k].word;
            if (!vocabulary_.append_plain_token(word, at, out))
                return false;
            at += static_cast<std::uint32_t>(word.size() + 1);
        }
        vocabulary_.mark_run(out, 0);
        return true;
    }

    TokenRun fresh(std::uint64_t a, std::uint64_t b, CueTokens& out, std::size_t from,
                   std::size_t most) {
        const bool plain = tokenize(a, b, out, nullptr);
        if (&out == &own_)
            own_plain_ = plain;
        const TokenRun run = run_of(out);
        return run.sub(std::min(from, run.size), std::min(run.size, most));
    }

    // The thread's rooms taken for this fold, and given back when it is done.
    void swap_rooms() {
        FoldRooms& rooms = fold_rooms();
        std::swap(own_, rooms.own);
        std::swap(before_, rooms.before);
        std::swap(after_, rooms.after);
        std::swap(text_, rooms.text);
    }

    const std::vector<SubtitleWord>& words_;
    std::uint64_t first_;
    std::uint64_t end_;
    const TokenVocabulary& vocabulary_;
    bool lazy_;
    CueTokens tokens_;
    std::vector<std::size_t> starts_;  // each word's first token, and the end
    CueTokens own_;
    CueTokens before_;
    CueTokens after_;
    mutable std::string text_;
    bool own_plain_ = false;  // the words last read for `of` or `own_tokens` were all plain
};

// Buffers one hold reuses for every cue it tests.
struct FidelityScratch {
    CueTokens refined;
    AlignScratch align;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    TokenStore head;  // the shared words' tokens at the start, in order
    TokenStore tail;  // and at the end, from the last
    CueTokens whole;  // room for the tokens of a whole text made from its pieces
    std::vector<std::uint32_t> offsets;  // words' offsets in the text their tokens come from
};

// One set of them a thread, kept from one hold to the next: a run holds many short answers,
// and their buffers need not be made and freed again for each. (A hold calls out to nothing
// that could start another on its thread while it runs.)
FidelityScratch& fidelity_scratch() {
    thread_local FidelityScratch scratch;
    return scratch;
}

// Marks `y` (after `x`) as the reading of one text marks it: a word said twice, or a pair of
// hesitation words.
void mark_hesitations(CueToken& x, CueToken& y) {
    if (x.key == y.key)
        y.filler = true;
    if ((x.key == kYouKey && y.key == kKnowKey) || (x.key == kIKey && y.key == kMeanKey)) {
        x.filler = true;
        y.filler = true;
    }
}

// The first-pass cue of words a..b, or nothing when they hold no text.
std::optional<SubtitleSegment> first_pass_cue(const std::vector<SubtitleWord>& words,
                                              std::uint64_t a, std::uint64_t b) {
    std::vector<services::whisper::WhisperWord> run;
    run.reserve(b - a + 1);
    for (std::uint64_t k = a; k <= b; ++k)
        run.push_back({words[k].start, words[k].end, words[k].word});
    std::string text = segmentation::compose_segment_text(std::span(run));
    if (text.empty())
        return std::nullopt;
    return SubtitleSegment{words[a].start, words[b].end, std::move(text)};
}

// The text without the words it restates at its start (`restated`, normalised), or nothing
// when it does not start with them.
std::optional<std::string> without_leading(std::string_view text, std::u32string_view restated) {
    std::size_t matched = 0;
    std::size_t offset = 0;
    bool same = true;
    while (offset < text.size() && matched < restated.size() && same) {
        // An ASCII byte is one character, its compared letter (if any) told by the table.
        if (const auto byte = static_cast<unsigned char>(text[offset]); byte < 0x80) {
            ++offset;
            if (const char32_t l = kAsciiLetters[byte]; l != 0)
                same = restated[matched++] == l;
            continue;
        }
        const auto c = decode_char_at(text, offset);
        offset += c.length;
        if (!is_compared(c.value))
            continue;
        auto compare = [&](char32_t l) {
            if (matched >= restated.size() || restated[matched] != l)
                same = false;
            ++matched;
        };
        emit_lower(c.value, compare);
    }
    if (!same || matched < restated.size())
        return std::nullopt;
    // The punctuation and space that followed the restated words go with them.
    while (offset < text.size()) {
        if (const auto byte = static_cast<unsigned char>(text[offset]); byte < 0x80) {
            if (kAsciiLetters[byte] != 0)
                break;
            ++offset;
            continue;
        }
        const auto c = decode_char_at(text, offset);
        if (is_compared(c.value))
            break;
        offset += c.length;
    }
    return std::string(text.substr(offset));
}

// A repair of a broken answer (a closing quote missing) can leave the JSON that followed
// inside a text: keys of the cue shapes and object braces are never speech. Asked only of a
// text with a quote.
[[gnu::noinline]] bool holds_json_mark(std::string_view text) {
    for (const std::string_view mark : {"{\"", "\"}", "\"word_start\"", "\"word_end\"", "\"text\"",
                                        "\"start\"", "\"end\"", "\"speaker\""}) {
        if (text.find(mark) != std::string_view::npos)
            return true;
    }
    return false;
}

// Every mark holds a quote, and most texts have none: that is looked for where the text is
// judged, and the marks only in a text that has one.
[[gnu::always_inline]] inline bool holds_json_syntax(std::string_view text) {
    return std::memchr(text.data(), '"', text.size()) != nullptr && holds_json_mark(text);
}

// Tokens of the first pass on either side of a cue that a restated neighbour is looked for in.
constexpr std::size_t kNeighbourTokens = 8;

// The first pass around words a..b, read when asked for.
struct Neighbours {
    FoldedWords& folded;
    std::uint64_t a = 0;
    std::uint64_t b = 0;

    TokenRun before() const { return folded.before(a, kNeighbourTokens); }
    TokenRun after() const { return folded.after(b, kNeighbourTokens); }
};

// Whether a failing cue wrote other words in place of its own: most of its words neither
// paired nor respelt and most of its text unlike them (another language held up by names and
// numbers), or the whole respelt with next to nothing paired (another script). A cue cut
// short adds and respells nothing, a restated neighbour is told apart, and a misread number
// or term leaves most words paired.
bool replaced_by_unlike_words(const Weighed& w) {
    const CueFidelity f = w.fidelity();
    if (w.restated)
        return false;
    return (f.kept < kCueKeptThreshold && f.added > kCueAddedThreshold) ||
           (f.kept >= kCueKeptThreshold && f.anchored < kCueAnchoredThreshold);
}

// The cues of one answer, judged first and written once the whole answer is known: an answer
// in another language throughout holds none of its cues.
class Writer {
  public:
    Writer(const std::vector<SubtitleWord>& words, FoldedWords& folded,
           const TokenVocabulary& vocabulary, HeldCues& out)
        : words_(words), folded_(folded), vocabulary_(vocabulary), out_(out) {
        // The room for the cues is kept from one hold to the next on the thread, as its
        // scratch is: taken here (emptied of what a hold cut short left) and given back.
        pending_.swap(pending_room());
        pending_.clear();
    }
    ~Writer() { pending_.swap(pending_room()); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Room for `cues` cues and the fills between them.
    void reserve(std::size_t cues) { pending_.reserve(2 * cues + 1); }

    void fill(std::uint64_t a, std::uint64_t b) {
        if (a <= b)
            pending_.push_back({a, b, nullptr, 0.0, 0.0, false});
    }

    // A cue holding words a..b with the model's text and times, or their first pass. The
    // text is taken from where it lies when the answer is written (`finish`): it must stay
    // there till then, and may be rewritten in place.
    void cue(std::uint64_t a, std::uint64_t b, std::string& text, double start, double end,
             bool look_at_neighbours) {
        cue(a, b, text, start, end, look_at_neighbours, a, b);
    }
    // The same, judged against words judged_a..judged_b (around a..b): what it claims besides
    // the words it is written for.
    void cue(std::uint64_t a, std::uint64_t b, std::string& text, double start, double end,
             bool look_at_neighbours, std::uint64_t judged_a, std::uint64_t judged_b) {
        Pending& p = pending_.emplace_back(a, b, &text, start, end, true);
        // Most refined texts change only punctuation, spacing and casing: the same letters
        // hold their words, and need no reading into tokens.
        if (const std::size_t own = letters_as_words(text, words_, judged_a, judged_b, p.ascii);
            own > 0) {
            p.holds = true;
            answer_.anchored += own;
            answer_.first_pass += own;
            answer_.tokens += judged_b - judged_a + 1;
        } else if (!holds_json_syntax(text)) {
            std::optional<bool> holds;
            Weighed w = weighed(judged_a, judged_b, text, look_at_neighbours, holds);
            // Text path: a line holds every word its span claims. Words it dropped go back
            // where they were said, when the rest holds with them; else the line fails.
            if (!folded_.lazy() || w.dropped == 0)
                p.holds = holds ? *holds : w.holds();
            if (folded_.lazy() && w.dropped > 0) {
                p.holds = false;
                if (w.with_dropped_put_back().holds()) {
                    if (auto put_back = with_dropped_put_back(b, text)) {
                        text = std::move(put_back->text);
                        p.put_back = put_back->words;
                        p.ascii = false;
                        p.holds = true;
                        w = w.with_dropped_put_back();
                    }
                }
            }
            answer_.anchored += w.anchored;
            answer_.first_pass += w.first_pass;
            answer_.tokens += w.first_pass_tokens;
            p.replaced = !p.holds && replaced_by_unlike_words(w);
        }
    }

    void finish() {
        const bool foreign = answer_.tokens > kShortCueTokens &&
                             static_cast<double>(answer_.anchored) <
                                 kAnswerAnchoredThreshold * static_cast<double>(answer_.first_pass);
        answer_ = {};
        for (Pending& p : pending_) {
            const std::uint64_t n = p.b - p.a + 1;
            if (!p.from_model) {
                out_.filled_words += n;
                add_first_pass(p.a, p.b);
                continue;
            }
            out_.claimed_words += n;
            if (p.holds && !foreign) {
                out_.put_back_words += p.put_back;
                if (p.put_back > 0)
                    out_.incomplete_cue_words += n;
                push(p.a, p.b, p.start, p.end, std::move(*p.text), p.ascii);
                continue;
            }
            out_.restored_words += n;
            // In an answer in another language, a cue its names and numbers held is one too.
            if (p.replaced || (foreign && p.holds))
                out_.replaced_words += n;
            add_first_pass(p.a, p.b);
        }
        pending_.clear();
    }

  private:
    // What the last reading read: the text's bytes from..to-1, written for words k..end-1
    // (the rest are the shared words at either end).
    struct Middle {
        std::size_t from = 0;
        std::size_t to = 0;
        std::uint64_t k = 0;
        std::uint64_t end = 0;
    };

    // `holds` is set where whether the cue holds was told on the way.
    // Kept out of the cue's own code: two cues in three never come here, and the code of a cue
    // written as heard then stays a few lines the cache keeps.
    [[gnu::noinline]] Weighed weighed(std::uint64_t a, std::uint64_t b, std::string_view text,
                                      bool look_at_neighbours, std::optional<bool>& holds) {
        if (folded_.lazy()) {
            // Words dropped or rewritten where a shared word is said again are told by the
            // reading of the whole (a phrase begun again across the shared words is a restart,
            // not a loss: "their going to their going to" as "they're going to").
            bool restarted = false;
            if (const auto w =
                    weighed_within_shared_ends(a, b, text, look_at_neighbours, restarted)) {
                if (!restarted) {
                    if (w->dropped == 0) {
                        holds = w->holds();
                        if (*holds)
                            return *w;
                    }
                    if (!said_twice_across_ends())
                        return *w;
                }
                holds.reset();
                // The reading of the whole, made from what was read where it is plain words.
                const Middle m = middle_;
                middle_ = {0, text.size(), a, b + 1};
                if (!refined_as_plain_run(text, m))
                    read_whole(text);
                const TokenRun own =
                    folded_.read_as_plain_run(a, b, scratch_.head, scratch_.tail, scratch_.whole)
                        ? run_of(folded_.last_read())
                        : folded_.of(a, b);
                return weigh_whole(a, b, own, look_at_neighbours);
            }
        }
        middle_ = {0, text.size(), a, b + 1};
        read_whole(text);
        return weigh_whole(a, b, folded_.of(a, b), look_at_neighbours);
    }

    void read_whole(std::string_view text) {
        scratch_.refined.clear();
        vocabulary_.tokenize(text, scratch_.refined);
    }

    // The whole text's tokens, when the last reading (`m`, of the text between its shared
    // words) read nothing but blanks and punctuation between them: then the text is plain words
    // apart (each standing alone, read as itself) and ASCII, read as its words' tokens marked
    // as a run. False, with nothing read, otherwise.
    bool refined_as_plain_run(std::string_view text, const Middle& m) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        for (std::size_t i = m.from; i < m.to; ++i) {
            if (!is_blank_after_letters(bytes[i]))
                return false;
        }
        CueTokens& whole = scratch_.whole;
        whole.clear();
        // Each shared word's token has its place in the text as its source, and whether it is a
        // hesitation as plain_token tells it (the first pass's marks across its ends are not the
        // text's): only a word that may be one is asked again.
        const auto put = [&](const CueToken& t, std::uint64_t k) {
            const std::string& word = words_[k].word;
            const bool filler =
                may_be_ascii_hesitation(word.size(), static_cast<unsigned char>(word[0]) | 0x20U) &&
                vocabulary_.plain_token(word, text.data() + t.source)->filler;
            append_plain_word(whole, t, filler, word, t.source);
        };
        for (std::size_t i = 0; i < scratch_.head.size(); ++i)
            put(scratch_.head[i], m.k - scratch_.head.size() + i);
        for (std::size_t i = scratch_.tail.size(); i > 0; --i)
            put(scratch_.tail[i - 1], m.end + scratch_.tail.size() - i);
        vocabulary_.mark_run(whole, 0);
        std::swap(scratch_.refined, whole);
        return true;
    }

    Weighed weigh_whole(std::uint64_t a, std::uint64_t b, TokenRun own, bool look_at_neighbours) {
        if (!look_at_neighbours)
            return weigh(run_of(scratch_.refined), own, NoNeighbours{}, scratch_.align,
                         scratch_.pairs);
        return weigh(run_of(scratch_.refined), own, Neighbours{folded_, a, b}, scratch_.align,
                     scratch_.pairs);
    }

    // The same, with the words the text shares with words a..b as they stand at either end
    // (plain words, written as pieces of their own with nothing read between them) left out
    // of the reading: their tokens are the same on both sides. Nothing when there are none, or
    // where reading without them could change what is read or paired: a sign that waits for
    // its number may be said after the words at the end, and a run that one side adds or
    // drops may pair with the words after it in the alignment of the whole.
    // `restarted` is set, with nothing weighed, where the text has no token between its shared
    // ends, its words have one that is no hesitation, and a shared word is said again across
    // them: weighed alone, those words would all be dropped, and the reading of the whole is
    // what tells a phrase begun again ("they were going to they were going to cancel it").
    // `text` is the whole of a cue's string: its closing NUL follows it.
    std::optional<Weighed> weighed_within_shared_ends(std::uint64_t a, std::uint64_t b,
                                                      std::string_view text,
                                                      bool look_at_neighbours, bool& restarted) {
        TokenStore& head = scratch_.head;
        TokenStore& tail = scratch_.tail;
        head.clear();
        tail.clear();
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t size = text.size();
        const SubtitleWord* const words = words_.data();
        std::size_t from = 0;  // the text after the head
        std::uint64_t k = a;   // the first word after it
        // Where the look for the next word starts: past the blank a word taken was seen to
        // have after it (or before it, at the tail), which is not looked at again.
        std::size_t seek = 0;
        for (; k <= b; ++k) {
            std::size_t at = seek;
            while (at < size && is_blank_after_letters(bytes[at]))
                ++at;
            const std::string& word = words[k].word;
            // The byte after the text is its closing NUL, which reads as a blank.
            if (at + word.size() > size || !is_blank_after_letters(bytes[at + word.size()]))
                break;
            const auto token = vocabulary_.plain_token(word, text.data() + at);
            if (!token)
                break;
            // Kept with its place in the text (a shared word has no letters).
            keep_token(head, *token, static_cast<std::uint32_t>(at), token->filler);
            from = at + word.size();
            seek = from + (from < size);
        }
        std::size_t to = size;      // the text before the tail
        std::uint64_t end = b + 1;  // the tail's first word
        seek = size;
        while (end > k) {
            std::size_t at = seek;
            while (at > from && is_blank_after_letters(bytes[at - 1]))
                --at;
            const std::string& word = words[end - 1].word;
            if (at < from + word.size())
                break;
            const std::size_t start = at - word.size();
            if (start > 0 && !is_blank_after_letters(bytes[start - 1]))
                break;
            const auto token = vocabulary_.plain_token(word, text.data() + start);
            if (!token)
                break;
            // Kept with its place in the text (a shared word has no letters).
            keep_token(tail, *token, static_cast<std::uint32_t>(start), token->filler);
            to = start;
            seek = start - (start > from);
            --end;
        }
        if (head.empty() && tail.empty())
            return std::nullopt;

        middle_ = {from, to, k, end};
        scratch_.refined.clear();
        bool sign_waits = false;
        vocabulary_.tokenize(text.substr(from, to - from), scratch_.refined, &sign_waits);
        bool own_sign_waits = false;
        CueTokens* own_read = &folded_.own_tokens(k, end, &own_sign_waits, &scratch_.refined);
        if (!tail.empty() && (sign_waits || own_sign_waits)) {
            // A sign no number came for is written after the words after it: the tail's too.
            tail.clear();
            if (head.empty())
                return std::nullopt;
            to = size;
            end = b + 1;
            middle_ = {from, to, k, end};
            scratch_.refined.clear();
            vocabulary_.tokenize(text.substr(from, to - from), scratch_.refined);
            own_read = &folded_.own_tokens(k, end);
        }
        CueTokens& own = *own_read;
        const TokenRun refined = run_of(scratch_.refined);
        const TokenRun first_pass = run_of(own);
        if (!tail.empty()) {
            // Where one side's run is the other's start, the whole's alignment goes on past
            // it: it pairs the rest with the tail when that starts alike.
            std::size_t same = 0;
            while (same < refined.size && same < first_pass.size &&
                   refined[same].key == first_pass[same].key)
                ++same;
            const std::uint64_t tail_key = tail.back().key;
            if ((same == refined.size && same < first_pass.size &&
                 first_pass[same].key == tail_key) ||
                (same == first_pass.size && same < refined.size && refined[same].key == tail_key))
                return std::nullopt;
        }

        // The first pass's hesitations as the reading of its words as one text marks them:
        // across each end, and within the ends (each mark sets what a pair of keys tells, so
        // they may be made in any order).
        if (!head.empty()) {
            if (!own.tokens.empty())
                mark_hesitations(head.back(), own.tokens[0]);
            else if (!tail.empty())
                mark_hesitations(head.back(), tail.back());
        }
        if (!tail.empty() && !own.tokens.empty())
            mark_hesitations(own.tokens[own.tokens.size() - 1], tail.back());
        // Within each end, summed as they are marked: a word is summed once the marks of the
        // pair it starts are made (summed with no branch a token: the hesitations among them
        // are taken from the whole).
        SharedEnds ends;
        std::uint64_t hesitant = 0;
        std::uint32_t hesitations = 0;
        const auto add = [&](const CueToken& t) {
            ends.weight += t.weight;
            hesitant += t.filler ? t.weight : 0;
            hesitations += t.filler ? 1 : 0;
        };
        if (!head.empty()) {
            for (std::size_t i = 1; i < head.size(); ++i) {
                mark_hesitations(head[i - 1], head[i]);
                add(head[i - 1]);
            }
            add(head.back());
        }
        // The tail is kept from its last word: its words in order go down from its top.
        if (!tail.empty()) {
            for (std::size_t i = tail.size(); i > 1; --i) {
                mark_hesitations(tail[i - 1], tail[i - 2]);
                add(tail[i - 1]);
            }
            add(tail[0]);
        }
        if (refined.size == 0 &&
            std::any_of(own.tokens.begin(), own.tokens.end(),
                        [](const CueToken& t) { return !t.filler && t.weight > 0; }) &&
            said_twice_across_ends()) {
            restarted = true;
            return Weighed{};
        }
        ends.head = !head.empty();
        ends.tail = !tail.empty();
        ends.first_pass = ends.weight - hesitant;
        ends.first_pass_tokens =
            static_cast<std::uint32_t>(head.size() + tail.size()) - hesitations;
        if (!look_at_neighbours)
            return weigh(refined, first_pass, NoNeighbours{}, scratch_.align, scratch_.pairs, ends);
        return weigh(refined, first_pass, Neighbours{folded_, a, b}, scratch_.align, scratch_.pairs,
                     ends);
    }

    // Whether a token of the shared ends is said again on either side of the last reading
    // within them: a phrase begun again across the ends, which the reading of the whole
    // marks, and words dropped there are told by it.
    bool said_twice_across_ends() const {
        const auto said_in = [&](const CueTokens& middle) {
            for (const TokenStore* side : {&scratch_.head, &scratch_.tail}) {
                for (const CueToken& t : *side) {
                    for (const CueToken& m : middle.tokens)
                        if (m.key == t.key)
                            return true;
                }
            }
            return false;
        };
        // Or twice among the shared words themselves, each pair of them looked at once (the
        // readings first: a phrase begun again is most often told by them).
        const auto said_twice_in = [](const TokenStore& side) {
            for (std::size_t i = 0; i < side.size(); ++i) {
                for (std::size_t j = i + 1; j < side.size(); ++j) {
                    if (side[i].key == side[j].key)
                        return true;
                }
            }
            return false;
        };
        const auto among_ends = [&] {
            const TokenStore& head = scratch_.head;
            const TokenStore& tail = scratch_.tail;
            if (said_twice_in(head) || said_twice_in(tail))
                return true;
            for (const CueToken& h : head) {
                for (const CueToken& t : tail) {
                    if (h.key == t.key)
                        return true;
                }
            }
            return false;
        };
        return said_in(scratch_.refined) || said_in(folded_.last_read()) || among_ends();
    }

    struct Pending {
        // Spelt out: clang 14 makes no aggregate from parentheses.
        Pending(std::uint64_t from, std::uint64_t to, std::string* cue_text, double cue_start,
                double cue_end, bool model)
            : a(from), b(to), text(cue_text), start(cue_start), end(cue_end), from_model(model) {}

        std::uint64_t a = 0;
        std::uint64_t b = 0;
        // The model's text and times, written as they are when it holds.
        std::string* text = nullptr;
        double start = 0.0;
        double end = 0.0;
        bool from_model = false;
        bool holds = false;
        bool ascii = false;          // its text is known to be ASCII
        std::uint64_t put_back = 0;  // words its text dropped, put back where they were said
        bool replaced = false;       // fails, its words replaced by unlike ones
    };

    struct PutBack {
        std::string text;
        std::uint64_t words = 0;
    };

    static std::vector<Pending>& pending_room() {
        thread_local std::vector<Pending> room;
        return room;
    }

    // The text of a line over words a..b with the first-pass words of each run it dropped
    // (nothing written in its place) put back where they were said. Nothing when a run
    // cannot be placed: it shares a word with a token the text keeps, or none was found.
    // Reads what the last reading left: its tokens, its words' tokens and their alignment,
    // of the whole text or of what lies between the words it shares at its ends.
    std::optional<PutBack> with_dropped_put_back(std::uint64_t b, std::string_view text) {
        const CueTokens& refined = scratch_.refined;
        const CueTokens& own = folded_.last_read();
        // Words the text shares at its end are kept: put back what goes before them.
        const Middle m = middle_;
        const bool tail = m.end <= b;
        // Each word's offset in the text its tokens were read from (the words joined by
        // blanks); worked out again, as reading the words around them reuses the fold's.
        std::vector<std::uint32_t>& offsets = scratch_.offsets;
        offsets.clear();
        std::uint32_t at_word = 0;
        for (std::uint64_t k = m.k; k < m.end; ++k) {
            offsets.push_back(at_word);
            at_word += static_cast<std::uint32_t>(words_[k].word.size() + 1);
        }
        const auto word_of = [&](std::size_t t) {
            const auto at = std::upper_bound(offsets.begin(), offsets.end(), own.tokens[t].source);
            return m.k + static_cast<std::uint64_t>(at - offsets.begin()) - 1;
        };
        const TokenRun fp = run_of(own);
        const TokenRun rf = run_of(refined);
        const auto& pairs = scratch_.pairs;
        std::vector<std::pair<std::size_t, std::string>> inserts;  // at a byte of `text`
        // Words put back before the text's first: its capital moves to them, unless the
        // first pass wrote the word after them with one (a name).
        bool lower_after = false;
        std::size_t rest = std::string::npos;  // where the text's own words start after them
        PutBack out;
        std::size_t f = 0;
        std::size_t r = 0;
        for (const auto& [fi, ri] : pairs) {
            const std::uint64_t lost = weight_of(fp, f, fi, true);
            if (ri == r && lost > 0) {
                std::size_t t0 = f;
                while (fp[t0].filler)
                    ++t0;
                std::size_t t1 = fi - 1;
                while (fp[t1].filler)
                    --t1;
                const std::uint64_t wa = word_of(t0);
                // The run ends before the word the next kept token is read from; a reading
                // may write that token from the run's own first word ("ten past three" as
                // 3:10, both from "ten"), and then there is no run of words to put back.
                const std::uint64_t next = t1 + 1 < fp.size ? word_of(t1 + 1) : m.end;
                if ((t0 > 0 && word_of(t0 - 1) == wa) || next <= wa || next - 1 < word_of(t1))
                    return std::nullopt;
                const std::uint64_t wb = next - 1;
                auto said = first_pass_cue(words_, wa, wb);
                if (!said)
                    return std::nullopt;
                const std::size_t at = ri < rf.size ? m.from + rf[ri].source
                                       : tail       ? m.to
                                                    : end_of_words(text);
                if (at == 0)
                    lower_after = ri < rf.size ? starts_lower(words_[word_of(fi)].word)
                                               : tail && starts_lower(words_[m.end].word);
                inserts.emplace_back(at, std::move(said->text));
                out.words += wb - wa + 1;
            }
            f = fi + 1;
            r = ri + 1;
        }
        if (inserts.empty())
            return std::nullopt;
        std::size_t from = 0;
        for (auto& [at, said] : inserts) {
            out.text.append(text.substr(from, at - from));
            if (at == 0 && !text.empty() && text[0] >= 'A' && text[0] <= 'Z' && said[0] >= 'a' &&
                said[0] <= 'z')
                said[0] = static_cast<char>(said[0] - 'a' + 'A');
            if (spaced(out.text, said))
                out.text.push_back(' ');
            out.text.append(said);
            if (spaced(said, text.substr(at)))
                out.text.push_back(' ');
            if (at == 0)
                rest = out.text.size();
            from = at;
        }
        out.text.append(text.substr(from));
        // "We", not "I" or "API".
        if (lower_after && rest + 1 < out.text.size() && std::isupper(byte_at(out.text, rest)) &&
            std::islower(byte_at(out.text, rest + 1)))
            out.text[rest] = static_cast<char>(std::tolower(byte_at(out.text, rest)));
        return out;
    }

    static int byte_at(const std::string& text, std::size_t i) {
        return static_cast<unsigned char>(text[i]);
    }
    static bool starts_lower(std::string_view word) {
        const std::size_t at = word.find_first_not_of(' ');
        return at != std::string_view::npos && word[at] >= 'a' && word[at] <= 'z';
    }

    // Where words said after a text's last go: before its closing punctuation.
    static std::size_t end_of_words(std::string_view text) {
        auto at = static_cast<std::int32_t>(text.size());
        while (at > 0) {
            std::int32_t before = at;
            UChar32 c = 0;
            U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), 0, before, c);
            if (c < 0 || !(u_ispunct(c) || u_isUWhiteSpace(c)))
                break;
            at = before;
        }
        return static_cast<std::size_t>(at);
    }

    // Whether a blank goes between the text before and the text after: not beside one
    // already, before closing punctuation, or beside a script written without blanks.
    static bool spaced(std::string_view before, std::string_view after) {
        if (before.empty() || after.empty())
            return false;
        const auto* x = reinterpret_cast<const std::uint8_t*>(before.data());
        const auto* y = reinterpret_cast<const std::uint8_t*>(after.data());
        auto i = static_cast<std::int32_t>(before.size());
        UChar32 last = 0;
        U8_PREV(x, 0, i, last);
        std::int32_t j = 0;
        UChar32 next = 0;
        U8_NEXT(y, j, static_cast<std::int32_t>(after.size()), next);
        const auto unspaced = [](UChar32 c) {
            return (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xF900 && c <= 0xFAFF) ||
                   (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF);
        };
        if (last < 0 || next < 0 || u_isUWhiteSpace(last) || u_isUWhiteSpace(next) ||
            unspaced(last) || unspaced(next))
            return false;
        if (u_ispunct(next)) {
            const auto type = u_charType(next);
            return type == U_START_PUNCTUATION || type == U_INITIAL_PUNCTUATION;
        }
        return true;
    }

    void add_first_pass(std::uint64_t a, std::uint64_t b) {
        if (auto cue = first_pass_cue(words_, a, b))
            push(a, b, cue->start, cue->end, std::move(cue->text));
    }

    // Too long a cue (the model joined lines, or a long run came from the first pass) is
    // split at its words' gaps.
    // `ascii`: the cue's text is known to be ASCII.
    [[gnu::always_inline]] void push(std::uint64_t a, std::uint64_t b, double start, double end,
                                     std::string&& text, bool ascii = false) {
        // Most cues are plainly short (no more bytes than the tighter character limit has
        // characters): nothing to split, and the text is moved but once, into its place.
        if (end - start <= kShortCueSecs && plainly_short(text, ascii)) {
#if defined(__cpp_aggregate_paren_init)
            out_.cues.emplace_back(start, end, std::move(text));
#else  // clang 14 makes no aggregate from parentheses
            SubtitleSegment& cue = out_.cues.emplace_back();
            cue.start = start;
            cue.end = end;
            cue.text = std::move(text);
#endif
            return;
        }
        split(a, b, start, end, std::move(text));
    }
    [[gnu::noinline]] void split(std::uint64_t a, std::uint64_t b, double start, double end,
                                 std::string&& text) {
        split_long_segment_at_words(SubtitleSegment{start, end, std::move(text)},
                                    std::span(words_).subspan(a, b - a + 1), out_.cues);
    }

    const std::vector<SubtitleWord>& words_;
    FoldedWords& folded_;
    const TokenVocabulary& vocabulary_;
    HeldCues& out_;
    FidelityScratch& scratch_ = fidelity_scratch();
    Middle middle_;
    std::vector<Pending> pending_;
    // What the cues judged so far anchor of their first pass's weight, hesitations aside.
    struct Anchored {
        std::uint64_t anchored = 0;
        std::uint64_t first_pass = 0;
        std::uint64_t tokens = 0;
    } answer_;
};

// Trimmed where it lies: most texts need no trimming, told where it is called.
[[gnu::noinline]] void trim_ends(std::string& text) {
    const std::string_view kept = trim_unicode_whitespace(text);
    if (kept.size() != text.size())
        text = std::string(kept);
}
[[gnu::always_inline]] inline void trim(std::string& text) {
    const auto printable = [](char c) { return c > ' ' && c < 0x7F; };
    if (text.empty() || !printable(text.front()) || !printable(text.back()))
        trim_ends(text);
}

// A cue timed by one short word ("Room.", 0.2 s) is gone before it is read: it is shown
// for what reading it needs, into the free time after it, or joined to a neighbour.
constexpr double kShortCueShownSecs = 0.5;
constexpr double kLeastShownSecs = 5.0 / 6.0;  // twenty frames at 24 per second
constexpr double kReadCharsPerSec = 17.0;

std::size_t characters(std::string_view text, bool& cjk) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, text.size(), c);
        cjk = cjk || (c >= 0x2E80 && c <= 0x9FFF);
        ++n;
    }
    return n;
}

// Whether two cues shown as one stay within the long-cue split's limits.
bool fit_as_one(const SubtitleSegment& x, const SubtitleSegment& y) {
    bool cjk = false;
    const std::size_t n = characters(x.text, cjk) + 1 + characters(y.text, cjk);
    return y.end - x.start <= kShortCueSecs && n <= (cjk ? 25U : 50U);
}

void join_into(SubtitleSegment& x, const SubtitleSegment& y) {
    bool cjk = false;
    characters(x.text, cjk);
    characters(y.text, cjk);
    if (!cjk)
        x.text.push_back(' ');
    x.text += y.text;
    x.end = std::max(x.end, y.end);
}

// Cues in time order; nothing is shown after `free_until` that was not there before. A cue
// joined to a neighbour is looked at again as one: two short ones together ("Yes." "Right.")
// may still be short, and are lengthened into the time after them.
void lengthen_short_cues(std::vector<SubtitleSegment>& cues, double free_until) {
    std::size_t i = 0;
    while (i < cues.size()) {
        // Most cues are shown long enough: passed over a pointer at a time, with nothing of
        // the vector read again for each.
        const SubtitleSegment* long_enough = cues.data() + i;
        const SubtitleSegment* const last = cues.data() + cues.size();
        while (long_enough != last && !(long_enough->end - long_enough->start < kShortCueShownSecs))
            ++long_enough;
        i = static_cast<std::size_t>(long_enough - cues.data());
        if (i == cues.size())
            return;
        SubtitleSegment& cue = cues[i];
        bool cjk = false;
        const double need = std::max(
            kLeastShownSecs, static_cast<double>(characters(cue.text, cjk)) / kReadCharsPerSec);
        const double next = i + 1 < cues.size() ? cues[i + 1].start : free_until;
        cue.end = std::max(cue.end, std::min(cue.start + need, next));
        if (cue.end - cue.start >= kShortCueShownSecs) {
            ++i;
        } else if (i > 0 && fit_as_one(cues[i - 1], cue)) {
            join_into(cues[i - 1], cue);
            cues.erase(cues.begin() + static_cast<std::ptrdiff_t>(i));
            --i;
        } else if (i + 1 < cues.size() && fit_as_one(cue, cues[i + 1])) {
            join_into(cue, cues[i + 1]);
            cues.erase(cues.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        } else {
            ++i;
        }
    }
}

double middle(const SubtitleWord& w) {
    return w.start + (w.end - w.start) / 2.0;
}

}  // namespace

std::u32string normalised_letters(std::string_view text) {
    LetterBuffer letters;
    letters.append(text);
    return std::u32string(letters.view());
}

CueFidelity cue_fidelity(const CueTokens& refined, const CueTokens& first_pass) {
    AlignScratch scratch;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    return weigh(run_of(refined), run_of(first_pass), NoNeighbours{}, scratch, pairs).fidelity();
}

CueFidelity cue_fidelity(std::string_view refined, std::string_view first_pass) {
    return cue_fidelity(cue_tokens(refined), cue_tokens(first_pass));
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> aligned_tokens(const CueTokens& a,
                                                                    const CueTokens& b) {
    AlignScratch scratch;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    align_into(run_of(a), run_of(b), 0, 0, pairs, scratch);
    return pairs;
}

bool HeldCues::replaced_answer() const {
    return claimed_words > 0 && static_cast<double>(replaced_words) >
                                    kReplacedAnswerShare * static_cast<double>(claimed_words);
}

bool HeldCues::failed_attempt() const {
    if (claimed_words == 0 || replaced_answer())
        return true;
    // A line that left words out did not say its words, though they were put back: an
    // answer that left out half of every line is asked for again.
    return static_cast<double>(restored_words + incomplete_cue_words) >
           kFailedAttemptShare * static_cast<double>(claimed_words);
}

bool reads_one_word_early(std::string_view first_cue_text, const std::vector<SubtitleWord>& words,
                          std::uint64_t start, std::uint64_t end,
                          const TokenVocabulary& vocabulary) {
    if (start == 0 || start > end || end >= words.size())
        return false;
    FoldedWords folded(words, start - 1, end + 1, vocabulary);
    CueTokens text;
    vocabulary.tokenize(first_cue_text, text);
    AlignScratch scratch;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    const auto kept = [&](std::uint64_t a, std::uint64_t b) {
        return weigh(run_of(text), folded.of(a, b), NoNeighbours{}, scratch, pairs).anchored;
    };
    return kept(start - 1, end - 1) > kept(start, end);
}

HeldCues hold_indexed_cues(std::vector<WordIndexedSegment> cues,
                           const std::vector<SubtitleWord>& words, std::uint64_t first,
                           std::uint64_t last, const TokenVocabulary& vocabulary) {
    HeldCues out;
    if (words.empty() || first > last || first >= words.size())
        return out;
    last = std::min<std::uint64_t>(last, words.size() - 1);
    const auto by_first_word = [](const WordIndexedSegment& a, const WordIndexedSegment& b) {
        return a.word_start < b.word_start;
    };
    // Answers come in order: no sort (and no buffer for it) is needed then.
    if (!std::is_sorted(cues.begin(), cues.end(), by_first_word))
        std::stable_sort(cues.begin(), cues.end(), by_first_word);
    out.cues.reserve(cues.size());
    FoldedWords folded(words, first, last + 1, vocabulary, true);
    Writer writer(words, folded, vocabulary, out);
    writer.reserve(cues.size());
    LetterBuffer restated;
    std::uint64_t next = first;  // the first word not yet written
    for (WordIndexedSegment& cue : cues) {
        if (cue.word_start < first || cue.word_end > last || cue.word_start > cue.word_end)
            continue;
        if (cue.word_end < next) {
            ++out.dropped_cues;
            continue;
        }
        std::string& text = cue.text;
        trim(text);
        std::uint64_t start = cue.word_start;
        if (start < next) {
            restated.clear();
            for (std::uint64_t k = start; k < next; ++k)
                restated.append(words[k].word);
            if (auto rest = without_leading(text, restated.view()))
                text = std::move(*rest);
            start = next;
        }
        if (start > next)
            writer.fill(next, start - 1);
        writer.cue(start, cue.word_end, text, words[start].start, words[cue.word_end].end, true);
        next = cue.word_end + 1;
    }
    writer.fill(next, last);
    writer.finish();
    const double free_until =
        last + 1 < words.size() ? words[last + 1].start : std::numeric_limits<double>::infinity();
    lengthen_short_cues(out.cues, free_until);
    return out;
}

namespace {

// How far outside a cue's times a word the alignment left between two cues may lie and still
// be given to it: a listening model's times are off by a little under a second.
constexpr double kTimeSlackSecs = 1.0;
// A kept cue whose times moved by more than this to hold its words was re-timed.
constexpr double kRetimedSecs = 0.5;

double distance_to(const SubtitleSegment& cue, double t) {
    if (t < cue.start)
        return cue.start - t;
    if (t > cue.end)
        return t - cue.end;
    return 0.0;
}

}  // namespace

HeldCues hold_timed_cues(std::vector<SubtitleSegment> cues, const std::vector<SubtitleWord>& words,
                         double kept_from, const TokenVocabulary& vocabulary) {
    HeldCues out;
    std::vector<SubtitleSegment> kept;
    kept.reserve(cues.size());
    for (SubtitleSegment& cue : cues) {
        if (!(cue.end > kept_from) || std::isnan(cue.start)) {
            ++out.dropped_cues;
            continue;
        }
        cue.start = std::max(cue.start, kept_from);
        trim(cue.text);
        kept.push_back(std::move(cue));
    }
    std::stable_sort(
        kept.begin(), kept.end(),
        [](const SubtitleSegment& a, const SubtitleSegment& b) { return a.start < b.start; });
    if (words.empty()) {
        out.dropped_cues += kept.size();
        return out;
    }

    // Every cue's tokens in one run, each cue's from its start on.
    CueTokens refined;
    std::vector<std::size_t> cue_starts;
    cue_starts.reserve(kept.size() + 1);
    for (const SubtitleSegment& cue : kept) {
        cue_starts.push_back(refined.tokens.size());
        if (!holds_json_syntax(cue.text))
            vocabulary.tokenize(cue.text, refined);
    }
    cue_starts.push_back(refined.tokens.size());
    const auto cue_of_token = [&](std::size_t t) {
        return static_cast<std::uint64_t>(
            std::upper_bound(cue_starts.begin(), cue_starts.end() - 1, t) - cue_starts.begin() - 1);
    };

    FoldedWords folded(words, 0, words.size(), vocabulary);
    AlignScratch scratch;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    align_into(folded.all(), run_of(refined), 0, 0, pairs, scratch);

    const TokenRun heard = folded.all();
    const TokenRun said = run_of(refined);
    const auto off_time = [&](std::uint64_t c, std::size_t token) {
        return distance_to(kept[c], middle(words[folded.word_of(token)]));
    };
    // A phrase said twice ("for nearly an hour") may pair with either place: a cue's run of
    // paired tokens that lies away from its times moves to the same words nearer them, when
    // no other pairing holds those.
    for (std::size_t i = 0; i < pairs.size();) {
        const std::uint64_t c = cue_of_token(pairs[i].second);
        std::size_t j = i + 1;
        while (j < pairs.size() && pairs[j].first == pairs[j - 1].first + 1 &&
               pairs[j].second == pairs[j - 1].second + 1 && cue_of_token(pairs[j].second) == c)
            ++j;
        const std::size_t n = j - i;
        const std::size_t at = pairs[i].first;
        const auto off = [&](std::size_t s) { return off_time(c, s) + off_time(c, s + n - 1); };
        if (off_time(c, at) > kTimeSlackSecs || off_time(c, at + n - 1) > kTimeSlackSecs) {
            const std::size_t lo = i > 0 ? pairs[i - 1].first + 1 : 0;
            const std::size_t hi = j < pairs.size() ? pairs[j].first : heard.size;
            std::size_t best = at;
            double best_off = off(at);
            for (std::size_t s = lo; s + n <= hi; ++s) {
                if (s == at)
                    continue;
                std::size_t m = 0;
                while (m < n && heard[s + m].key == heard[at + m].key)
                    ++m;
                if (m == n && off(s) < best_off) {
                    best = s;
                    best_off = off(s);
                }
            }
            for (std::size_t m = 0; m < n; ++m)
                pairs[i + m].first = static_cast<std::uint32_t>(best + m);
        }
        i = j;
    }
    pair_first_saying(heard, pairs, true, cue_of_token);
    // Whether cue tokens r0..r1-1 respell the words of tokens f0..f1-1 ("PyTorch" for "pie
    // torch").
    const auto respells = [&](std::size_t r0, std::size_t r1, std::size_t f0, std::size_t f1) {
        return r1 > r0 && f1 > f0 &&
               respelt(heard, f0, f1, weight_of(heard, f0, f1, true), said, r0, r1,
                       weight_of(said, r0, r1, true));
    };

    // Words the alignment pairs belong to their token's cue (the first pairing of the word).
    std::vector<std::uint64_t> owner(words.size(), kNoCue);
    std::vector<bool> paired(words.size(), false);
    // Whether each cue's text has tokens before its first paired one, and after its last:
    // words placed by time at that edge may be what they respell.
    std::vector<bool> loose_head(kept.size(), true);
    std::vector<bool> loose_tail(kept.size(), true);
    std::vector<bool> seen(kept.size(), false);
    // Each cue's first and last paired token, and the words they pair with.
    std::vector<std::size_t> first_r(kept.size(), 0);
    std::vector<std::size_t> last_r(kept.size(), 0);
    std::vector<std::uint64_t> first_w(kept.size(), 0);
    std::vector<std::uint64_t> last_w(kept.size(), 0);
    std::vector<std::size_t> paired_tokens(kept.size(), 0);
    for (const auto& [f, r] : pairs) {
        const std::uint64_t c = cue_of_token(r);
        const std::uint64_t last = folded.last_word_of(f);
        for (std::uint64_t k = folded.word_of(f); k <= last; ++k) {
            if (owner[k] == kNoCue)
                owner[k] = c;
            paired[k] = true;
        }
        // A phrase begun again pairs twice with the same tokens: they count once.
        if (!seen[c] || r > last_r[c]) {
            loose_tail[c] = r + 1 < cue_starts[c + 1];
            last_r[c] = r;
            ++paired_tokens[c];
        }
        if (!seen[c]) {
            loose_head[c] = r > cue_starts[c];
            first_r[c] = r;
            first_w[c] = folded.word_of(f);
        }
        seen[c] = true;
        last_w[c] = last;
    }
    // A cue that starts with the words its neighbour's edge respells, heard within the
    // neighbour's times, writes those words twice: they stay with the respelling, and the
    // cue keeps the rest of its text (a cue that says nothing else is dropped).
    LetterBuffer restated;
    for (std::uint64_t c = 0; c + 1 < kept.size(); ++c) {
        const std::uint64_t h = c + 1;
        if (!seen[c] || !seen[h] || !loose_tail[c] || loose_head[h] ||
            first_w[h] != last_w[c] + 1 || owner[first_w[h]] != h ||
            middle(words[first_w[h]]) > kept[c].end)
            continue;
        std::uint64_t to = first_w[h];  // the last of the words said twice
        while (to < last_w[h] && owner[to + 1] == h && paired[to + 1] &&
               middle(words[to + 1]) <= kept[c].end)
            ++to;
        if (!respells(last_r[c] + 1, cue_starts[c + 1], folded.token_of(first_w[h]),
                      folded.token_of(to + 1)))
            continue;
        if (to == last_w[h] && paired_tokens[h] == cue_starts[h + 1] - cue_starts[h]) {
            seen[h] = false;
        } else {
            restated.clear();
            for (std::uint64_t k = first_w[h]; k <= to; ++k)
                restated.append(words[k].word);
            auto rest = without_leading(kept[h].text, restated.view());
            if (!rest)
                continue;
            kept[h].text = std::move(*rest);
            first_w[h] = to + 1;
        }
        for (std::uint64_t k = last_w[c] + 1; k <= to; ++k)
            owner[k] = c;
    }
    // The rest go, in time order, to the nearest cue by time among those the alignment leaves
    // possible (between the cues of the paired words around them), when one is near enough.
    std::uint64_t low = 0;
    for (std::size_t k = 0; k < words.size();) {
        if (owner[k] != kNoCue) {
            low = owner[k];
            ++k;
            continue;
        }
        std::size_t end = k;
        while (end < words.size() && owner[end] == kNoCue)
            ++end;
        const std::uint64_t high = end < words.size() ? owner[end] : kept.size() - 1;
        // Words between two cues that one of them respells at its edge belong to that text,
        // whatever the times say (a model's texts one cue late).
        if (k > 0 && end < words.size() && low != high) {
            const std::size_t f0 = folded.token_of(k);
            const std::size_t f1 = folded.token_of(end);
            std::uint64_t to = kNoCue;
            if (loose_tail[low] && respells(last_r[low] + 1, cue_starts[low + 1], f0, f1))
                to = low;
            else if (loose_head[high] && respells(cue_starts[high], first_r[high], f0, f1))
                to = high;
            if (to != kNoCue) {
                std::fill(owner.begin() + static_cast<long>(k),
                          owner.begin() + static_cast<long>(end), to);
                k = end;
                continue;
            }
        }
        std::uint64_t floor = low;
        for (std::size_t j = k; j < end && !kept.empty(); ++j) {
            const double t = middle(words[j]);
            std::uint64_t best = kNoCue;
            for (std::uint64_t c = floor; c <= high && c < kept.size(); ++c) {
                if (best == kNoCue || distance_to(kept[c], t) < distance_to(kept[best], t))
                    best = c;
            }
            if (best != kNoCue && distance_to(kept[best], t) <= kTimeSlackSecs) {
                owner[j] = best;
                floor = best;
            }
        }
        k = end;
    }

    Writer writer(words, folded, vocabulary, out);
    std::vector<bool> written(kept.size(), false);
    double written_until = -std::numeric_limits<double>::infinity();
    std::size_t k = 0;
    while (k < words.size()) {
        std::size_t run_end = k;
        while (run_end + 1 < words.size() && owner[run_end + 1] == owner[k])
            ++run_end;
        if (owner[k] == kNoCue || written[owner[k]]) {
            writer.fill(k, run_end);
        } else {
            SubtitleSegment& cue = kept[owner[k]];
            written[owner[k]] = true;
            // The cue's times where they hold its words and leave the neighbours' alone.
            double start = std::max(std::min(cue.start, words[k].start), written_until);
            double end = std::max(cue.end, words[run_end].end);
            if (run_end + 1 < words.size())
                end = std::min(end, words[run_end + 1].start);
            end = std::max(end, start);
            if (std::abs(start - cue.start) > kRetimedSecs ||
                std::abs(end - cue.end) > kRetimedSecs)
                ++out.retimed_cues;
            // Words placed by time at the run's edges (those of a cue the model left out) are
            // written from the first pass unless the text has something of its own there.
            const std::uint64_t c = owner[k];
            std::size_t a = k;
            std::size_t b = run_end;
            if (seen[c]) {
                while (!loose_head[c] && a < b && !paired[a])
                    ++a;
                while (!loose_tail[c] && b > a && !paired[b])
                    --b;
            }
            // The cue is judged with those of them its own times hold: a text cut to a part
            // says too little of the span it claims.
            std::size_t judged_a = a;
            std::size_t judged_b = b;
            while (judged_a > k && middle(words[judged_a - 1]) >= cue.start)
                --judged_a;
            while (judged_b < run_end && middle(words[judged_b + 1]) <= cue.end)
                ++judged_b;
            if (a > k)
                writer.fill(k, a - 1);
            writer.cue(a, b, cue.text, a == k ? start : words[a].start,
                       b == run_end ? end : words[b].end, false, judged_a, judged_b);
            if (b == run_end)
                written_until = end;
            if (b < run_end)
                writer.fill(b + 1, run_end);
        }
        written_until = std::max(written_until, words[run_end].end);
        k = run_end + 1;
    }
    writer.finish();
    out.dropped_cues +=
        static_cast<std::uint64_t>(std::count(written.begin(), written.end(), false));
    return out;
}

}  // namespace tarnwick::commands::subtitle_refine
