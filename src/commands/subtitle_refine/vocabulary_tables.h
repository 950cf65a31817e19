#pragma once

// The tables a vocabulary reads texts with: its spelt numbers as phrases, the words a reading
// takes, and their marks, each looked up through an open-addressed hash table of their keys.

#include "commands/subtitle_refine/token_chars.h"

namespace tarnwick::commands::subtitle_refine {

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
    // A dot groups thousands in written numbers ("3.000" is three thousand), as in German and
    // Spanish; elsewhere it is a decimal point.
    bool dot_groups = false;
    // What ends a thousands said as one word ("tausend", "duizend"), where a language writes
    // the hundreds after it in the same word ("dreitausendfünfhundert").
    std::vector<std::u32string> thousand_pieces;

    // Where a word (lower-cased) that no reading takes splits into a thousands said as one
    // word and the number below a thousand said after it in the same word
    // ("dreitausend|fünfhundert", "zwölftausend|dreihundertvierzig"): the size of the first
    // part, 0 for a word that is no such number.
    std::size_t thousands_split(std::u32string_view w) const {
        for (const std::u32string& piece : thousand_pieces) {
            const std::size_t at = w.rfind(piece);
            if (at == std::u32string_view::npos || at == 0 || at + piece.size() >= w.size())
                continue;
            const std::size_t cut = at + piece.size();
            const std::u32string_view head = w.substr(0, cut);
            const std::u32string_view tail = w.substr(cut);
            const double* thousands = phrases.find(head, token_key_of(head));
            const double* below = phrases.find(tail, token_key_of(tail));
            if (thousands != nullptr && below != nullptr && *thousands >= 1000 &&
                std::fmod(*thousands, 1000.0) == 0.0 && *below >= 1 && *below < 1000)
                return cut;
        }
        return 0;
    }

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
        kPer = 1U << 14,  // what a rate is said with before its unit ("per", "pro", a slash)
        kPerAfterUnit = 1U << 15,  // the same only after a unit ("a" of "kilometers a second")
        kDot = 1U << 16,           // "dot", between a version's numbers as "2.1" writes them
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

using Kind = TokenVocabulary::Tables::Kind;

// What a minus sign written before digits ("-3") reads as among the words: no word a text
// holds, so it is never taken for one ("five minus three" is a sum).
constexpr std::u32string_view kMinusWord = U"\u2212";
// What a slash between two words ("km/s", "requests/s") reads as among the words: a rate's
// "per" where a unit follows it, nothing otherwise ("and/or").
constexpr std::u32string_view kSlashWord = U"/";
// What a dot written between two words or before one ("config.yaml", "example.com", ".env")
// reads as among the words: the word said for it, "dot".
constexpr std::u32string_view kWrittenDotWord = U".";
constexpr std::u32string_view kDotWord = U"dot";

// The tables of `language` (a BCP 47 tag; one without spelling rules: English), built once and
// shared. "auto" (or empty) reads the numbers of every language the interface offers that no
// other offered language reads otherwise, English first.
std::shared_ptr<const TokenVocabulary::Tables> tables_for(std::string_view language);

}  // namespace tarnwick::commands::subtitle_refine
