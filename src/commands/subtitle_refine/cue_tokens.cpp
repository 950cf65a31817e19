#include "commands/subtitle_refine/cue_tokens.h"

#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "commands/subtitle_refine/lower_case.h"
#include "commands/subtitle_refine/spoken_forms.h"
#include "language_utils/char_classes.h"

namespace tarnwick::commands::subtitle_refine {

namespace {

using language_utils::decode_char_at;
using language_utils::is_no_space_script_char;
using namespace std::string_view_literals;

constexpr std::uint32_t kNumberWeight = 3;
// Spelt numbers are read for values below this; larger ones are built with scale words.
constexpr int kPhraseValues = 1000;
// The years read as their own spelling (a year's rule set says them as a date does).
constexpr int kFirstYear = 1100;
constexpr int kLastYear = 2099;
constexpr std::size_t kLongestPhrase = 6;

constexpr std::uint64_t kKeyBasis = kTokenKeyBasis;

constexpr std::uint64_t key_step(std::uint64_t h, char32_t c) {
    return token_key_step(h, c);
}

bool is_apostrophe(char32_t c) {
    return c == U'\'' || c == U'\u2019' || c == U'\u02BC';
}

constexpr bool is_digit(char32_t c) {
    return c >= U'0' && c <= U'9';
}

// ASCII letters and digits, read from a table: most subtitle text is nothing else.
constexpr std::array<bool, 128> kAsciiLetterOrDigit = [] {
    std::array<bool, 128> table{};
    for (char32_t c = 0; c < 128; ++c)
        table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c);
    return table;
}();

bool is_letter_or_digit(char32_t c) {
    if (c < 0x80)
        return kAsciiLetterOrDigit[c];
    const auto u = static_cast<UChar32>(c);
    return u_isalnum(u) || (U_GET_GC_MASK(u) & U_GC_M_MASK) != 0;
}

// Every script without spaces lies above this.
constexpr char32_t kFirstNoSpaceChar = 0x0E00;

// Full-width forms read as their ASCII ones, the ideographic space as a blank.
char32_t narrowed(char32_t c) {
    if (c >= 0xFF01 && c <= 0xFF5E)
        return c - 0xFEE0;
    if (c == 0x3000)
        return U' ';
    return c;
}

std::optional<char32_t> currency_sign(std::u32string_view word) {
    // Most words start with none of the words' first letters.
    if (word.empty())
        return std::nullopt;
    switch (word.front()) {
        case U'd':
        case U'b':
        case U'e':
        case U'p':
        case U'y':
        case U'美':
        case U'欧':
        case U'英':
            break;
        default:
            return std::nullopt;
    }
    static const std::array<std::pair<std::u32string_view, char32_t>, 11> kWords = {{
        {U"dollar", U'$'},
        {U"dollars", U'$'},
        {U"bucks", U'$'},
        {U"euro", U'€'},
        {U"euros", U'€'},
        {U"pound", U'£'},
        {U"pounds", U'£'},
        {U"yen", U'¥'},
        {U"美元", U'$'},
        {U"欧元", U'€'},
        {U"英镑", U'£'},
    }};
    for (const auto& [w, sign] : kWords) {
        if (w.front() == word.front() && w == word)
            return sign;
    }
    return std::nullopt;
}

bool is_currency_char(char32_t c) {
    return c == U'$' || c == U'€' || c == U'£' || c == U'¥';
}

bool is_filler_word(std::u32string_view w) {
    // "uh", "um", "uhm", "umm", "uhh", "er", "erm", "ah", "eh", "hmm", "hm", "mm", "mhm", and
    // Chinese "嗯", "呃", "额", "啊"; checked by length and letters (every token is asked).
    switch (w.size()) {
        case 1:
            return w[0] == U'嗯' || w[0] == U'呃' || w[0] == U'额' || w[0] == U'啊';
        case 2: {
            const char32_t a = w[0];
            const char32_t b = w[1];
            return (a == U'u' && (b == U'h' || b == U'm')) ||
                   (b == U'h' && (a == U'a' || a == U'e')) || (a == U'e' && b == U'r') ||
                   (a == U'h' && b == U'm') || (a == U'm' && b == U'm');
        }
        case 3:
            // Most three-letter tokens (numbers among them) start with none of their letters.
            if (w[0] != U'u' && w[0] != U'e' && w[0] != U'h' && w[0] != U'm')
                return false;
            return w == U"uhm"sv || w == U"umm"sv || w == U"uhh"sv || w == U"erm"sv ||
                   w == U"hmm"sv || w == U"mhm"sv;
        default:
            return false;
    }
}

// Lower-cased code points appended to `out`.
void append_lower(std::u32string_view s, std::u32string& out) {
    for (const char32_t c : s) {
        if (c < 0x80) {
            out.push_back(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
            continue;
        }
        auto put = [&](char32_t l) { out.push_back(l); };
        emit_lower(c, put);
    }
}

std::u32string lower(std::u32string_view s) {
    std::u32string out;
    out.reserve(s.size());
    append_lower(s, out);
    return out;
}

std::u32string from_icu(const icu::UnicodeString& s) {
    std::u32string out;
    for (std::int32_t i = 0; i < s.length();) {
        const UChar32 c = s.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
    return out;
}

std::vector<std::u32string> words_of_phrase(const std::u32string& phrase) {
    // Spelt numbers are split as texts are: at blanks, hyphens and soft hyphens.
    std::vector<std::u32string> out;
    std::u32string word;
    for (const char32_t c : phrase) {
        if (is_letter_or_digit(c) || is_apostrophe(c)) {
            word.push_back(c);
        } else if (!word.empty()) {
            out.push_back(lower(word));
            word.clear();
        }
    }
    if (!word.empty())
        out.push_back(lower(word));
    return out;
}

// Chinese numerals.
std::optional<int> chinese_digit(char32_t c) {
    switch (c) {
        case U'零':
        case U'〇':
            return 0;
        case U'一':
            return 1;
        case U'二':
        case U'两':
        case U'兩':
            return 2;
        case U'三':
            return 3;
        case U'四':
            return 4;
        case U'五':
            return 5;
        case U'六':
            return 6;
        case U'七':
            return 7;
        case U'八':
            return 8;
        case U'九':
            return 9;
        default:
            return std::nullopt;
    }
}

std::optional<double> chinese_unit(char32_t c) {
    switch (c) {
        case U'十':
            return 10.0;
        case U'百':
            return 100.0;
        case U'千':
            return 1000.0;
        case U'万':
        case U'萬':
            return 1e4;
        case U'亿':
        case U'億':
            return 1e8;
        default:
            return std::nullopt;
    }
}

// The decimal point and the hour's mark, simplified and traditional.
bool is_chinese_point(char32_t c) {
    return c == U'点' || c == U'點';
}

bool is_chinese_numeral(char32_t c) {
    return chinese_digit(c) || chinese_unit(c) || is_chinese_point(c);
}

// Whether a value is whole, as `std::floor(value) == value` tells it: by a cast for most
// values (every double from 2^52 on is whole, infinity too; NaN is not).
bool is_whole(double value) {
    if (!(std::abs(value) < 0x1p52))
        return !std::isnan(value);
    return static_cast<double>(static_cast<std::int64_t>(value)) == value;
}

// Whether a value of at least 100 is a whole number of hundreds, as `std::fmod(value, 100.0)
// == 0.0` tells it.
bool is_hundreds(double value) {
    if (std::abs(value) < 0x1p52)
        return is_whole(value) && static_cast<std::int64_t>(value) % 100 == 0;
    return std::fmod(value, 100.0) == 0.0;
}

// The decimal digits of a whole number's magnitude into `digits`, the last first; how many.
std::size_t digits_backwards(long long whole, std::array<char32_t, 20>& digits) {
    auto rest = whole < 0 ? 0ULL - static_cast<unsigned long long>(whole)
                          : static_cast<unsigned long long>(whole);
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char32_t>(U'0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    return count;
}

// A token's letters for a number that is not whole below 10^15: "#" and its value to nine
// figures (Emitter::number writes the whole ones).
std::u32string_view number_text(double value, std::array<char32_t, 64>& room) {
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, "#%.9g", value);
    const std::size_t size =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(n, 0)), sizeof buffer - 1);
    for (std::size_t i = 0; i < size; ++i)
        room[i] = static_cast<unsigned char>(buffer[i]);
    return {room.data(), size};
}

// A whole number of 1 to 15 digits and nothing else, valued in one pass (exact in a double, as
// strtod reads it); nothing for any other text. Most numbers written in digits are one, so it
// is taken in where it is asked.
[[gnu::always_inline]] inline std::optional<double> plain_digits_value(std::u32string_view s) {
    if (s.empty() || s.size() > 15)
        return std::nullopt;
    double value = 0.0;
    bool digits_only = true;
    for (const char32_t c : s) {
        const char32_t digit = c - U'0';  // wraps above 9 for any other letter
        digits_only &= digit <= 9;
        value = value * 10.0 + static_cast<double>(digit);
    }
    if (!digits_only)
        return std::nullopt;
    return value;
}

// digits_value the general way, for digits with a decimal point or comma, more than 15 of
// them, or no number at all: the digits and the point as strtod reads them.
std::optional<double> pointed_digits_value(std::u32string_view s) {
    // The digits and the decimal point, as strtod reads them: no longer than the text, and on
    // the stack for most.
    std::array<char, 64> room;
    std::string longer;
    if (s.size() >= room.size())
        longer.resize(s.size() + 1);
    char* const plain = s.size() < room.size() ? room.data() : longer.data();
    std::size_t size = 0;
    std::size_t points = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char32_t c = s[i];
        if (is_digit(c)) {
            plain[size++] = static_cast<char>(c);
        } else if (c == U',') {
            // A comma before three digits groups thousands; another is a decimal comma.
            std::size_t run = 0;
            while (i + 1 + run < s.size() && is_digit(s[i + 1 + run]))
                ++run;
            if (run != 3) {
                plain[size++] = '.';
                ++points;
            }
        } else if (c == U'.') {
            plain[size++] = '.';
            ++points;
        } else {
            return std::nullopt;
        }
    }
    plain[size] = '\0';
    if (points > 1)
        return std::nullopt;
    // A whole number of up to 15 digits is exact in a double, as strtod reads it.
    if (points == 0 && size <= 15) {
        double value = 0.0;
        for (std::size_t i = 0; i < size; ++i)
            value = value * 10.0 + static_cast<double>(plain[i] - '0');
        return value;
    }
    return std::strtod(plain, nullptr);
}

// Digits as written: "300,000", "2.3", "1,5"; nothing when the text is not a number. A whole
// number of up to 15 digits, commas grouping its thousands ("1,200"), is valued as it is
// scanned, as the general way values it once the commas are gone.
std::optional<double> digits_value(std::u32string_view s) {
    if (s.empty() || !is_digit(s.front()) || !is_digit(s.back()))
        return std::nullopt;
    const std::size_t size = s.size();
    double value = 0.0;
    std::size_t digits = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const char32_t digit = s[i] - U'0';  // wraps above 9 for any other letter
        if (digit <= 9) {
            value = value * 10.0 + static_cast<double>(digit);
            ++digits;
            continue;
        }
        // A comma before exactly three digits groups thousands; anything else is read the
        // general way. (The text ends in a digit, so a comma is never its last letter.)
        const bool groups = s[i] == U',' && i + 3 < size && is_digit(s[i + 1]) &&
                            is_digit(s[i + 2]) && is_digit(s[i + 3]) &&
                            (i + 4 == size || !is_digit(s[i + 4]));
        if (!groups)
            return pointed_digits_value(s);
    }
    if (digits > 15)
        return pointed_digits_value(s);
    return value;
}

}  // namespace

// The slots of a table's entries, open addressed: each holds an entry's number + 1 (0 is
// free), and they are kept at most half full. An empty table has one free slot, so every
// probe of it ends there.
class EntrySlots {
  public:
    // A probe for `hash` starts at `first(hash)` and goes on at `next(at)`.
    std::size_t first(std::size_t hash) const { return hash & mask_; }
    std::size_t next(std::size_t at) const { return (at + 1) & mask_; }
    std::uint32_t operator[](std::size_t at) const { return slots_[at]; }

    // Takes in the last of `count` entries, `hash_of(e)` telling entry e's hash; when they
    // would fill more than half the slots, there are twice as many and every entry is placed
    // again.
    template <typename HashOf>
    void add(std::size_t count, HashOf&& hash_of) {
        if (count * 2 <= slots_.size()) {
            place(count - 1, hash_of(count - 1));
            return;
        }
        slots_.assign(std::max<std::size_t>(16, slots_.size() * 2), 0);
        while (count * 2 > slots_.size())
            slots_.assign(slots_.size() * 2, 0);
        mask_ = slots_.size() - 1;
        for (std::size_t e = 0; e < count; ++e)
            place(e, hash_of(e));
    }

  private:
    void place(std::size_t entry, std::size_t hash) {
        std::size_t at = first(hash);
        while (slots_[at] != 0)
            at = next(at);
        slots_[at] = static_cast<std::uint32_t>(entry + 1);
    }

    std::vector<std::uint32_t> slots_ = {0};
    std::size_t mask_ = 0;  // slots_.size() - 1, kept for the lookups
};

// Texts looked up by their letters and the key their tokens get, so that a word read from a
// cue is looked up where it lies, with no string made for it. The first value put in stays.
template <typename Value>
class LetterTable {
  public:
    void insert(std::u32string_view letters, Value value) {
        const std::uint64_t key = token_key_of(letters);
        if (find(letters, key) != nullptr)
            return;
        entries_.push_back({std::u32string(letters), key, value});
        slots_.add(entries_.size(), [&](std::size_t e) { return slot_of(entries_[e].key); });
    }

    Value* find(std::u32string_view letters, std::uint64_t key) {
        return const_cast<Value*>(std::as_const(*this).find(letters, key));
    }
    // Taken in where it is called: most callers look up one word of a cue after another.
    [[gnu::always_inline]] const Value* find(std::u32string_view letters, std::uint64_t key) const {
        for (std::size_t at = slots_.first(slot_of(key));; at = slots_.next(at)) {
            const std::uint32_t e = slots_[at];
            if (e == 0)
                return nullptr;
            const Entry& entry = entries_[e - 1];
            if (entry.key == key && same_text(entry.letters, letters))
                return &entry.value;
        }
    }

    bool empty() const { return entries_.empty(); }
    // `f(letters, value)` for every entry, in the order they were put in.
    template <typename F>
    void for_each(F&& f) {
        for (Entry& e : entries_)
            f(std::u32string_view(e.letters), e.value);
    }

  private:
    struct Entry {
        std::u32string letters;
        std::uint64_t key = 0;
        Value value{};
    };

    // Equal texts, told two letters at a time where they are looked up: the texts are a few
    // letters long, shorter than a call to compare them would be.
    static bool same_text(std::u32string_view a, std::u32string_view b) {
        const std::size_t size = a.size();
        if (size != b.size())
            return false;
        const char32_t* const x = a.data();
        const char32_t* const y = b.data();
        std::size_t i = 0;
        for (; i + 2 <= size; i += 2) {
            std::uint64_t two_x = 0;
            std::uint64_t two_y = 0;
            std::memcpy(&two_x, x + i, sizeof two_x);
            std::memcpy(&two_y, y + i, sizeof two_y);
            if (two_x != two_y)
                return false;
        }
        return i == size || x[i] == y[i];
    }
    static std::size_t slot_of(std::uint64_t key) {
        return static_cast<std::size_t>(key ^ (key >> 29));
    }

    std::vector<Entry> entries_;
    EntrySlots slots_;
};

// Phrases of words a reading takes (spelt numbers, units), looked up a word at a time by the
// words' keys. A word of a run is known to be one of those words once its kind says so (its
// letters compared as it was looked up), and where no two of them share a key (told as the
// tables are built) its key names it: a phrase of them is then named by their keys in turn,
// and no phrase's letters need keying or comparing again. The first value put in stays.
template <typename Value>
class KeyedPhrases {
  public:
    // Where a phrase stands after `key` said after the phrase at `node` (0: none said yet):
    // its node (0 when no phrase goes on so) and its value, when it is one.
    struct Step {
        std::uint32_t node = 0;
        const Value* value = nullptr;
    };

    void insert(std::span<const std::uint64_t> keys, Value value) {
        std::uint32_t node = 0;
        std::uint32_t edge = 0;  // its number + 1
        for (const std::uint64_t key : keys) {
            edge = find(node, key);
            if (edge == 0) {
                edges_.push_back({key, node, static_cast<std::uint32_t>(edges_.size() + 1)});
                edge = static_cast<std::uint32_t>(edges_.size());
                slots_.add(edges_.size(),
                           [&](std::size_t e) { return slot_of(edges_[e].from, edges_[e].key); });
            }
            node = edges_[edge - 1].to;
        }
        if (edge != 0 && !edges_[edge - 1].has_value) {
            edges_[edge - 1].has_value = true;
            edges_[edge - 1].value = value;
        }
    }

    [[gnu::always_inline]] Step step(std::uint32_t node, std::uint64_t key) const {
        const std::uint32_t e = find(node, key);
        if (e == 0)
            return {};
        const Edge& edge = edges_[e - 1];
        return {edge.to, edge.has_value ? &edge.value : nullptr};
    }

  private:
    struct Edge {
        std::uint64_t key = 0;
        std::uint32_t from = 0;
        std::uint32_t to = 0;  // the edge's own number + 1: every node but the first has one
        bool has_value = false;
        Value value{};
    };

    static std::size_t slot_of(std::uint32_t node, std::uint64_t key) {
        const std::uint64_t mixed = key ^ (std::uint64_t{node} * 0x9E3779B97F4A7C15ULL);
        return static_cast<std::size_t>(mixed ^ (mixed >> 29));
    }
    // The edge from `node` with `key`: its number + 1, 0 for none.
    [[gnu::always_inline]] std::uint32_t find(std::uint32_t node, std::uint64_t key) const {
        for (std::size_t at = slots_.first(slot_of(node, key));; at = slots_.next(at)) {
            const std::uint32_t e = slots_[at];
            if (e == 0 || (edges_[e - 1].key == key && edges_[e - 1].from == node))
                return e;
        }
    }

    std::vector<Edge> edges_;
    EntrySlots slots_;
};

struct TokenVocabulary::Tables {
    // Spelt numbers below 1000 (cardinals and ordinals), as their words joined by blanks.
    LetterTable<double> phrases;
    LetterTable<double> scales;   // "thousand", "million", ...
    std::u32string decimal_word;  // "point"
    std::u32string hundred_word;  // "hundred"
    // Units said after a number ("kilometers per hour"), by their words joined by blanks: the
    // index of the symbol they read as.
    LetterTable<std::uint32_t> units;
    LetterTable<bool> unit_starts;  // the first word of every unit
    std::vector<std::u32string> unit_symbols;
    // Each symbol's token key and whether it is a hesitation, told once: a symbol is written
    // after every number said with its unit.
    std::vector<std::uint64_t> unit_symbol_keys;
    std::vector<bool> unit_symbol_fillers;
    std::size_t longest_unit = 0;             // in words
    LetterTable<int> months;                  // every name of a month ("mar", "march"): 1..12
    std::vector<std::u32string> month_names;  // the name a date reads with, by month - 1
    LetterTable<int> denominators;            // English: "third", "quarters": 3, 4
    // The spelt numbers and the units again, by their words' keys: looked up so where no two
    // words a reading takes share a key (`keys_name_words`).
    KeyedPhrases<double> keyed_phrases;
    KeyedPhrases<std::uint32_t> keyed_units;
    bool keys_name_words = false;
    // English idioms of times and amounts: "half past nine", "a quarter to ten", "a hundred",
    // "one and a half", "the third of march".
    bool english = false;
    bool german = false;  // reads "halb drei", "viertel nach drei"

    // What a word a reading takes is to the readings, told once as the tables are built: a
    // reading tests these bits where it would look the word up in one table after another.
    enum Kind : std::uint32_t {
        kRead = 1U << 0,  // every word a reading takes
        kNumberWord = 1U << 1,
        kScale = 1U << 2,    // "thousand", "million"
        kHundred = 1U << 3,  // the hundred word
        kDecimal = 1U << 4,  // the decimal word
        kMinus = 1U << 5,
        kMonth = 1U << 6,
        kUnitStart = 1U << 7,    // the first word of a unit
        kDenominator = 1U << 8,  // "third", "quarters"
        kCurrency = 1U << 9,     // "dollars", "euro"
        kIdiomStart = 1U << 10,  // may start an idiom (may_start_idiom)
        kAnd = 1U << 11,
        kPercent = 1U << 12,      // "percent", or "per" of "per cent"
        kPhraseStart = 1U << 13,  // the first word of a spelt number ("twenty" of "twenty five")
    };

    void add_number_word(std::u32string_view w) { add_read_word(w, kNumberWord); }
    // A word a reading may take besides the number words ("and", "per cent", currencies, the
    // decimal word, contractions written without an apostrophe), and what it is to them.
    void add_read_word(std::u32string_view w, std::uint32_t kind = 0) {
        if (w.empty())
            return;
        const std::uint64_t key = token_key_of(w);
        read_words_.insert(w, kRead);
        *read_words_.find(w, key) |= kind;
        const std::uint64_t bit = TokenVocabulary::read_key_bit(key);
        read_keys_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
    // Marks every word a reading takes that may start an idiom, once every such word is in (a
    // word no reading takes starts none).
    void mark_idiom_starts() {
        read_words_.for_each([&](std::u32string_view w, std::uint32_t& kind) {
            if (may_start_idiom(w))
                kind |= kIdiomStart;
        });
    }
    // What a word (lower-cased, `key` its key) is to the readings: 0 for a word no reading
    // takes. Most words' keys share no bit of the filter with any that one does: no lookup then.
    [[gnu::always_inline]] std::uint32_t kind_of(std::u32string_view w, std::uint64_t key) const {
        if (!may_be_read_key(key))
            return 0;
        const std::uint32_t* kind = read_words_.find(w, key);
        return kind == nullptr ? 0 : *kind;
    }
    // Whether a word (lower-cased, `key` its key) is a number word or another word a reading
    // takes.
    bool is_read_word(std::u32string_view w, std::uint64_t key) const {
        return kind_of(w, key) != 0;
    }
    // The filter of the words a reading takes, as TokenVocabulary::plain_token reads it.
    const std::uint64_t* read_key_bits() const { return read_keys_.data(); }
    // Whether a key's bit is set in that filter: a word (a month's name among them) whose bit
    // is clear is no word a reading takes.
    bool may_be_read_key(std::uint64_t key) const {
        const std::uint64_t bit = TokenVocabulary::read_key_bit(key);
        return ((read_keys_[bit / 64] >> (bit % 64)) & 1) != 0;
    }
    // A word an idiom of amounts, times or dates may start with ("minus", "march", "half",
    // "point", "dollar"), told by its length and first letter as number words are.
    void add_idiom_start(std::u32string_view w) {
        if (!w.empty())
            idiom_starts_[std::min(w.size(), idiom_starts_.size() - 1)] |= start_bit(w.front());
    }
    bool may_start_idiom(std::u32string_view w) const {
        return !w.empty() && (idiom_starts_[std::min(w.size(), idiom_starts_.size() - 1)] &
                              start_bit(w.front())) != 0;
    }
    // Whether no two words a reading takes share a key, once every such word is in.
    bool read_keys_distinct() {
        std::vector<std::uint64_t> keys;
        read_words_.for_each(
            [&](std::u32string_view w, std::uint32_t&) { keys.push_back(token_key_of(w)); });
        std::sort(keys.begin(), keys.end());
        return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
    }

  private:
    static std::uint64_t start_bit(char32_t c) { return std::uint64_t{1} << (c & 63U); }

    // By length (the last slot for every longer word), the first letters of the words an
    // idiom may start with.
    std::array<std::uint64_t, 16> idiom_starts_{};
    // A bit for the key of every word a reading takes (4,096 bits: a few in a hundred of the
    // rest share one).
    std::array<std::uint64_t, TokenVocabulary::kReadKeyWords> read_keys_{};
    LetterTable<std::uint32_t> read_words_;  // each one's kind
};

namespace {

// The words besides numbers that the reading of a run of words looks at: what joins a
// number's parts, "per cent", the currencies and the contractions written without an
// apostrophe. A word that is none of them, no number word and not the decimal word is read as
// it stands.
// What a minus sign written before digits ("-3") reads as among the words: no word a text
// holds, so it is never taken for one ("five minus three" is a sum).
constexpr std::u32string_view kMinusWord = U"\u2212";

// The words currency_sign reads that a run of words may hold (the Chinese ones are read as
// characters).
constexpr std::array<std::u32string_view, 8> kCurrencyWords = {
    U"dollar", U"dollars", U"bucks", U"euro", U"euros", U"pound", U"pounds", U"yen"};

// The other words a reading takes that carry no mark of their own: the second word of "per
// cent", and the contractions written without an apostrophe. ("and", "per", "percent" and the
// currencies are added with their marks.)
constexpr std::array<std::u32string_view, 5> kReadWords = {U"cent", U"cannot", U"gonna", U"wanna",
                                                           U"gotta"};

using Kind = TokenVocabulary::Tables::Kind;

// Units, months and the minus word, as the language says them, and the English idioms.
void add_spoken_forms(TokenVocabulary::Tables& tables, const std::string& language) {
    const SpokenForms forms = spoken_forms(language);
    constexpr std::size_t kLongestUnit = 4;
    for (const SpokenUnit& unit : forms.units) {
        if (unit.words.empty() || unit.words.size() > kLongestUnit)
            continue;
        const auto known =
            std::find(tables.unit_symbols.begin(), tables.unit_symbols.end(), unit.symbol);
        const auto index = static_cast<std::uint32_t>(known - tables.unit_symbols.begin());
        if (known == tables.unit_symbols.end())
            tables.unit_symbols.push_back(unit.symbol);
        std::u32string phrase;
        std::vector<std::uint64_t> keys;
        for (const std::u32string& w : unit.words) {
            phrase += (phrase.empty() ? U"" : U" ") + w;
            keys.push_back(token_key_of(w));
            tables.add_read_word(w);
        }
        tables.units.insert(phrase, index);
        tables.keyed_units.insert(keys, index);
        tables.unit_starts.insert(unit.words.front(), true);
        tables.add_read_word(unit.words.front(), Kind::kUnitStart);
        tables.longest_unit = std::max(tables.longest_unit, unit.words.size());
    }
    for (const std::u32string& symbol : tables.unit_symbols) {
        tables.unit_symbol_keys.push_back(token_key_of(symbol));
        tables.unit_symbol_fillers.push_back(is_filler_word(symbol));
    }
    for (const SpokenMonth& month : forms.months) {
        tables.months.insert(month.words.front(), month.month);
        tables.add_read_word(month.words.front(), Kind::kMonth);
        tables.add_idiom_start(month.words.front());
    }
    tables.month_names = forms.month_names;
    tables.add_read_word(kMinusWord, Kind::kMinus);
    tables.add_idiom_start(kMinusWord);
    for (const std::u32string& w : forms.minus_words) {
        tables.add_read_word(w, Kind::kMinus);
        tables.add_idiom_start(w);
    }
    tables.add_idiom_start(tables.decimal_word);
    for (const std::u32string_view w : {U"dollar"sv, U"euro"sv, U"pound"sv, U"buck"sv})
        tables.add_idiom_start(w);
    tables.add_idiom_start(U"half"sv);
    tables.add_idiom_start(U"quarter"sv);
    tables.english = language.starts_with("en");
    tables.german = language.starts_with("de");
    if (tables.german) {
        for (const std::u32string_view w : {U"halb"sv, U"viertel"sv, U"nach"sv, U"vor"sv})
            tables.add_idiom_start(w);
    }
    if (tables.english) {
        static constexpr std::array<std::pair<std::u32string_view, int>, 19> kParts = {{
            {U"half", 2},   {U"third", 3},   {U"thirds", 3},   {U"quarter", 4}, {U"quarters", 4},
            {U"fourth", 4}, {U"fourths", 4}, {U"fifth", 5},    {U"fifths", 5},  {U"sixth", 6},
            {U"sixths", 6}, {U"seventh", 7}, {U"sevenths", 7}, {U"eighth", 8},  {U"eighths", 8},
            {U"ninth", 9},  {U"ninths", 9},  {U"tenth", 10},   {U"tenths", 10},
        }};
        for (const auto& [word, parts] : kParts) {
            tables.denominators.insert(word, parts);
            tables.add_read_word(word, Kind::kDenominator);
        }
    }
    tables.mark_idiom_starts();
}

std::shared_ptr<const TokenVocabulary::Tables> build_tables(const std::string& language) {
    auto tables = std::make_shared<TokenVocabulary::Tables>();
    UErrorCode status = U_ZERO_ERROR;
    icu::RuleBasedNumberFormat format(icu::URBNF_SPELLOUT, icu::Locale(language.c_str()), status);
    if (U_FAILURE(status))
        return tables;
    std::vector<icu::UnicodeString> rule_sets;
    for (std::int32_t i = 0; i < format.getNumberOfRuleSetNames(); ++i) {
        icu::UnicodeString name = format.getRuleSetName(i);
        if (name.startsWith(u"%spellout-cardinal") || name.startsWith(u"%spellout-ordinal") ||
            name == u"%spellout-numbering")
            rule_sets.push_back(name);
    }
    const auto phrase_of = [](const std::vector<std::u32string>& words) {
        std::u32string key;
        for (const auto& w : words)
            key += (key.empty() ? U"" : U" ") + w;
        return key;
    };
    const auto add_phrase = [&](const std::vector<std::u32string>& words, int v) {
        if (words.empty() || words.size() > kLongestPhrase)
            return;
        tables->phrases.insert(phrase_of(words), v);
        std::vector<std::uint64_t> keys;
        for (const auto& w : words)
            keys.push_back(token_key_of(w));
        tables->keyed_phrases.insert(keys, v);
        for (const auto& w : words)
            tables->add_number_word(w);
        tables->add_read_word(words.front(), Kind::kPhraseStart);
    };
    // The spelling with its soft hyphens taken out: the one word a recogniser writes for a
    // compound ICU marks where it may break ("zwei\u00adund\u00advierzig" as "zweiundvierzig").
    const auto add_spelling = [&](const icu::UnicodeString& spelt, int v) {
        std::u32string phrase = from_icu(spelt);
        add_phrase(words_of_phrase(phrase), v);
        if (phrase.find(U'\u00AD') != std::u32string::npos) {
            std::erase(phrase, U'\u00AD');
            add_phrase(words_of_phrase(phrase), v);
        }
    };
    for (const icu::UnicodeString& rule_set : rule_sets) {
        UErrorCode set_status = U_ZERO_ERROR;
        format.setDefaultRuleSet(rule_set, set_status);
        if (U_FAILURE(set_status))
            continue;
        for (int v = 0; v < kPhraseValues; ++v) {
            icu::UnicodeString out;
            format.format(static_cast<std::int32_t>(v), out);
            add_spelling(out, v);
        }
    }
    // Years as they are said ("nineteen eighty nine", "neunzehnhundertneunundachtzig"), where
    // the language's rules spell them apart from other numbers.
    for (std::int32_t i = 0; i < format.getNumberOfRuleSetNames(); ++i) {
        const icu::UnicodeString name = format.getRuleSetName(i);
        if (name != u"%spellout-numbering-year")
            continue;
        UErrorCode set_status = U_ZERO_ERROR;
        format.setDefaultRuleSet(name, set_status);
        if (U_FAILURE(set_status))
            break;
        for (int v = kFirstYear; v <= kLastYear; ++v) {
            icu::UnicodeString out;
            format.format(static_cast<std::int32_t>(v), out);
            add_spelling(out, v);
        }
        break;
    }
    status = U_ZERO_ERROR;
    format.setDefaultRuleSet(rule_sets.empty() ? icu::UnicodeString() : rule_sets.front(), status);
    // The scale words: what follows "one" in the spelling of each power of a thousand.
    for (const double scale : {1e3, 1e6, 1e9, 1e12}) {
        icu::UnicodeString out;
        format.format(scale, out);
        const std::vector<std::u32string> words = words_of_phrase(from_icu(out));
        // "one thousand", or a scale said alone for one of it ("mil" in Spanish).
        if (words.size() == 2 || (words.size() == 1 && scale == 1e3)) {
            tables->scales.insert(words.back(), scale);
            tables->add_number_word(words.back());
            tables->add_read_word(words.back(), Kind::kScale);
        }
    }
    {
        // What follows "one" in the spelling of a hundred, said after 11..99 ("twelve
        // hundred") where the spelling rules say "one thousand two hundred".
        icu::UnicodeString hundred;
        format.format(100.0, hundred);
        const std::vector<std::u32string> parts = words_of_phrase(from_icu(hundred));
        if (parts.size() == 2)
            tables->hundred_word = parts[1];
    }
    icu::UnicodeString out;
    format.format(1.5, out);
    const std::vector<std::u32string> words = words_of_phrase(from_icu(out));
    if (words.size() == 3)
        tables->decimal_word = words[1];
    tables->add_read_word(tables->decimal_word, Kind::kDecimal);
    tables->add_read_word(tables->hundred_word, Kind::kHundred);
    for (const std::u32string_view w : kReadWords)
        tables->add_read_word(w);
    for (const std::u32string_view w : kCurrencyWords)
        tables->add_read_word(w, Kind::kCurrency);
    tables->add_read_word(U"and"sv, Kind::kAnd);
    tables->add_read_word(U"percent"sv, Kind::kPercent);
    tables->add_read_word(U"per"sv, Kind::kPercent);
    add_spoken_forms(*tables, language);
    tables->keys_name_words = tables->read_keys_distinct();
    return tables;
}

std::shared_ptr<const TokenVocabulary::Tables> tables_for(std::string_view language) {
    std::string tag(language);
    // Scripts without spaces read their own numerals (below); numbers in Latin letters among
    // them are English ones.
    if (tag.empty() || tag == "auto" || tag.starts_with("zh") || tag.starts_with("ja"))
        tag = "en";
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const TokenVocabulary::Tables>> cache;
    const std::lock_guard lock(mutex);
    auto& slot = cache[tag];
    if (!slot) {
        slot = build_tables(tag);
        if (slot->phrases.empty() && tag != "en")
            slot = build_tables("en");
    }
    return slot;
}

// A raw piece of text before numbers are read: a word, a CJK character, or a sign; its
// characters lie in the scratch's `chars`.
struct Piece {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    bool cjk = false;
    bool colon = false;     // a word holding ":" or "/" between digits ("9:30", "1/3")
    std::uint32_t at = 0;   // byte offset of its first character in the text
    bool negative = false;  // digits after a minus sign ("-3")
};

constexpr std::uint32_t kUnknownKind = 1U << 31;

// A word of a run of pieces, lower-cased and written out, in the scratch's `word_letters`.
struct Word {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    std::uint32_t at = 0;  // byte offset of the piece it came from
    std::uint64_t key = 0;
    // What it is to the readings (Tables::kind_of), once a reading has looked it up
    // (kUnknownKind before): a reading asks for each word more than once.
    mutable std::uint32_t kind = kUnknownKind;
};

// What one reading of a text works in. Kept per thread between texts, so reading a cue makes
// no allocation once the buffers have grown to the longest text read.
struct Scratch {
    std::vector<char32_t> chars;  // the text's characters, narrowed (room for the longest text)
    std::vector<std::uint32_t> offsets;
    std::vector<Piece> pieces;
    // Every word followed by a blank: the words from one on read as the phrase they make.
    LetterStore word_letters;
    std::vector<Word> words;
    std::vector<std::pair<char32_t, std::uint32_t>> pending_signs;
    std::u32string lowered;  // one piece lower-cased
    std::u32string digits;   // one run of Chinese numerals as digits

    std::u32string_view text_of(const Piece& p) const {
        return {chars.data() + p.from, p.to - p.from};
    }
    char32_t first_of(const Piece& p) const { return chars[p.from]; }
    // A word's letters. Taken in where it is asked: the readings ask it at nearly every word
    // they weigh, and a call to it costs more than the lookup.
    [[gnu::always_inline]] std::u32string_view word(std::size_t i) const {
        return letters_between(words[i].from, words[i].to);
    }
    // The words' letters from `from` to `to` (a phrase of them, blanks between), as they lie:
    // asked for each phrase a reading looks up (and so taken in where it is asked), and never
    // out of the letters.
    [[gnu::always_inline]] std::u32string_view letters_between(std::size_t from,
                                                               std::size_t to) const {
        return {word_letters.data() + from, to - from};
    }
    // What words[i] is to the readings. Asked for again and again as a run is read: taken in
    // where it is asked, the lookup made once.
    [[gnu::always_inline]] std::uint32_t kind(const TokenVocabulary::Tables& t,
                                              std::size_t i) const {
        const Word& w = words[i];
        return w.kind != kUnknownKind ? w.kind : look_up_kind(t, i);
    }
    [[gnu::noinline]] std::uint32_t look_up_kind(const TokenVocabulary::Tables& t,
                                                 std::size_t i) const {
        const Word& w = words[i];
        w.kind = t.kind_of(word(i), w.key);
        return w.kind;
    }

    // A new word at the end of the run, made where it is kept: its fields are then set in
    // place. (One made first and copied in is read back whole right after its fields were
    // written one by one, which the processor cannot hand on from its stores: a stall at
    // nearly every word that goes to a run.)
    Word& new_word() { return words.emplace_back(); }

    void add_word(std::u32string_view letters, std::uint32_t at) {
        Word& w = new_word();
        w.from = static_cast<std::uint32_t>(word_letters.size());
        word_letters.append(letters);
        w.to = static_cast<std::uint32_t>(word_letters.size());
        word_letters.push_back(U' ');
        w.at = at;
        w.key = token_key_of(letters);
    }
    // A word as written, without its apostrophes.
    void add_word_without_apostrophes(std::u32string_view letters, std::uint32_t at) {
        const auto from = static_cast<std::uint32_t>(word_letters.size());
        for (const char32_t c : letters) {
            if (c != U'\'')
                word_letters.push_back(c);
        }
        const auto to = static_cast<std::uint32_t>(word_letters.size());
        if (to == from)
            return;
        Word& w = new_word();
        w.from = from;
        w.to = to;
        w.key = token_key_of(word_letters.view().substr(from));
        word_letters.push_back(U' ');
        w.at = at;
    }
    void clear_words() {
        word_letters.clear();
        words.clear();
    }
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// What an ASCII character is to the reading of pieces.
enum class AsciiClass : std::uint8_t { other, letter, apostrophe, separator, sign };

constexpr std::array<AsciiClass, 128> kAsciiClasses = [] {
    std::array<AsciiClass, 128> table{};
    for (char32_t c = 0; c < 128; ++c) {
        if (kAsciiLetterOrDigit[c])
            table[c] = AsciiClass::letter;
        else if (c == U'\'')
            table[c] = AsciiClass::apostrophe;
        else if (c == U',' || c == U'.' || c == U':' || c == U'/')
            table[c] = AsciiClass::separator;
        else if (c == U'%' || c == U'$')
            table[c] = AsciiClass::sign;
    }
    return table;
}();

// ASCII characters lower-cased.
constexpr std::array<char32_t, 128> kAsciiLowered = [] {
    std::array<char32_t, 128> table{};
    for (char32_t c = 0; c < 128; ++c)
        table[c] = c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    return table;
}();

bool is_minus_sign(char32_t c) {
    return c == U'-' || c == U'\u2212';
}

// Whether the degree sign or a degree letter: read as the unit it writes.
bool is_degree_char(char32_t c) {
    return c == U'\u00B0' || c == U'\u2103' || c == U'\u2109';
}

// Reads the text into raw pieces, in one pass over its bytes.
void split_pieces(std::string_view text, Scratch& s) {
    // The buffers only grow: no text after the longest one read needs room made for it.
    if (s.chars.size() < text.size()) {
        s.chars.resize(text.size());
        s.offsets.resize(text.size());
    }
    s.pieces.clear();
    char32_t* const chars = s.chars.data();
    std::uint32_t* const offsets = s.offsets.data();
    bool in_word = false;
    bool colon = false;
    std::uint32_t word_from = 0;
    // An apostrophe, or "," "." ":" after a digit, inside a word: it stays in the word when the
    // character after it is a letter (after an apostrophe) or a digit (after the others).
    enum class Joiner : std::uint8_t { none, apostrophe, digits };
    Joiner joiner = Joiner::none;
    bool joiner_colon = false;
    const auto close = [&](std::size_t end) {
        if (in_word) {
            // A minus sign before digits, with no letter or digit of a spaced script before it
            // ("-3", "气温-3", not "3-4").
            const bool negative = word_from > 0 && is_digit(chars[word_from]) &&
                                  is_minus_sign(chars[word_from - 1]) &&
                                  (word_from == 1 || !is_letter_or_digit(chars[word_from - 2]) ||
                                   (chars[word_from - 2] >= kFirstNoSpaceChar &&
                                    is_no_space_script_char(chars[word_from - 2])));
            s.pieces.push_back({word_from, static_cast<std::uint32_t>(end), false, colon,
                                offsets[word_from], negative});
            in_word = false;
            colon = false;
        }
    };
    std::size_t n = 0;
    for (std::size_t offset = 0; offset < text.size(); ++n) {
        const auto at = static_cast<std::uint32_t>(n);
        const auto byte = static_cast<unsigned char>(text[offset]);
        offsets[n] = static_cast<std::uint32_t>(offset);
        char32_t c = byte;
        if (byte < 0x80) {
            ++offset;
        } else {
            const auto decoded = decode_char_at(text, offset);
            offset += decoded.length;
            c = narrowed(decoded.value);
        }
        chars[n] = c;
        if (joiner != Joiner::none) {
            const bool stays =
                joiner == Joiner::apostrophe ? is_letter_or_digit(c) && !is_digit(c) : is_digit(c);
            if (stays)
                colon = colon || (joiner == Joiner::digits && joiner_colon);
            else
                close(n - 1);
            joiner = Joiner::none;
        }
        if (c < 0x80) {
            switch (kAsciiClasses[c]) {
                case AsciiClass::letter:
                    if (!in_word)
                        word_from = at;
                    in_word = true;
                    continue;
                case AsciiClass::apostrophe:
                    if (in_word)
                        joiner = Joiner::apostrophe;
                    continue;
                case AsciiClass::separator:
                    if (in_word && is_digit(chars[n - 1])) {
                        joiner = Joiner::digits;
                        joiner_colon = c == U':' || c == U'/';
                        continue;
                    }
                    break;
                case AsciiClass::sign:
                    close(n);
                    s.pieces.push_back({at, at + 1, false, false, offsets[n]});
                    continue;
                case AsciiClass::other:
                    break;
            }
            close(n);
            continue;
        }
        if (c >= kFirstNoSpaceChar && is_no_space_script_char(c)) {
            close(n);
            s.pieces.push_back({at, at + 1, true, false, offsets[n]});
            continue;
        }
        if (is_letter_or_digit(c)) {
            if (!in_word)
                word_from = at;
            in_word = true;
            continue;
        }
        if (is_apostrophe(c) && in_word) {
            joiner = Joiner::apostrophe;
            continue;
        }
        close(n);
        if (c == U'\u066A' || is_currency_char(c) || is_degree_char(c)) {
            // The Arabic percent sign reads as "%"; no later test looks at it as it was.
            chars[n] = c == U'\u066A' ? U'%' : c;
            s.pieces.push_back({at, at + 1, false, false, offsets[n]});
        }
    }
    // A joiner at the end of the text ends its word before it.
    close(joiner != Joiner::none ? n - 1 : n);
}

// The contractions written out whole, and the words they stand for ("o'clock" for none).
constexpr std::array<std::pair<std::u32string_view, std::array<std::u32string_view, 2>>, 9> kWhole =
    {{{U"can't", {U"can", U"not"}},
      {U"cannot", {U"can", U"not"}},
      {U"won't", {U"will", U"not"}},
      {U"shan't", {U"shall", U"not"}},
      {U"let's", {U"let", U"us"}},
      {U"gonna", {U"going", U"to"}},
      {U"wanna", {U"want", U"to"}},
      {U"gotta", {U"got", U"to"}},
      {U"o'clock", {U"", U""}}}};

// The endings of the other contractions, and the words they stand for: the first that ends a
// word is written out.
struct Ending {
    std::u32string_view ending;
    std::u32string_view full;
    std::uint64_t full_key;
};
constexpr std::array<Ending, 7> kEndings = {{{U"n't", U"not", token_key_of(U"not")},
                                             {U"'m", U"am", token_key_of(U"am")},
                                             {U"'re", U"are", token_key_of(U"are")},
                                             {U"'ve", U"have", token_key_of(U"have")},
                                             {U"'ll", U"will", token_key_of(U"will")},
                                             {U"'d", U"would", token_key_of(U"would")},
                                             {U"'s", U"is", token_key_of(U"is")}}};

// ending_after tells the endings by their places in kEndings, and the byte reading of
// contractions looks among the words written out whole only at those of five to seven letters
// where a word holds an apostrophe.
static_assert(kEndings[0].ending == U"n't"sv && kEndings[1].ending == U"'m"sv &&
              kEndings[2].ending == U"'re"sv && kEndings[3].ending == U"'ve"sv &&
              kEndings[4].ending == U"'ll"sv && kEndings[5].ending == U"'d"sv &&
              kEndings[6].ending == U"'s"sv);
static_assert(std::all_of(kWhole.begin(), kWhole.end(), [](const auto& whole) {
    return whole.first.find(U'\'') == std::u32string_view::npos ||
           (whole.first.size() >= 5 && whole.first.size() <= 7);
}));

// The ending of a lower-cased word with one apostrophe, at `apostrophe`, as the first of
// kEndings that ends it would be: each is an apostrophe and the letters after it ("n't" the
// "n" before it too), so the letters after it tell the one. Nothing where none is, or where
// no letter would be left before it.
const Ending* ending_after(std::u32string_view word, std::size_t apostrophe) {
    const char32_t* const after = word.data() + apostrophe + 1;
    if (apostrophe == 0)
        return nullptr;
    switch (word.size() - apostrophe - 1) {
        case 1:
            switch (after[0]) {
                case U't':
                    return apostrophe >= 2 && word[apostrophe - 1] == U'n' ? &kEndings[0] : nullptr;
                case U'm':
                    return &kEndings[1];
                case U'd':
                    return &kEndings[5];
                case U's':
                    return &kEndings[6];
                default:
                    return nullptr;
            }
        case 2:
            if (after[0] == U'r' && after[1] == U'e')
                return &kEndings[2];
            if (after[0] == U'v' && after[1] == U'e')
                return &kEndings[3];
            if (after[0] == U'l' && after[1] == U'l')
                return &kEndings[4];
            return nullptr;
        default:
            return nullptr;
    }
}

// Contractions written out, from the lower-cased piece in `s.lowered`; the rest of a word's
// apostrophes fall away.
void add_expanded(Scratch& s, std::uint32_t at) {
    std::u32string& word = s.lowered;
    bool apostrophes = false;
    for (char32_t& c : word) {
        if (is_apostrophe(c)) {
            c = U'\'';
            apostrophes = true;
        }
    }
    const std::u32string_view view(word);
    // Told by their size and first letter before their letters: most words are none of them.
    for (const auto& [whole, parts] : kWhole) {
        if (view.size() == whole.size() && view.front() == whole.front() && view == whole) {
            for (const auto p : parts) {
                if (!p.empty())
                    s.add_word(p, at);
            }
            return;
        }
    }
    if (!apostrophes) {
        if (!view.empty())
            s.add_word(view, at);
        return;
    }
    for (const Ending& e : kEndings) {
        if (view.size() > e.ending.size() && view.back() == e.ending.back() &&
            view.ends_with(e.ending)) {
            const std::size_t words_before = s.words.size();
            s.add_word_without_apostrophes(view.substr(0, view.size() - e.ending.size()), at);
            if (s.words.size() > words_before) {
                s.add_word(e.full, at);
                return;
            }
        }
    }
    s.add_word_without_apostrophes(view, at);
}

// A word piece lower-cased into the words, its contractions written out. Most words hold no
// apostrophe and are no contraction: they are written once, their key taken as they go.
void add_lowered_word(Scratch& s, std::u32string_view piece, std::uint32_t at) {
    LetterStore& letters = s.word_letters;
    const std::size_t from = letters.size();
    std::uint64_t key = kKeyBasis;
    bool apostrophes = false;
    for (const char32_t c : piece) {
        if (c < 0x80) {
            const char32_t l = c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
            letters.push_back(l);
            key = key_step(key, l);
            apostrophes = apostrophes || l == U'\'';
            continue;
        }
        auto put = [&](char32_t l) {
            letters.push_back(l);
            key = key_step(key, l);
            apostrophes = apostrophes || is_apostrophe(l);
        };
        emit_lower(c, put);
    }
    const std::size_t size = letters.size() - from;
    // "cannot", "gonna", "wanna", "gotta": the contractions written without an apostrophe.
    const bool maybe_whole =
        (size == 5 || size == 6) &&
        (letters[from] == U'c' || letters[from] == U'g' || letters[from] == U'w');
    if (!apostrophes && !maybe_whole && size > 0) {
        Word& w = s.new_word();
        w.from = static_cast<std::uint32_t>(from);
        w.to = static_cast<std::uint32_t>(letters.size());
        w.at = at;
        w.key = key;
        letters.push_back(U' ');
        return;
    }
    s.lowered.assign(letters.view().substr(from, size));
    letters.resize(from);
    add_expanded(s, at);
}

struct Emitter {
    CueTokens& out;

    void token(std::u32string_view letters, std::uint64_t key, bool cjk, std::uint32_t at) {
        push(letters, key, static_cast<std::uint32_t>(letters.size()) * (cjk ? 2U : 1U), at)
            .filler = is_filler_word(letters);
    }
    void token(std::u32string_view letters, bool cjk, std::uint32_t at) {
        token(letters, token_key_of(letters), cjk, at);
    }
    // A token whose key and hesitation mark were told before (a unit's symbol).
    void told_token(std::u32string_view letters, std::uint64_t key, bool filler, std::uint32_t at) {
        push(letters, key, static_cast<std::uint32_t>(letters.size()), at).filler = filler;
    }
    void sign(char32_t c, std::uint32_t at) { token(std::u32string_view(&c, 1), false, at); }
    void number(double value, std::uint32_t at) {
        // Most numbers are whole and below ten thousand: "#" and up to four digits, as the
        // general way below writes them, with no loop over them.
        if (value >= 0.0 && value < 10000.0) {
            const auto whole = static_cast<std::uint32_t>(value);
            if (static_cast<double>(whole) == value) {
                small_number(whole, at);
                return;
            }
        }
        any_number(value, at);
    }

  private:
    // The keys of "#0" to "#99": a small number's key starts from the one of its first two
    // digits, with no step for them.
    static constexpr std::array<std::uint64_t, 100> kSmallKeys = [] {
        std::array<std::uint64_t, 100> keys{};
        for (std::uint32_t n = 0; n < 100; ++n) {
            std::uint64_t key = token_key_step(kTokenKeyBasis, U'#');
            if (n >= 10)
                key = token_key_step(key, U'0' + n / 10);
            keys[n] = token_key_step(key, U'0' + n % 10);
        }
        return keys;
    }();

    void small_number(std::uint32_t whole, std::uint32_t at) {
        char32_t* const letters = out.letters.room_for(5);
        letters[0] = U'#';
        std::size_t size = 1;
        const auto put = [&](std::uint32_t digit) { letters[size++] = U'0' + digit; };
        if (whole >= 1000)
            put(whole / 1000);
        if (whole >= 100)
            put(whole / 100 % 10);
        if (whole >= 10)
            put(whole / 10 % 10);
        put(whole % 10);
        std::uint64_t key = kSmallKeys[whole < 100 ? whole : whole / 100];
        if (whole >= 100) {
            key = key_step(key, U'0' + whole / 10 % 10);
            key = key_step(key, U'0' + whole % 10);
        }
        const std::size_t from = out.letters.size();
        out.letters.added(size);
        push_from(from, key, kNumberWeight, at);  // a number is no hesitation
    }
    [[gnu::noinline]] void any_number(double value, std::uint32_t at) {
        // Most numbers are whole: "#", a minus and the digits, written where the letters go and
        // keyed as they are written.
        const auto whole = static_cast<long long>(value > -1e15 && value < 1e15 ? value : 0.0);
        if (value > -1e15 && value < 1e15 && static_cast<double>(whole) == value) {
            std::array<char32_t, 20> digits;
            std::size_t count = digits_backwards(whole, digits);
            char32_t* const letters = out.letters.room_for(count + 2);
            std::size_t size = 0;
            std::uint64_t key = kKeyBasis;
            const auto put = [&](char32_t c) {
                letters[size++] = c;
                key = key_step(key, c);
            };
            put(U'#');
            if (whole < 0)
                put(U'-');
            while (count > 0)
                put(digits[--count]);
            const std::size_t from = out.letters.size();
            out.letters.added(size);
            push_from(from, key, kNumberWeight, at);  // a number is no hesitation
            return;
        }
        std::array<char32_t, 64> room;  // written before it is read
        const std::u32string_view letters = number_text(value, room);
        push(letters, token_key_of(letters), kNumberWeight, at);
    }

    CueToken& push(std::u32string_view letters, std::uint64_t key, std::uint32_t weight,
                   std::uint32_t at) {
        const std::size_t from = out.letters.size();
        out.letters.append(letters);
        return push_from(from, key, weight, at);
    }
    // The token of the letters from `from` to the store's end.
    CueToken& push_from(std::size_t from, std::uint64_t key, std::uint32_t weight,
                        std::uint32_t at) {
        CueToken& t = out.tokens.emplace_back();
        t.source = at;
        t.letters_from = static_cast<std::uint32_t>(from);
        t.letters_to = static_cast<std::uint32_t>(out.letters.size());
        t.key = key;
        t.weight = weight;
        return t;
    }
};

// A spelt or written number starting at words[i]: its value and how many words it takes.
struct Reading {
    double value = 0.0;
    std::size_t used = 0;  // its unit's words too
    // The unit said after it (an index of the tables' unit symbols, -1 for none) and the word
    // it starts in.
    std::int32_t unit = -1;
    std::size_t unit_at = 0;
    bool bare = false;       // started at "hundred" or a scale word, as "a hundred" does
    bool whole_word = true;  // no more than one atom: "nine", "21st" (not "two hundred")
};

// "1/3", "3/4": a fraction written with a small denominator; other numbers around a slash
// ("24/7", "9/11") are read one by one.
std::optional<double> written_fraction(std::u32string_view w) {
    const std::size_t slash = w.find(U'/');
    if (slash == std::u32string_view::npos || slash == 0 || slash + 1 >= w.size() || w.size() > 5)
        return std::nullopt;
    const std::u32string_view a = w.substr(0, slash);
    const std::u32string_view b = w.substr(slash + 1);
    const auto all_digits = [](std::u32string_view x) {
        return std::all_of(x.begin(), x.end(), [](char32_t c) { return is_digit(c); });
    };
    if (!all_digits(a) || !all_digits(b))
        return std::nullopt;
    const double num = *digits_value(a);
    const double den = *digits_value(b);
    if (num <= 0 || den > 10 || num >= den)
        return std::nullopt;
    return num / den;
}

class NumberReader {
  public:
    NumberReader(const TokenVocabulary::Tables& tables, const Scratch& s) : t_(tables), s_(s) {}

    // One atom: digits ("300", "2.3", "21st") or the longest spelt phrase below 1000. Taken in
    // where it is asked: every number read asks it once or twice, and its reading is kept where
    // the caller weighs it.
    [[gnu::always_inline]] std::optional<Reading> atom(std::size_t i) const {
        if (i >= size())
            return std::nullopt;
        const std::u32string_view w = s_.word(i);
        if (!w.empty() && is_digit(w.front())) {
            // Most are a few digits alone, with no suffix or separator to read first.
            if (const auto value = plain_digits_value(w))
                return Reading{*value, 1};
            std::u32string_view digits = w;
            for (const std::u32string_view suffix : {U"st"sv, U"nd"sv, U"rd"sv, U"th"sv}) {
                if (is_digit(digits.back()))
                    break;  // no ordinal's suffix
                if (digits.size() > 2 && digits.ends_with(suffix)) {
                    digits.remove_suffix(2);
                    break;
                }
            }
            if (const auto v = digits_value(digits))
                return Reading{*v, 1};
            if (const auto v = written_fraction(w))
                return Reading{*v, 1};
            // "5kg", "200ms": digits and a unit's symbol as one word; a single letter after
            // digits is as often no unit ("1990s", "5G").
            std::size_t letters = 0;
            while (letters < w.size() &&
                   (is_digit(w[letters]) || w[letters] == U'.' || w[letters] == U','))
                ++letters;
            if (letters + 1 < w.size()) {
                const auto v = digits_value(w.substr(0, letters));
                const std::size_t from = s_.words[i].from + letters;
                if (const auto unit = v ? unit_from(from, i) : std::nullopt) {
                    Reading r{*v, unit->second - i};
                    r.unit = static_cast<std::int32_t>(unit->first);
                    r.unit_at = i;
                    return r;
                }
            }
            return std::nullopt;
        }
        // A number word no spelt number starts with ("and", "hundred") is no atom.
        if (!is(i, Kind::kPhraseStart))
            return std::nullopt;
        std::optional<Reading> best;
        if (t_.keys_name_words) {
            // The phrase named by its words' keys in turn: a number word's key names it.
            std::uint32_t node = 0;
            const double* value = nullptr;  // the longest phrase's so far, and its words
            std::size_t used = 0;
            for (std::size_t n = 0; n < kLongestPhrase && i + n < size(); ++n) {
                if (!number_word(i + n))
                    break;
                const auto step = t_.keyed_phrases.step(node, s_.words[i + n].key);
                if (step.value != nullptr) {
                    value = step.value;
                    used = n + 1;
                }
                if (step.node == 0)
                    break;  // no longer phrase starts so
                node = step.node;
            }
            if (value == nullptr)
                return std::nullopt;
            return Reading{*value, used};
        }
        std::uint64_t key = 0;
        for (std::size_t n = 0; n < kLongestPhrase && i + n < size(); ++n) {
            if (!number_word(i + n))
                break;
            // The phrase's key goes on from the words before it, a blank between.
            key = n == 0 ? s_.words[i].key : token_key_of(s_.word(i + n), key_step(key, U' '));
            const std::u32string_view phrase =
                s_.letters_between(s_.words[i].from, s_.words[i + n].to);
            if (const double* found = t_.phrases.find(phrase, key))
                best = Reading{*found, n + 1};
        }
        return best;
    }

    // An atom after a number's first, as a scale, the decimal word, "and" or a year's second
    // half goes on from it: few numbers go on, so it is asked out of the way of the first's.
    [[gnu::noinline]] std::optional<Reading> atom_after(std::size_t i) const { return atom(i); }

    // Whether a number may start at words[i]: digits, or a number word. Most words are
    // neither, and are told so without a reading (taken in where it is asked, for every word
    // of a run).
    [[gnu::always_inline]] bool may_start(std::size_t i) const {
        const std::u32string_view w = s_.word(i);
        return !w.empty() && (is_digit(w.front()) || number_word(i));
    }

    // The number starting at words[i]; with `seed`, the number words from words[i] on go on
    // from that value ("and a half" read: "million").
    std::optional<Reading> read(std::size_t i, std::optional<double> seed = std::nullopt) const {
        std::optional<Reading> first = seed ? Reading{*seed, 0} : atom(i);
        bool bare = false;
        if (!first && i < size() && spelt(i) && number_word(i)) {
            // "hundred", "thousand" said alone, as after "a": one of them.
            if (is(i, Kind::kHundred))
                first = Reading{100.0, 1};
            else if (is(i, Kind::kScale))
                first = Reading{1.0, 0};
            bare = first.has_value();
        }
        if (!first)
            return std::nullopt;
        if (first->unit >= 0)
            return first;  // "5kg": nothing goes on from it
        // Most words after a number neither are number words nor join its parts, and end it
        // before any of the ways it may go on is weighed.
        const std::size_t after = i + first->used;
        Reading r{0.0 + first->value, first->used};  // a sum, as a total is: -0.0 reads as 0
        if (after < size() && (kind(after) & kGoesOn) != 0) {
            const Total total = go_on(i, first->used, first->value);
            r.value = total.value;
            r.used = total.at - i;
        }
        r.bare = bare;
        r.whole_word = !bare && !seed && r.used == first->used;
        // A unit's first word is one a reading takes: most words after a number are not.
        const std::size_t at = i + r.used;
        if (at < size() && is(at, Kind::kUnitStart)) {
            if (const auto [unit, next] = unit_at(at); next != 0) {
                r.unit = static_cast<std::int32_t>(unit);
                r.unit_at = at;
                r.used = next - i;
            }
        }
        return r;
    }

    // The unit said from letter `from` of the words' letters (where words[i] starts, or a
    // number's symbol in it) over words[i..]: its symbol's index and the word after it.
    std::optional<std::pair<std::uint32_t, std::size_t>> unit_from(std::size_t from,
                                                                   std::size_t i) const {
        if (t_.units.empty())
            return std::nullopt;
        std::optional<std::pair<std::uint32_t, std::size_t>> best;
        const std::u32string_view first = s_.letters_between(from, s_.words[i].to);
        const bool whole = from == s_.words[i].from;
        std::uint64_t key = whole ? s_.words[i].key : token_key_of(first);
        // Most words after a number start no unit: the longer phrases are then not keyed.
        if (whole ? !is(i, Kind::kUnitStart) : t_.unit_starts.find(first, key) == nullptr)
            return std::nullopt;
        if (whole && t_.keys_name_words) {
            if (const auto [unit, next] = keyed_unit_at(i); next != 0)
                return std::pair{unit, next};
            return std::nullopt;
        }
        for (std::size_t n = 0; n < t_.longest_unit && i + n < size(); ++n) {
            if (n > 0)
                key = token_key_of(s_.word(i + n), key_step(key, U' '));
            const std::u32string_view phrase = s_.letters_between(from, s_.words[i + n].to);
            if (const std::uint32_t* unit = t_.units.find(phrase, key))
                best = std::pair{*unit, i + n + 1};
        }
        return best;
    }

    bool minus_word(std::size_t i) const { return i < size() && is(i, Kind::kMinus); }

    // What words[i] is to the readings (taken in where it is asked, as Scratch::kind is).
    [[gnu::always_inline]] std::uint32_t kind(std::size_t i) const { return s_.kind(t_, i); }
    [[gnu::always_inline]] bool is(std::size_t i, Kind k) const { return (kind(i) & k) != 0; }

  private:
    // The unit said from words[i] on, words[i] being the first word of one, as unit_from
    // reads it: its symbol's index and the word after it (0: none). Most units said after a
    // number are named by their words' keys, with no letters to look at and the answer kept
    // in registers.
    [[gnu::noinline]] std::pair<std::uint32_t, std::size_t> unit_at(std::size_t i) const {
        if (!t_.keys_name_words || t_.units.empty()) {
            const auto unit = unit_from(s_.words[i].from, i);
            return unit ? *unit : std::pair<std::uint32_t, std::size_t>{0, 0};
        }
        return keyed_unit_at(i);
    }
    // The unit named by the keys of words[i..] in turn, as a spelt number is (atom): every word
    // of a unit is one a reading takes. Its symbol's index and the word after it (0: none).
    [[gnu::always_inline]] std::pair<std::uint32_t, std::size_t> keyed_unit_at(
        std::size_t i) const {
        std::pair<std::uint32_t, std::size_t> best{0, 0};
        std::uint32_t node = 0;
        for (std::size_t n = 0; n < t_.longest_unit && i + n < size(); ++n) {
            if (n > 0 && kind(i + n) == 0)
                break;
            const auto step = t_.keyed_units.step(node, s_.words[i + n].key);
            if (step.value != nullptr)
                best = std::pair{*step.value, i + n + 1};
            if (step.node == 0)
                break;
            node = step.node;
        }
        return best;
    }

    // What may go on from a number: a number word, or one that joins its parts.
    static constexpr std::uint32_t kGoesOn = Kind::kNumberWord | Kind::kScale | Kind::kHundred |
                                             Kind::kDecimal | Kind::kAnd | Kind::kPhraseStart;
    // A number's value once what goes on from its first atom is read, and the word after it.
    struct Total {
        double value = 0.0;
        std::size_t at = 0;
    };
    // The words going on from the first atom (of `first_used` words and value `first_value`)
    // of the number starting at words[i]: out of the way of the numbers said in one atom,
    // which most are.
    [[gnu::noinline]] Total go_on(std::size_t i, std::size_t first_used, double first_value) const {
        double total = 0.0;
        double current = first_value;
        std::size_t at = i + first_used;
        bool fraction = !is_whole(current);
        while (at < size()) {
            const std::uint32_t kind_at = kind(at);
            if ((kind_at & kGoesOn) == 0)
                break;
            if (const double* scale = (kind_at & Kind::kScale) != 0
                                          ? t_.scales.find(s_.word(at), s_.words[at].key)
                                          : nullptr) {
                total += current * *scale;
                current = 0.0;
                ++at;
                const std::size_t j = spelt_and(at) ? at + 1 : at;
                const auto more = atom_after(j);
                if (!more || more->value >= *scale)
                    break;
                current = more->value;
                fraction = !is_whole(current);
                at = j + more->used;
                continue;
            }
            if (!fraction && (kind_at & Kind::kDecimal) != 0) {
                // "two point three": the digits after the decimal word.
                std::string plain = ".";
                std::size_t k = at + 1;
                for (auto d = atom_after(k); d && d->value < 10 && is_whole(d->value);
                     d = atom_after(k)) {
                    plain.push_back(static_cast<char>('0' + static_cast<int>(d->value)));
                    k += d->used;
                }
                if (plain.size() == 1)
                    break;
                current += std::strtod(plain.c_str(), nullptr);
                fraction = true;
                at = k;
                continue;
            }
            // "twelve hundred" (and "twelve hundred and five", below).
            if (!fraction && at == i + first_used && current > 10 && current < 100 &&
                is_whole(current) && (kind_at & Kind::kHundred) != 0) {
                current *= 100;
                ++at;
                continue;
            }
            // "one hundred and five".
            if (!fraction && current >= 100 && is_hundreds(current)) {
                const std::size_t j = spelt_and(at) ? at + 1 : at;
                const auto more = spelt(j) ? atom_after(j) : std::nullopt;
                if (more && more->value < 100) {
                    current += more->value;
                    at = j + more->used;
                    continue;
                }
                break;
            }
            // "twenty nineteen", "nineteen eighty four": a year said in two halves.
            if (at == i + first_used && spelt(i) && spelt(at) && current >= 10 && current < 100) {
                const auto more = atom_after(at);
                if (more && more->value >= 10 && more->value < 100 && is_whole(more->value)) {
                    current = current * 100 + more->value;
                    at += more->used;
                }
            }
            break;
        }
        return Total{total + current, at};
    }

    std::size_t size() const { return s_.words.size(); }
    [[gnu::always_inline]] bool number_word(std::size_t i) const {
        return (kind(i) & Kind::kNumberWord) != 0;
    }
    [[gnu::always_inline]] bool spelt(std::size_t i) const {
        return i < size() && !s_.word(i).empty() && !is_digit(s_.word(i).front());
    }
    // "and" joining spelt parts of one number.
    bool spelt_and(std::size_t i) const {
        return i + 1 < size() && is(i, Kind::kAnd) && spelt(i + 1) && atom(i + 1);
    }

    const TokenVocabulary::Tables& t_;
    const Scratch& s_;
};

// The tokens a text's reading has written so far, which an idiom takes back into what comes
// after them ("half past" before "nine", "the third of" before "march"). `k` counts from the
// last (1).
class Behind {
  public:
    Behind(CueTokens& out, std::size_t first) : out_(out), first_(first) {}

    // A word an idiom looks back at, keyed as the program is built: told by its token's key.
    struct Said {
        consteval Said(std::u32string_view letters) : key(token_key_of(letters)) {}
        std::uint64_t key;
    };

    std::size_t size() const { return out_.tokens.size() - first_; }
    bool is(std::size_t k, Said w) const { return k <= size() && key(k) == w.key; }
    // Whether there is a token `k` and it is no number (whose letters start with "#", which
    // no word's do).
    bool word(std::size_t k) const {
        if (k > size())
            return false;
        const std::u32string_view l = letters(k);
        return l.empty() || l.front() != U'#';
    }
    // A number token's value.
    std::optional<double> number(std::size_t k) const {
        if (k > size())
            return std::nullopt;
        const std::u32string_view l = letters(k);
        if (l.size() < 2 || l.front() != U'#')
            return std::nullopt;
        // A whole number's digits, as Emitter::number writes most: read as strtod reads them
        // (exactly, up to 15 digits).
        const bool negative = l[1] == U'-';
        const std::u32string_view digits = l.substr(negative ? 2 : 1);
        if (!digits.empty() && digits.size() <= 15 &&
            std::all_of(digits.begin(), digits.end(), [](char32_t c) { return is_digit(c); })) {
            double value = 0.0;
            for (const char32_t d : digits)
                value = value * 10.0 + static_cast<double>(d - U'0');
            return negative ? -value : value;
        }
        std::array<char, 64> room{};
        for (std::size_t i = 1; i < l.size() && i < room.size(); ++i)
            room[i - 1] = static_cast<char>(l[i]);
        return std::strtod(room.data(), nullptr);
    }
    // A whole number token from `least` to `most`.
    std::optional<int> whole(std::size_t k, int least, int most) const {
        const auto v = number(k);
        if (!v || !is_whole(*v) || *v < least || *v > most)
            return std::nullopt;
        return static_cast<int>(*v);
    }
    std::u32string_view letters(std::size_t k) const {
        return out_.letters_of(out_.tokens[out_.tokens.size() - k]);
    }
    std::uint64_t key(std::size_t k) const { return out_.tokens[out_.tokens.size() - k].key; }
    // Takes back the last `n` tokens; where the first of them was read from.
    std::uint32_t pop(std::size_t n) {
        std::uint32_t at = 0;
        for (std::size_t k = 0; k < n; ++k) {
            at = out_.tokens.back().source;
            out_.letters.resize(out_.tokens.back().letters_from);
            out_.tokens.pop_back();
        }
        return at;
    }

  private:
    CueTokens& out_;
    std::size_t first_;
};

// The parts an English fraction's word cuts a whole into ("third", "quarters": 3, 4), by the
// word's letters and key; 0 for a word that is none.
int english_denominator(const TokenVocabulary::Tables& t, std::u32string_view w,
                        std::uint64_t key) {
    const int* parts = t.denominators.find(w, key);
    return parts == nullptr ? 0 : *parts;
}

// A month's name as a date reads it, when `letters` (of key `key`) name one.
std::optional<std::u32string_view> month_of(const TokenVocabulary::Tables& t,
                                            std::u32string_view letters, std::uint64_t key) {
    if (t.month_names.empty())
        return std::nullopt;
    const int* month = t.months.find(letters, key);
    if (month == nullptr)
        return std::nullopt;
    return std::u32string_view(t.month_names[static_cast<std::size_t>(*month - 1)]);
}

// The spoken forms of numbers among a run's words: a number with its unit, and the idioms
// that read as one ("minus three", "half past nine" as "9:30", "a quarter to ten" as "9:45",
// "one and a half million", "the third of march" as "March 3rd"). Each form writes its tokens
// as the written form's reading does.
class SpokenReader {
  public:
    SpokenReader(const TokenVocabulary::Tables& t, const Scratch& s, Emitter& emit,
                 std::size_t first_token)
        : t_(t), s_(s), reader_(t, s), emit_(emit), behind_(emit.out, first_token) {}

    // Reads what starts at words[i] and writes its tokens: the words it took (0: none).
    std::size_t read(std::size_t i) {
        // What the word is to the readings, told once: every form below starts at a word of a
        // kind, or at digits.
        const std::uint32_t kind = reader_.kind(i);
        const bool may_start = reader_.may_start(i);
        // Most words of a run start neither a number nor an idiom.
        if (!may_start && (kind & Kind::kIdiomStart) == 0)
            return 0;
        const std::uint32_t at = s_.words[i].at;
        // "minus three", "-3"; not "five minus three".
        const bool sign_written = s_.word(i) == kMinusWord;
        if (sign_written && (i + 1 >= s_.words.size() || !reader_.may_start(i + 1)))
            return 1;  // a sign no number came for reads as nothing
        if ((kind & Kind::kMinus) != 0 && i + 1 < s_.words.size() && reader_.may_start(i + 1) &&
            (sign_written || !behind_.number(1))) {
            if (auto number = reader_.read(i + 1)) {
                number->value = -number->value;
                number->whole_word = false;
                write(*number, at);
                return 1 + number->used;
            }
        }
        if (t_.english && (kind & Kind::kDenominator) != 0) {
            if (const std::size_t used = fraction(i))
                return used;
        }
        if ((kind & Kind::kDecimal) != 0) {
            // "point five": a number below one.
            if (auto number = reader_.read(i, 0.0); number && number->used > 0) {
                number->whole_word = false;
                write(*number, at);
                return number->used;
            }
        }
        auto number = may_start ? reader_.read(i) : std::nullopt;
        if (!number) {
            if ((kind & Kind::kCurrency) != 0) {
                if (const std::size_t used = a_currency_with_cents(i))
                    return used;
            }
            if ((kind & Kind::kMonth) != 0) {
                if (const auto month = month_of(t_, s_.word(i), s_.words[i].key))
                    return date_after_day(*month, at) ? 1 : 0;
            }
            return 0;
        }
        if (t_.english && number->bare && behind_.is(1, U"a"sv)) {
            // "a hundred and twenty eight", "half a million".
            const std::uint32_t from = behind_.pop(1);
            if (behind_.is(1, U"half"sv)) {
                behind_.pop(1);
                number->value /= 2;
            }
            write(*number, from);
            return number->used;
        }
        if (number->unit < 0 && number->whole_word) {
            // The forms of a number said alone take a word of a kind next to it (a currency
            // or a fraction's parts after it, its own word a fraction's) or a word before it
            // ("past", "the", a month): told from the words' kinds, and whether a word is
            // behind it at all, before any form is tried.
            const std::size_t next = i + number->used;
            const std::uint32_t next_kind = next < s_.words.size() ? reader_.kind(next) : 0;
            if (((kind | next_kind) & (Kind::kCurrency | Kind::kDenominator)) != 0) {
                if (const std::size_t used = amount_with_cents(*number, i, at))
                    return used;
                if (t_.english) {
                    if (const std::size_t used = fraction_said(*number, i, at))
                        return used;
                }
            }
            if (behind_.word(1)) {
                if (t_.english && time_said(number->value, at))
                    return number->used;
                if (t_.german && german_time_said(number->value, at))
                    return number->used;
                if (date_before_day(number->value, at))
                    return number->used;
            }
        }
        write(*number, at);
        return number->used;
    }

  private:
    // "three pounds fifty", "five dollars ninety nine": read as "£3.50", "$5.99" are.
    // `take_back`: tokens before it that the amount takes in ("a" of "a dollar fifty").
    std::size_t amount_with_cents(const Reading& whole, std::size_t i, std::uint32_t at,
                                  std::size_t take_back = 0) {
        const std::size_t sign_at = i + whole.used;
        if (sign_at + 1 >= s_.words.size() || !is_whole(whole.value))
            return 0;
        const auto sign =
            reader_.is(sign_at, Kind::kCurrency) ? currency_sign(s_.word(sign_at)) : std::nullopt;
        if (!sign || s_.word(sign_at + 1).empty() || is_digit(s_.word(sign_at + 1).front()) ||
            !reader_.may_start(sign_at + 1))
            return 0;
        const auto cents = reader_.read(sign_at + 1);
        if (!cents || !cents->whole_word || cents->unit >= 0 || !is_whole(cents->value) ||
            cents->value < 1 || cents->value > 99)
            return 0;
        const std::uint32_t from = take_back > 0 ? behind_.pop(take_back) : at;
        emit_.number(whole.value + cents->value / 100, from);
        emit_.sign(*sign, s_.words[sign_at].at);
        return whole.used + 1 + cents->used;
    }

    // "a dollar fifty": read as "$1.50" is.
    std::size_t a_currency_with_cents(std::size_t i) {
        if (!reader_.is(i, Kind::kCurrency) || !behind_.is(1, U"a"sv) || i + 1 >= s_.words.size())
            return 0;
        return amount_with_cents(Reading{1.0, 0}, i, s_.words[i].at, 1);
    }

    // "three quarters", "two thirds", "a third": read as "3/4", "2/3", "1/3" are.
    std::size_t fraction_said(const Reading& number, std::size_t i, std::uint32_t at) {
        const int own = reader_.is(i, Kind::kDenominator)
                            ? english_denominator(t_, s_.word(i), s_.words[i].key)
                            : 0;
        if (own >= 3 && own != 4 && behind_.is(1, U"a"sv) && number.used == 1) {
            emit_.number(1.0 / own, behind_.pop(1));
            return 1;
        }
        const std::size_t next = i + number.used;
        if (own != 0 || next >= s_.words.size())
            return 0;
        const int parts = reader_.is(next, Kind::kDenominator)
                              ? english_denominator(t_, s_.word(next), s_.words[next].key)
                              : 0;
        if (parts == 0 || !is_whole(number.value) || number.value < 1 || number.value >= parts)
            return 0;
        emit_.number(number.value / parts, at);
        return number.used + 1;
    }

    // A number read and its unit's symbol. Taken in where it is called: nearly every number a
    // run holds is written so, and the reading is then not handed over through memory.
    [[gnu::always_inline]] void write(const Reading& r, std::uint32_t at) {
        emit_.number(r.value, at);
        if (r.unit >= 0) {
            const auto unit = static_cast<std::size_t>(r.unit);
            emit_.told_token(t_.unit_symbols[unit], t_.unit_symbol_keys[unit],
                             t_.unit_symbol_fillers[unit], std::max(at, s_.words[r.unit_at].at));
        }
    }

    // "one and a half", "two and a quarter": what was read before "half" takes it in, and the
    // scale and unit after it ("one and a half million dollars").
    std::size_t fraction(std::size_t i) {
        if (!reader_.is(i, Kind::kDenominator))
            return 0;  // neither "half" nor "quarter"
        const std::u32string_view w = s_.word(i);
        const double part = w == U"half"sv ? 0.5 : w == U"quarter"sv ? 0.25 : 0.0;
        if (part == 0.0 || !behind_.is(1, U"a"sv) || !behind_.is(2, U"and"sv))
            return 0;
        const auto whole = behind_.whole(3, 0, 999);
        if (!whole)
            return 0;
        auto number = reader_.read(i + 1, *whole + part);
        if (!number)
            return 0;
        write(*number, behind_.pop(3));
        return 1 + number->used;
    }

    // "half past nine", "a quarter past ten", "a quarter to ten", "twenty past nine", the hour
    // being `hour`: read as "9:30", "10:15", "9:45", "9:20" are.
    bool time_said(double hour, std::uint32_t at) {
        if (!is_whole(hour) || hour < 1 || hour > 12)
            return false;
        const bool past = behind_.is(1, U"past"sv);
        if (!past && !behind_.is(1, U"to"sv))
            return false;
        int minutes = 0;
        std::size_t taken = 2;
        if (behind_.is(2, U"half"sv) && past) {
            minutes = 30;
        } else if (behind_.is(2, U"quarter"sv)) {
            minutes = past ? 15 : 45;
            taken += behind_.is(3, U"a"sv) ? 1 : 0;
        } else if (past) {
            // "twenty past nine", "twenty minutes past nine".
            const bool unit = behind_.is(2, U"min"sv);
            const auto said = behind_.whole(unit ? 3 : 2, 1, 29);
            if (!said)
                return false;
            minutes = *said;
            taken += unit ? 1 : 0;
        } else {
            return false;  // "five to ten" is as often a range as a time
        }
        int h = static_cast<int>(hour);
        if (!past)
            h = h == 1 ? 12 : h - 1;
        const std::uint32_t from = std::min(behind_.pop(taken), at);
        emit_.number(h, from);
        emit_.number(minutes, from);
        return true;
    }

    // "halb drei" (half way to three), "viertel nach drei", "viertel vor drei", the hour being
    // `hour`: read as "2:30", "3:15", "2:45" are.
    bool german_time_said(double hour, std::uint32_t at) {
        if (!is_whole(hour) || hour < 1 || hour > 12)
            return false;
        int h = static_cast<int>(hour);
        int minutes = 0;
        std::size_t taken = 1;
        if (behind_.is(1, U"halb"sv)) {
            minutes = 30;
            h = h == 1 ? 12 : h - 1;
        } else if (behind_.is(2, U"viertel"sv) && behind_.is(1, U"nach"sv)) {
            minutes = 15;
            taken = 2;
        } else if (behind_.is(2, U"viertel"sv) && behind_.is(1, U"vor"sv)) {
            minutes = 45;
            h = h == 1 ? 12 : h - 1;
            taken = 2;
        } else {
            return false;
        }
        const std::uint32_t from = std::min(behind_.pop(taken), at);
        emit_.number(h, from);
        emit_.number(minutes, from);
        return true;
    }

    // "March 3rd", "March the third": the month read before the day goes after it, as "3
    // March" writes it.
    bool date_before_day(double day, std::uint32_t at) {
        if (!is_whole(day) || day < 1 || day > 31)
            return false;
        const bool the = t_.english && behind_.is(1, U"the"sv);
        const std::size_t k = the ? 2 : 1;
        // Most words before a small number are no month's name, told by the filter of the
        // words a reading takes (every month's name is one) before any month is looked up.
        if (k > behind_.size() || !t_.may_be_read_key(behind_.key(k)))
            return false;
        const auto month = month_of(t_, behind_.letters(k), behind_.key(k));
        if (!month)
            return false;
        const std::u32string name(*month);
        const std::uint32_t from = std::min(behind_.pop(k), at);
        emit_.number(day, from);
        emit_.token(name, false, from);
        return true;
    }

    // "3 March", "the third of march": the month after its day, the words between taken in.
    bool date_after_day(std::u32string_view month, std::uint32_t at) {
        const bool of = t_.english && behind_.is(1, U"of"sv);
        const std::size_t k = of ? 2 : 1;
        const auto day = behind_.whole(k, 1, 31);
        if (!day)
            return false;
        std::uint32_t from = at;
        if (of) {
            const bool the = behind_.is(3, U"the"sv);
            from = behind_.pop(the ? 3 : 2);
            emit_.number(*day, from);
        }
        emit_.token(month, false, from == at ? at : from);
        return true;
    }

    const TokenVocabulary::Tables& t_;
    const Scratch& s_;
    NumberReader reader_;
    Emitter& emit_;
    Behind behind_;
};

// A run of Chinese numerals (and digits written among them): "四万", "4万", "二零一九", "三点五".
std::optional<double> chinese_value(std::span<const Piece> run, Scratch& s) {
    bool has_unit = false;
    for (const Piece& p : run) {
        if (p.cjk && chinese_unit(s.first_of(p)))
            has_unit = true;
    }
    if (!has_unit) {
        std::u32string& digits = s.digits;
        digits.clear();
        for (const Piece& p : run) {
            if (p.cjk && is_chinese_point(s.first_of(p)))
                digits.push_back(U'.');
            else if (p.cjk)
                digits.push_back(static_cast<char32_t>(U'0' + *chinese_digit(s.first_of(p))));
            else
                digits += s.text_of(p);
        }
        return digits_value(digits);
    }
    double total = 0.0;    // sections closed by 亿
    double section = 0.0;  // closed by 万
    double group = 0.0;    // below 万
    double digit = 0.0;    // the digit before the next unit, when `has_digit`
    bool has_digit = false;
    double decimal = 0.0;  // after "点" before a unit ("一点五亿"): the next digit's place
    for (const Piece& p : run) {
        if (!p.cjk) {
            const std::optional<double> written = digits_value(s.text_of(p));
            has_digit = written.has_value();
            digit = written.value_or(0.0);
            continue;
        }
        const char32_t c = s.first_of(p);
        if (const auto d = chinese_digit(c)) {
            if (decimal > 0) {
                digit += decimal * *d;
                decimal /= 10;
            } else {
                digit = static_cast<double>(*d);
            }
            has_digit = true;
        } else if (is_chinese_point(c) && has_digit && decimal == 0 && is_whole(digit)) {
            decimal = 0.1;
        } else if (const auto u = chinese_unit(c)) {
            if (decimal > 0 && *u < 1e4)
                return std::nullopt;  // "一点五十": not a number
            decimal = 0;
            if (*u >= 1e4) {
                const double lone = group + section > 0 ? 0.0 : 1.0;
                section = (section + group + (has_digit ? digit : lone)) * *u;
                if (*u >= 1e8) {
                    total += section;
                    section = 0;
                }
                group = 0;
            } else {
                group += (has_digit ? digit : 1.0) * *u;
            }
            has_digit = false;
            digit = 0.0;
        } else {
            return std::nullopt;  // a decimal point among units: not read
        }
    }
    return total + section + group + (has_digit ? digit : 0.0);
}

// How many pieces from `i` say that the number after them is negative ("零下", "负"): 0 when
// none do, or no number follows.
std::size_t chinese_minus(const std::vector<Piece>& pieces, std::size_t i, const Scratch& s) {
    const auto is = [&](std::size_t k, char32_t c) {
        return k < pieces.size() && pieces[k].cjk && s.first_of(pieces[k]) == c;
    };
    const std::size_t sign = is(i, U'零') && is(i + 1, U'下') ? 2
                             : (is(i, U'负') || is(i, U'負')) ? 1
                                                              : 0;
    if (sign == 0 || i + sign >= pieces.size())
        return 0;
    const Piece& next = pieces[i + sign];
    const bool number =
        next.cjk ? chinese_digit(s.first_of(next)).has_value() : is_digit(s.first_of(next));
    return number ? sign : 0;
}

// The unit said in Chinese from piece `i` after a number ("公斤", "摄氏度"): its symbol and the
// pieces it takes.
std::optional<std::pair<std::u32string_view, std::size_t>> chinese_unit_at(
    const std::vector<Piece>& pieces, std::size_t i, const Scratch& s) {
    if (i >= pieces.size() || !pieces[i].cjk)
        return std::nullopt;
    // Most characters after a number start no unit.
    const char32_t first = s.first_of(pieces[i]);
    for (const auto& [said, symbol] : chinese_units()) {
        if (said.front() != first || i + said.size() > pieces.size())
            continue;
        bool same = true;
        for (std::size_t k = 0; k < said.size() && same; ++k)
            same = pieces[i + k].cjk && s.first_of(pieces[i + k]) == said[k];
        if (same)
            return std::pair{symbol, said.size()};
    }
    return std::nullopt;
}

// Where a run of Chinese numerals says an hour: the place of its "点" after the hour's
// numerals ("九点", "十点十五"), 0 for none. A point between plain digits ("三点五") is a
// decimal point, unless the minutes after it hold a unit ("九点十五") or "分" follows.
std::size_t time_point(std::span<const Piece> run, const Scratch& s) {
    for (std::size_t k = 1; k < run.size(); ++k) {
        if (run[k].cjk && is_chinese_point(s.first_of(run[k])))
            return k;
    }
    return 0;
}

// "9:30" reads as "nine thirty"; "9:00" as "nine". The parts are words as written. Numbers
// around a slash are a fraction ("1/3") or each their own ("24/7", "3/4/2024").
void add_clock_parts(Scratch& s, std::u32string_view text, std::uint32_t at) {
    if (text.find(U'/') != std::u32string_view::npos) {
        if (written_fraction(text)) {
            s.add_word(text, at);
            return;
        }
        for (std::size_t from = 0; from <= text.size();) {
            const std::size_t slash = std::min(text.find(U'/', from), text.size());
            add_clock_parts(s, text.substr(from, slash - from), at);
            from = slash + 1;
        }
        return;
    }
    std::size_t from = 0;
    for (bool first_part = true; from <= text.size(); first_part = false) {
        const std::size_t colon = std::min(text.find(U':', from), text.size());
        const std::u32string_view part = text.substr(from, colon - from);
        const bool zeros = part.find_first_not_of(U'0') == std::u32string_view::npos;
        if (first_part || !zeros)
            s.add_word(part, at);
        from = colon + 1;
    }
}

// add_lowered_word over an ASCII piece, from its bytes.
void add_lowered_ascii_word(Scratch& s, std::string_view piece, std::uint32_t at) {
    LetterStore& letters = s.word_letters;
    const std::size_t from = letters.size();
    std::uint64_t key = kKeyBasis;
    bool apostrophes = false;
    const std::size_t size = piece.size();
    // Lower-cased a few letters at a time on the stack, then appended at once; a short word's
    // blank after it goes with it.
    std::array<char32_t, 32> room;
    bool blank = false;
    for (std::size_t done = 0; done < size;) {
        const std::size_t n = std::min(room.size(), size - done);
        for (std::size_t i = 0; i < n; ++i) {
            const char32_t l = kAsciiLowered[static_cast<unsigned char>(piece[done + i])];
            room[i] = l;
            key = key_step(key, l);
            apostrophes = apostrophes || l == U'\'';
        }
        done += n;
        blank = done == size && n < room.size();
        if (blank)
            room[n] = U' ';
        letters.append(std::u32string_view(room.data(), blank ? n + 1 : n));
    }
    const bool maybe_whole =
        (size == 5 || size == 6) &&
        (letters[from] == U'c' || letters[from] == U'g' || letters[from] == U'w');
    if (!apostrophes && !maybe_whole && size > 0) {
        Word& w = s.new_word();
        w.from = static_cast<std::uint32_t>(from);
        w.to = static_cast<std::uint32_t>(from + size);
        w.at = at;
        w.key = key;
        if (!blank)
            letters.push_back(U' ');
        return;
    }
    s.lowered.assign(letters.view().substr(from, size));
    letters.resize(from);
    add_expanded(s, at);
}

// The pieces split_pieces finds in ASCII text, handed over as they close: `on_word(from, to,
// colon, apostrophe)` for a word's bytes (with whether it holds ":" between digits, and an
// apostrophe), `on_sign(at)` for "%" or "$".
template <typename OnWord, typename OnSign>
void read_ascii_pieces(std::string_view text, OnWord& on_word, OnSign& on_sign) {
    const auto byte_at = [&](std::size_t n) { return static_cast<unsigned char>(text[n]); };
    const std::size_t size = text.size();
    bool in_word = false;
    bool colon = false;
    bool apostrophe = false;
    std::size_t word_from = 0;
    enum class Joiner : std::uint8_t { none, apostrophe, digits };
    Joiner joiner = Joiner::none;
    bool joiner_colon = false;
    // Taken in where it is called: it is called for every word.
    const auto close = [&](std::size_t end) __attribute__((always_inline)) {
        if (in_word) {
            on_word(word_from, end, colon, apostrophe);
            in_word = false;
            colon = false;
            apostrophe = false;
        }
    };
    for (std::size_t n = 0; n < size; ++n) {
        const unsigned char c = byte_at(n);
        if (joiner != Joiner::none) {
            const bool stays =
                joiner == Joiner::apostrophe ? kAsciiLetterOrDigit[c] && !is_digit(c) : is_digit(c);
            if (stays) {
                colon = colon || (joiner == Joiner::digits && joiner_colon);
                apostrophe = apostrophe || joiner == Joiner::apostrophe;
            } else {
                close(n - 1);
            }
            joiner = Joiner::none;
        }
        const AsciiClass kind = kAsciiClasses[c];
        // Letters and the blanks after them are most of a text: told before the rest.
        if (kind == AsciiClass::letter) {
            if (!in_word)
                word_from = n;
            in_word = true;
            // The rest of a run of letters changes nothing until it ends.
            while (n + 1 < size && kAsciiLetterOrDigit[byte_at(n + 1)])
                ++n;
            continue;
        }
        if (kind == AsciiClass::other) {
            close(n);
            continue;
        }
        switch (kind) {
            case AsciiClass::letter:
            case AsciiClass::other:
                break;  // told above
            case AsciiClass::apostrophe:
                if (in_word)
                    joiner = Joiner::apostrophe;
                continue;
            case AsciiClass::separator:
                if (in_word && is_digit(byte_at(n - 1))) {
                    joiner = Joiner::digits;
                    joiner_colon = c == ':' || c == '/';
                    continue;
                }
                break;
            case AsciiClass::sign:
                close(n);
                on_sign(n);
                continue;
        }
        close(n);
    }
    // A joiner at the end of the text ends its word before it.
    close(joiner != Joiner::none ? size - 1 : size);
}

// One reading of a text: the steps its words and signs go through, sharing the reading's
// state as members. Set up with a few stores where a reading starts (a text is read for
// nearly every cue a hold weighs, most of them short).
class TextReading {
  public:
    TextReading(const TokenVocabulary::Tables& tables, Scratch& s, CueTokens& out,
                std::string_view text)
        : tables_(tables),
          s_(s),
          out_(out),
          emit_{out},
          text_(text),
          first_token_(out.tokens.size()) {}

    std::size_t first_token() const { return first_token_; }
    // Whether a sign was still waiting for its number at the last reading of the run.
    bool waiting() const { return waiting_; }

    // Reads the pieces of ASCII text, words and the signs "%" and "$", straight from its
    // bytes as split_pieces reads them (nothing decoded, narrowed or stored first).
    void read_ascii() {
        const auto on_word = [this](std::size_t from, std::size_t to, bool colon, bool apostrophe) {
            ascii_word(from, to, colon, apostrophe);
        };
        const auto on_sign = [this](std::size_t at) { ascii_sign(at); };
        read_ascii_pieces(text_, on_word, on_sign);
    }

    // Reads the run of words and the signs waiting in it, and starts a new run.
    void flush_words() {
        // Most texts end with nothing left to read: told where it is called.
        if (s_.words.empty() && s_.pending_signs.empty()) {
            waiting_ = false;
            s_.word_letters.clear();
            return;
        }
        read_run();
    }

    // Reads the pieces of any text, split from its characters: the Unicode way, for text that
    // is not all ASCII (Chinese numerals among them).
    void read_pieces();

  private:
    // The words of the run, each read where a reading takes it and as it stands otherwise.
    [[gnu::noinline]] void read_run() {
        Scratch& s = s_;
        SpokenReader reader(tables_, s, emit_, first_token_);
        for (std::size_t i = 0; i < s.words.size();) {
            if (const std::size_t used = reader.read(i)) {
                i += used;
                flush_pending_signs();
                continue;
            }
            const std::u32string_view w = s.word(i);
            const std::uint32_t kind = s.kind(tables_, i);
            if (const auto sign = (kind & Kind::kCurrency) != 0 ? currency_sign(w) : std::nullopt) {
                emit_.sign(*sign, s.words[i].at);
            } else if ((kind & Kind::kPercent) != 0 &&
                       (w == U"percent"sv ||
                        (i + 1 < s.words.size() && s.word(i + 1) == U"cent"sv))) {
                emit_.token(U"%"sv, false, s.words[i].at);
                i += w == U"per"sv ? 1 : 0;
            } else {
                emit_.token(w, s.words[i].key, false, s.words[i].at);
            }
            ++i;
        }
        // A sign no number came for: written after the words after it.
        waiting_ = !s.pending_signs.empty();
        flush_pending_signs();
        s.clear_words();
    }

    void flush_pending_signs() {
        for (const auto& [sign, at] : s_.pending_signs)
            emit_.sign(sign, at);
        s_.pending_signs.clear();
    }

    void ascii_word(std::size_t from, std::size_t to, bool colon, bool apostrophe) {
        Scratch& s = s_;
        const std::string_view word(text_.data() + from, to - from);  // within the text
        const auto at = static_cast<std::uint32_t>(from);
        // A minus sign before digits, with no letter or digit before it ("-3", not "3-4").
        if (from > 0 && text_[from - 1] == '-' &&
            is_digit(static_cast<unsigned char>(text_[from])) &&
            (from == 1 || !kAsciiLetterOrDigit[static_cast<unsigned char>(text_[from - 2])]))
            s.add_word(kMinusWord, at);
        if (!colon) {
            // A sign waiting for its number keeps every word in the run until it is said.
            if (!s.pending_signs.empty() || !(apostrophe ? emit_plain_ascii_contraction(word, at)
                                                         : emit_plain_ascii_word(word, at)))
                add_lowered_ascii_word(s, word, at);
            return;
        }
        s.lowered.resize(word.size());
        std::copy(word.begin(), word.end(), s.lowered.begin());
        add_clock_parts(s, s.lowered, at);
    }

    void ascii_sign(std::size_t at) {
        flush_words();
        const auto where = static_cast<std::uint32_t>(at);
        if (text_[at] == '%') {
            emit_.token(U"%"sv, false, where);
            return;
        }
        // "$49": the sign is said after the number (the next piece starts with a digit).
        for (std::size_t k = at + 1; k < text_.size(); ++k) {
            const AsciiClass next = kAsciiClasses[static_cast<unsigned char>(text_[k])];
            if (next == AsciiClass::sign)
                break;
            if (next == AsciiClass::letter) {
                if (is_digit(static_cast<unsigned char>(text_[k]))) {
                    s_.pending_signs.emplace_back(U'$', where);
                    return;
                }
                break;
            }
        }
        emit_.token(U"$"sv, false, where);
    }

    // Most words are plain: no number, sign, contraction or "per cent" reading takes them or
    // a part of them, and no reading of the words before them reaches past them. Such a word
    // is a token as it stands, lower-cased straight into the tokens' letters (the run of words
    // before it read first); every other word goes to the run (here when it is a word of
    // letters a reading takes, as it stands). False when the word is left to the general way.
    bool emit_plain_ascii_word(std::string_view word, std::uint32_t at) {
        Scratch& s = s_;
        const std::size_t size = word.size();
        std::array<char32_t, 32> room;
        const char32_t first = kAsciiLowered[static_cast<unsigned char>(word.front())];
        if (size > room.size() || is_digit(first))
            return false;
        // Lower-cased where the token's letters go, and taken in once the word is plain.
        std::uint64_t key = kKeyBasis;
        char32_t* const letters = out_.letters.room_for(size);
        for (std::size_t i = 0; i < size; ++i) {
            const char32_t l = kAsciiLowered[static_cast<unsigned char>(word[i])];
            letters[i] = l;
            key = key_step(key, l);
        }
        // A word no reading starts at ("and" of "one hundred and five"), with no run before
        // it that could take it in, is a token as it stands: the run's reading would write it
        // so and go on from the word after it.
        constexpr std::uint32_t kStartsNothing =
            Kind::kRead | Kind::kNumberWord | Kind::kAnd | Kind::kIdiomStart;
        const std::uint32_t kind = tables_.kind_of(std::u32string_view(letters, size), key);
        // "cannot", "gonna", "wanna", "gotta" are written out in the run.
        if (kind != 0 && (size == 5 || size == 6) &&
            (first == U'c' || first == U'g' || first == U'w'))
            return false;
        if (kind != 0 && ((kind & ~kStartsNothing) != 0 || !s.words.empty())) {
            // A word a reading takes goes to the run as it is, as add_lowered_ascii_word puts
            // it there: read once.
            Word& w = s.new_word();
            w.from = static_cast<std::uint32_t>(s.word_letters.size());
            s.word_letters.append(std::u32string_view(letters, size));
            w.to = static_cast<std::uint32_t>(s.word_letters.size());
            s.word_letters.push_back(U' ');
            w.at = at;
            w.key = key;
            w.kind = kind;
            return true;
        }
        if (s.words.empty()) {
            out_.letters.added(size);
        } else {
            // The run before it is read first, its tokens' letters written where these lay.
            std::copy(letters, letters + size, room.begin());
            flush_words();
            out_.letters.append(std::u32string_view(room.data(), size));
        }
        const std::u32string_view w(out_.letters.data() + out_.letters.size() - size, size);
        CueToken& t = out_.tokens.emplace_back();
        t.source = at;
        t.letters_from = static_cast<std::uint32_t>(out_.letters.size() - size);
        t.letters_to = static_cast<std::uint32_t>(out_.letters.size());
        t.key = key;
        t.weight = static_cast<std::uint32_t>(size);
        t.filler = may_be_ascii_hesitation(size, first) && is_filler_word(w);
        return true;
    }

    // A contraction of plain words ("they're", "don't", "it'll"), written out as the run
    // writes it (add_expanded): the word before its ending and the word the ending stands
    // for, each a token as it stands when neither is a word a reading takes (so, as for a
    // plain word, no reading of the words around them takes them). ASCII letters and one
    // apostrophe only; false for every other word, and for the ones written out whole
    // ("can't", "let's"), which are left to the run.
    // Out of the way of the plain words' reading: few words hold an apostrophe.
    [[gnu::noinline]] bool emit_plain_ascii_contraction(std::string_view word, std::uint32_t at) {
        Scratch& s = s_;
        const std::size_t size = word.size();
        std::array<char32_t, 32> lowered;
        if (size > lowered.size())
            return false;
        // Lower-cased, with the key of the letters before the apostrophe taken as they go, and
        // the key before their last letter (the "n" of "n't" is the ending's).
        std::size_t apostrophes = 0;
        std::size_t apostrophe = 0;
        std::uint64_t key = kKeyBasis;
        std::uint64_t key_before_last = kKeyBasis;
        for (std::size_t i = 0; i < size; ++i) {
            const auto byte = static_cast<unsigned char>(word[i]);
            const char32_t l = kAsciiLowered[byte];
            if (byte == '\'') {
                if (apostrophes++ == 0)
                    apostrophe = i;
            } else if (l - U'a' > U'z' - U'a') {
                return false;
            } else if (apostrophes == 0) {
                key_before_last = key;
                key = key_step(key, l);
            }
            lowered[i] = l;
        }
        const std::u32string_view view(lowered.data(), size);
        if (apostrophes != 1)
            return false;
        // Of the words written out whole, the ones with an apostrophe have five to seven
        // letters ("can't", "won't", "let's", "shan't", "o'clock").
        if (size >= 5 && size <= 7) {
            for (const auto& [whole, parts] : kWhole) {
                if (view == whole)
                    return false;
            }
        }
        // The one apostrophe is the ending's, and the letters after it tell which ending it is:
        // the word before it holds none.
        const Ending* const ending = ending_after(view, apostrophe);
        if (ending == nullptr)
            return false;
        const std::u32string_view stem(view.data(), size - ending->ending.size());
        // The stem ends at the apostrophe, or a letter before it ("n't").
        const std::uint64_t stem_key =
            ending->ending.size() > size - apostrophe ? key_before_last : key;
        if (tables_.kind_of(stem, stem_key) != 0 ||
            tables_.kind_of(ending->full, ending->full_key) != 0)
            return false;
        if (!s.words.empty())
            flush_words();
        emit_.token(stem, stem_key, false, at);
        emit_.token(ending->full, ending->full_key, false, at);
        return true;
    }

    const TokenVocabulary::Tables& tables_;
    Scratch& s_;
    CueTokens& out_;
    Emitter emit_;
    std::string_view text_;
    std::size_t first_token_;
    bool waiting_ = false;  // at the last reading of the run
};

[[gnu::noinline]] void TextReading::read_pieces() {
    Scratch& s = s_;
    Emitter& emit = emit_;
    CueTokens& out = out_;
    const std::size_t first_token = first_token_;
    split_pieces(text_, s);
    const std::vector<Piece>& pieces = s.pieces;
    for (std::size_t i = 0; i < pieces.size();) {
        const Piece& p = pieces[i];
        const std::u32string_view p_text = s.text_of(p);
        if (!p.cjk) {
            if (p_text.size() == 1 && is_currency_char(p_text[0])) {
                // "$49": the sign is said after the number.
                flush_words();
                if (i + 1 < pieces.size() && !pieces[i + 1].cjk &&
                    is_digit(s.first_of(pieces[i + 1])))
                    s.pending_signs.emplace_back(p_text[0], p.at);
                else
                    emit.token(p_text, false, p.at);
                ++i;
                continue;
            }
            if (p_text == U"%"sv) {
                flush_words();
                emit.token(U"%"sv, false, p.at);
                ++i;
                continue;
            }
            // Digits written among Chinese numerals ("4万") are read with them.
            const bool before_unit = i + 1 < pieces.size() && pieces[i + 1].cjk &&
                                     chinese_unit(s.first_of(pieces[i + 1])) && is_digit(p_text[0]);
            if (!before_unit) {
                if (p.negative)
                    s.add_word(kMinusWord, p.at);
                if (p.colon) {
                    add_clock_parts(s, p_text, p.at);
                    ++i;
                    continue;
                }
                add_lowered_word(s, p_text, p.at);
                ++i;
                continue;
            }
        }
        flush_words();
        // A CJK character, or digits before a Chinese unit: a run of numerals is one value.
        std::size_t end = i;
        while (end < pieces.size() &&
               ((pieces[end].cjk && is_chinese_numeral(s.first_of(pieces[end]))) ||
                (!pieces[end].cjk && is_digit(s.first_of(pieces[end])) && end + 1 < pieces.size() &&
                 pieces[end + 1].cjk && is_chinese_numeral(s.first_of(pieces[end + 1])))))
            ++end;
        const auto is_char = [&](std::size_t k, char32_t c) {
            return k < pieces.size() && pieces[k].cjk && s.first_of(pieces[k]) == c;
        };
        Behind behind(out, first_token);
        // "零下三度", "负三": the number after is negative, as "-3" is.
        if (const std::size_t sign = chinese_minus(pieces, i, s); sign > 0) {
            if (!pieces[i + sign].cjk) {
                s.add_word(kMinusWord, pieces[i].at);
                i += sign;
                continue;
            }
            std::size_t to = i + sign;
            while (to < pieces.size() && pieces[to].cjk &&
                   is_chinese_numeral(s.first_of(pieces[to])))
                ++to;
            if (const auto value =
                    chinese_value(std::span(pieces).subspan(i + sign, to - i - sign), s)) {
                emit.number(-*value, pieces[i].at);
                i = to;
                continue;
            }
        }
        // "三公斤", "3度": a unit after a number, as its symbol reads.
        if (behind.number(1)) {
            if (const auto unit = chinese_unit_at(pieces, i, s)) {
                emit.token(unit->first, false, pieces[i].at);
                i += unit->second;
                continue;
            }
        }
        // "九点半", "9点半": half past the hour read before, as "9:30" reads.
        if ((is_char(i, U'点') || is_char(i, U'點')) && is_char(i + 1, U'半') &&
            behind.whole(1, 0, 24)) {
            emit.number(30, pieces[i].at);
            i += 2;
            continue;
        }
        if (const std::size_t point = time_point(std::span(pieces).subspan(i, end - i), s);
            point > 0) {
            // "九点", "九点十五分": the hour, and the minutes said after it.
            const auto hour = chinese_value(std::span(pieces).subspan(i, point), s);
            const std::size_t after = i + point + 1;
            const bool minutes_said =
                after < end &&
                (is_char(end, U'分') ||
                 std::any_of(pieces.begin() + static_cast<std::ptrdiff_t>(after),
                             pieces.begin() + static_cast<std::ptrdiff_t>(end),
                             [&](const Piece& p) { return p.cjk && chinese_unit(s.first_of(p)); }));
            // -1: none said.
            const double minutes =
                minutes_said
                    ? chinese_value(std::span(pieces).subspan(after, end - after), s).value_or(-1)
                    : -1;
            const bool whole_hour = hour && is_whole(*hour) && *hour <= 24;
            if (whole_hour && minutes >= 0 && is_whole(minutes) && minutes < 60) {
                emit.number(*hour, pieces[i].at);
                emit.number(minutes, pieces[i].at);
                i = end + (is_char(end, U'分') ? 1 : 0);
                continue;
            }
            // "一点" is as often "a little" as one o'clock; "九点" before "半" is read above.
            if (whole_hour && after == end && (*hour >= 2 || is_char(end, U'半'))) {
                emit.number(*hour, pieces[i].at);
                i += point;
                continue;
            }
        }
        // A lone unit or point ("万一", "一点") stays a character: it is seldom a number.
        const bool lone_unit =
            end == i + 1 && pieces[i].cjk && !chinese_digit(s.first_of(pieces[i]));
        if (end > i && !lone_unit) {
            // "百分之二十五" is twenty-five percent; "三分之一" a third.
            const bool of = behind.is(2, U"分"sv) && behind.is(1, U"之"sv);
            const bool percent = of && behind.is(3, U"百"sv);
            // The parts a fraction's whole is cut into ("三分之"), 0 for none.
            const double parts = of && !percent ? behind.number(3).value_or(0) : 0;
            if (const auto value = chinese_value(std::span(pieces).subspan(i, end - i), s)) {
                std::uint32_t at = pieces[i].at;
                if (percent || parts > 0)
                    at = behind.pop(3);
                emit.number(parts > 0 ? *value / parts : *value, at);
                if (percent)
                    emit.token(U"%"sv, false, at);
                i = end;
                continue;
            }
        }
        s.lowered.clear();
        append_lower(s.text_of(pieces[i]), s.lowered);
        if (pieces[i].cjk)
            emit.token(s.lowered, true, pieces[i].at);
        else
            s.add_word(s.lowered, pieces[i].at);
        ++i;
    }
}

}  // namespace

TokenVocabulary::TokenVocabulary(std::string_view language, const std::vector<std::string>& terms)
    : tables_(tables_for(language)), read_keys_(tables_->read_key_bits()) {
    Scratch& s = scratch();
    for (const std::string& term : terms) {
        split_pieces(term, s);
        std::u32string joined;
        for (const Piece& p : s.pieces)
            append_lower(s.text_of(p), joined);
        if (!joined.empty())
            terms_.push_back(token_key_of(joined));
    }
}

void TokenVocabulary::tokenize(std::string_view text, CueTokens& out, bool* sign_waits) const {
    read_tokens(text, out, language_utils::is_ascii_text(text), sign_waits);
}

void TokenVocabulary::tokenize_unicode(std::string_view text, CueTokens& out) const {
    read_tokens(text, out, false);
}

void TokenVocabulary::read_tokens(std::string_view text, CueTokens& out, bool ascii,
                                  bool* sign_waits) const {
    Scratch& s = scratch();
    s.clear_words();
    s.pending_signs.clear();
    TextReading reading(*tables_, s, out, text);
    if (ascii)
        reading.read_ascii();
    else
        reading.read_pieces();
    reading.flush_words();
    mark_run(out, reading.first_token());
    if (sign_waits != nullptr)
        *sign_waits = reading.waiting();
}

void TokenVocabulary::mark_run(CueTokens& out, std::size_t first_token) const {
    // "you know" and "I mean" between words are hesitations; so is a word said twice, a
    // phrase said again as one begins again ("they were going to they were going to cancel
    // it"), and the Chinese "那个" and "就是说". The phrases are told by their tokens' keys, so
    // that no token's letters are read.
    constexpr std::uint64_t kNa = token_key_of(U"那");
    constexpr std::uint64_t kGe = token_key_of(U"个");
    constexpr std::uint64_t kJiu = token_key_of(U"就");
    constexpr std::uint64_t kShi = token_key_of(U"是");
    constexpr std::uint64_t kShuo = token_key_of(U"说");
    // The first words of the pairs, by a bit of their keys mixed: most tokens start none of them
    // and are told so by that bit alone.
    constexpr auto pair_bit = [](std::uint64_t key) { return (key * 0x9E3779B97F4A7C15ULL) >> 58; };
    constexpr std::uint64_t kPairStarts = (1ULL << pair_bit(kYouKey)) | (1ULL << pair_bit(kIKey)) |
                                          (1ULL << pair_bit(kNa)) | (1ULL << pair_bit(kJiu));
    const std::size_t token_count = out.tokens.size();
    CueToken* const tokens = out.tokens.begin();
    constexpr std::size_t kLongestRestart = 6;
    for (std::size_t i = first_token; i < token_count; ++i) {
        CueToken& t = tokens[i];
        const std::uint64_t key = t.key;
        if (i > first_token && tokens[i - 1].key == key)
            t.filler = true;
        // A phrase said again is two tokens at least, twice: none starts in the last three.
        if (i + 4 <= token_count) {
            for (std::size_t n = 2; n <= kLongestRestart && i + 2 * n <= token_count; ++n) {
                if (tokens[i + n].key != key)
                    continue;
                std::size_t same = 1;
                while (same < n && tokens[i + same].key == tokens[i + n + same].key)
                    ++same;
                if (same == n) {
                    // The later saying, as for a word said twice: the alignment pairs the first.
                    for (std::size_t k = i + n; k < i + 2 * n; ++k)
                        tokens[k].filler = true;
                    break;
                }
            }
        }
        if (i + 1 == token_count || ((kPairStarts >> pair_bit(key)) & 1) == 0)
            continue;
        const std::uint64_t next = tokens[i + 1].key;
        if ((key == kYouKey && next == kKnowKey) || (key == kIKey && next == kMeanKey) ||
            (key == kNa && next == kGe)) {
            t.filler = true;
            tokens[i + 1].filler = true;
        } else if (key == kJiu && next == kShi && i + 2 < token_count &&
                   tokens[i + 2].key == kShuo) {
            t.filler = true;
            tokens[i + 1].filler = true;
            tokens[i + 2].filler = true;
        }
    }
    // Glossary terms: a token that is one.
    if (!terms_.empty()) {
        for (std::size_t i = first_token; i < out.tokens.size(); ++i) {
            CueToken& t = out.tokens[i];
            t.term = std::find(terms_.begin(), terms_.end(), t.key) != terms_.end();
        }
    }
}

namespace {

// A plain word's letters lower-cased into `letters` (room for 32) and its key; false when it is
// not ASCII letters only, of 1 to 32.
bool plain_letters(std::string_view word, char32_t* letters, std::uint64_t& key) {
    const std::size_t size = word.size();
    if (size - 1 >= 32)  // none, or more than 32
        return false;
    const auto* heard = reinterpret_cast<const unsigned char*>(word.data());
    std::uint64_t h = kKeyBasis;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint32_t l = kPlainLetters[heard[i]];
        if (l == 0)
            return false;
        letters[i] = l;
        h = key_step(h, l);
    }
    key = h;
    return true;
}

// Only words of two or three letters, starting with one of "aehmu", are hesitations ("uh",
// "umm"): most plain words are told so by their size and first letter.
bool is_plain_hesitation(std::u32string_view w) {
    return !w.empty() && may_be_ascii_hesitation(w.size(), w.front()) && is_filler_word(w);
}

}  // namespace

std::optional<CueToken> TokenVocabulary::plain_token(std::string_view word) const {
    std::array<char32_t, 32> letters;
    std::uint64_t key = 0;
    if (!plain_letters(word, letters.data(), key))
        return std::nullopt;
    return plain_of_word(word, key);
}

std::optional<CueToken> TokenVocabulary::plain_of_word(std::string_view word,
                                                       std::uint64_t key) const {
    // Its letters, lower-cased again: only the few words a quick test cannot tell come here.
    std::array<char32_t, 32> letters;
    for (std::size_t i = 0; i < word.size(); ++i)
        letters[i] = static_cast<unsigned char>(word[i]) | 0x20U;
    const std::u32string_view w(letters.data(), word.size());
    if (tables_->is_read_word(w, key))
        return std::nullopt;
    return plain_of(key, w.size(), is_plain_hesitation(w));
}

bool TokenVocabulary::append_plain_token(std::string_view word, std::uint32_t at,
                                         CueTokens& out) const {
    // Lower-cased where the token's letters go, and taken in once the word is plain.
    char32_t* const letters = out.letters.room_for(32);
    std::uint64_t key = 0;
    if (!plain_letters(word, letters, key))
        return false;
    const std::u32string_view w(letters, word.size());
    if (may_be_read_word(key) && tables_->is_read_word(w, key))
        return false;
    CueToken& t = out.tokens.emplace_back();
    t.source = at;
    t.letters_from = static_cast<std::uint32_t>(out.letters.size());
    t.letters_to = static_cast<std::uint32_t>(out.letters.size() + word.size());
    t.key = key;
    t.weight = static_cast<std::uint32_t>(word.size());
    t.filler = is_plain_hesitation(w);
    out.letters.added(word.size());
    return true;
}

const TokenVocabulary& english_vocabulary() {
    static const TokenVocabulary english("en");
    return english;
}

CueTokens cue_tokens(std::string_view text) {
    CueTokens out;
    english_vocabulary().tokenize(text, out);
    return out;
}

std::vector<std::u32string> token_texts(const CueTokens& tokens) {
    std::vector<std::u32string> out;
    out.reserve(tokens.tokens.size());
    for (const CueToken& t : tokens.tokens)
        out.emplace_back(tokens.letters_of(t));
    return out;
}

}  // namespace tarnwick::commands::subtitle_refine
