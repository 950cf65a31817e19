#pragma once

// Texts as the word hold compares them: tokens that mean the same whatever way a refiner may
// write them. Case, punctuation and full width fall away; a text in a script without spaces is
// a token per character; contractions are written out ("it'll" as "it will"); a number is one
// value whether spelt ("twenty five", "three hundred thousand", "四万") or in digits ("25",
// "300,000", "4万"), and "%", currency signs, times and ordinals read as their words do
// ("25%" as "twenty five percent", "$49" as "forty nine dollars", "9:30" as "nine thirty",
// "21st" as "twenty first"). Spelt numbers are read with the spelling rules ICU has for the
// language (its spell-out formats, turned into a table of phrases once per language) and,
// for Chinese numerals, by their own rules. Spoken forms read as their written ones: a unit
// after a number as its symbol ("five kilograms" as "5 kg", in the words ICU's measure formats
// give each language), a minus ("minus three" as "-3"), a date ("the third of march" as
// "March 3rd"), and the English and Chinese idioms of amounts and times ("a hundred and five",
// "one and a half million", "half past nine" as "9:30", "a quarter to ten" as "9:45", "三分之一"
// as "1/3", "九点半" as "9:30").

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::commands::subtitle_refine {

// A token's key: its letters taken one after the other (equal letters, equal keys), as the
// FNV-1a hash takes them.
inline constexpr std::uint64_t kTokenKeyBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t token_key_step(std::uint64_t key, char32_t letter) {
    return (key ^ static_cast<std::uint64_t>(letter)) * 0x100000001b3ULL;
}
// The key of `letters`, taken on from `key` (a phrase's key goes on from its first words').
constexpr std::uint64_t token_key_of(std::u32string_view letters,
                                     std::uint64_t key = kTokenKeyBasis) {
    for (const char32_t c : letters)
        key = token_key_step(key, c);
    return key;
}
// The words of the hesitation pairs "you know" and "I mean", by their tokens' keys.
inline constexpr std::uint64_t kYouKey = token_key_of(U"you");
inline constexpr std::uint64_t kKnowKey = token_key_of(U"know");
inline constexpr std::uint64_t kIKey = token_key_of(U"i");
inline constexpr std::uint64_t kMeanKey = token_key_of(U"mean");

// Whether a word of ASCII letters, `first` its first letter lower-cased, may be a hesitation:
// every one written in them has two or three letters and starts with one of "aehmu".
inline bool may_be_ascii_hesitation(std::size_t size, std::uint32_t first) {
    constexpr std::uint32_t kStarts = (1U << ('a' - 'a')) | (1U << ('e' - 'a')) |
                                      (1U << ('h' - 'a')) | (1U << ('m' - 'a')) |
                                      (1U << ('u' - 'a'));
    return (size == 2 || size == 3) && first - 'a' <= 'z' - 'a' &&
           ((kStarts >> (first - 'a')) & 1U) != 0;
}

// An ASCII letter's lower case, 0 for every other byte: a plain word's letters are told and
// lower-cased by one lookup a byte.
inline constexpr std::array<unsigned char, 256> kPlainLetters = [] {
    std::array<unsigned char, 256> table{};
    for (unsigned byte = 'A'; byte <= 'Z'; ++byte) {
        table[byte] = static_cast<unsigned char>(byte | 0x20);
        table[byte | 0x20] = static_cast<unsigned char>(byte | 0x20);
    }
    return table;
}();

struct CueToken {
    std::uint64_t key = 0;           // equal keys: the same token
    std::uint32_t weight = 0;        // its letters, a CJK character counting two; a number three
    std::uint32_t letters_from = 0;  // its letters in the owning CueTokens' letters
    std::uint32_t letters_to = 0;
    std::uint32_t source = 0;  // byte offset in the text of what it was read from
    bool filler = false;       // a hesitation ("uh", "um", "you know", "嗯") a refiner may drop
    bool term = false;         // one of the glossary's terms
    bool halves = false;       // a number said in two halves ("forty nine ninety nine")
};

// Whether a token is the "dot" a dot written between words reads as ("config.yaml"): one that
// weighs nothing and may go, and spells nothing a run's letters are compared by ("a.m." is
// "am").
inline bool is_written_dot(const CueToken& t) {
    return t.weight == 0 && t.filler;
}

// The room of a store that grows: its items, then room for more, with the count in use and the
// room's size kept beside them (every item added is told by that whether room is left, and a
// vector works its size out from two pointers). A store moved from is left empty, with no room.
template <typename T>
class GrowingStore {
  protected:
    GrowingStore() = default;
    GrowingStore(const GrowingStore&) = default;
    GrowingStore& operator=(const GrowingStore&) = default;
    GrowingStore(GrowingStore&& other) noexcept
        : room_(std::move(other.room_)),
          size_(std::exchange(other.size_, 0)),
          room_size_(std::exchange(other.room_size_, 0)) {}
    GrowingStore& operator=(GrowingStore&& other) noexcept {
        if (this == &other)
            return *this;
        room_ = std::move(other.room_);
        size_ = std::exchange(other.size_, 0);
        room_size_ = std::exchange(other.room_size_, 0);
        return *this;
    }
    ~GrowingStore() = default;

    void resize_room(std::size_t n) {
        room_.resize(n);
        room_size_ = room_.size();
    }

    std::vector<T> room_;
    std::size_t size_ = 0;
    std::size_t room_size_ = 0;
};

// A cue's tokens. Every word read adds one, so adding is kept to a store and a count; the
// room grows by doubling, and a store that is cleared keeps its room for the next text.
class TokenStore : public GrowingStore<CueToken> {
  public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const CueToken* data() const { return room_.data(); }
    const CueToken* begin() const { return room_.data(); }
    const CueToken* end() const { return room_.data() + size_; }
    CueToken* begin() { return room_.data(); }
    CueToken* end() { return room_.data() + size_; }
    const CueToken& operator[](std::size_t i) const { return room_[i]; }
    CueToken& operator[](std::size_t i) { return room_[i]; }
    CueToken& back() { return room_[size_ - 1]; }
    const CueToken& back() const { return room_[size_ - 1]; }

    void push_back(const CueToken& t) {
        if (size_ == room_size_)
            grow();
        room_[size_++] = t;
    }
    // A new token at the end, made where it is kept: its fields are then set in place, with
    // no token made first and copied in.
    CueToken& emplace_back() {
        if (size_ == room_size_)
            grow();
        CueToken& t = room_[size_++];
        t = CueToken{};
        return t;
    }
    void pop_back() { --size_; }
    void clear() { size_ = 0; }

  private:
    [[gnu::noinline]] void grow() { resize_room(room_.empty() ? 16 : 2 * room_.size()); }
};

// The tokens' letters, one after the other. A reading writes a word's letters where they
// end up (room made for them first), with nothing copied after.
class LetterStore : public GrowingStore<char32_t> {
  public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const char32_t* data() const { return room_.data(); }
    char32_t operator[](std::size_t i) const { return room_[i]; }
    std::u32string_view view() const { return {room_.data(), size_}; }
    bool operator==(const LetterStore& other) const { return view() == other.view(); }

    // Room for `n` more letters, to be written from the returned place and then taken in
    // with `added`.
    char32_t* room_for(std::size_t n) {
        if (size_ + n > room_size_)
            grow(size_ + n);
        return room_.data() + size_;
    }
    void added(std::size_t n) { size_ += n; }
    void push_back(char32_t c) {
        *room_for(1) = c;
        ++size_;
    }
    void append(std::u32string_view letters) {
        char32_t* at = room_for(letters.size());
        for (const char32_t c : letters)
            *at++ = c;
        size_ += letters.size();
    }
    void resize(std::size_t n) {
        room_for(n > size_ ? n - size_ : 0);
        for (std::size_t i = size_; i < n; ++i)
            room_[i] = 0;
        size_ = n;
    }
    void clear() { size_ = 0; }

  private:
    [[gnu::noinline]] void grow(std::size_t least) {
        resize_room(std::max<std::size_t>({least, 64, 2 * room_.size()}));
    }
};

struct CueTokens {
    TokenStore tokens;
    LetterStore letters;  // every token's normalised letters, one after the other

    void clear() {
        tokens.clear();
        letters.clear();
    }
    std::u32string_view letters_of(const CueToken& t) const {
        return {letters.data() + t.letters_from, t.letters_to - t.letters_from};
    }
};

// The spelt numbers of one language and the glossary's terms. Built once per run and shared
// by every hold of it; cheap to copy.
class TokenVocabulary {
  public:
    // `language` is a BCP 47 tag ("en", "de-AT"); "auto", empty or a language ICU has no
    // spelling rules for reads English numbers. `terms` are the glossary's terms and
    // translations, each read as one token (so "open ai" and "OpenAI" are the same).
    explicit TokenVocabulary(std::string_view language = "en",
                             const std::vector<std::string>& terms = {});

    // Appends the tokens of `text` to `out`. ASCII text is read from its bytes. `sign_waits`,
    // when given, is set when a currency sign in it was still waiting for its number at its
    // end ("$" before "49dollars"): it is written after the words after it, so words read
    // after it in one text would be written before it.
    void tokenize(std::string_view text, CueTokens& out, bool* sign_waits = nullptr) const;
    // The same through the reading of any Unicode text, even for ASCII text: for tests that
    // hold the byte reading of ASCII text to it.
    void tokenize_unicode(std::string_view text, CueTokens& out) const;
    // The token of a word that reads as itself wherever it stands: ASCII letters only (at
    // most 32), and none of the words a reading of numbers, signs or contractions takes (so
    // no reading of the words around it takes it, nor it them). Nothing for any other word.
    // Its letters are not kept: the token has none in any store.
    std::optional<CueToken> plain_token(std::string_view word) const;
    // The same, only where the bytes at `written` (as many as the word has) hold the word in
    // either case. Always taken in where it is called (a hold asks it for most words it
    // shares with the first pass), so that the token is made where the caller keeps it; a
    // word that may be one a reading takes, or a hesitation, is told the full way.
    [[gnu::always_inline]] std::optional<CueToken> plain_token(std::string_view word,
                                                               const char* written) const {
        const std::size_t size = word.size();
        if (size - 1 >= 32)  // none, or more than 32
            return std::nullopt;
        const auto* heard = reinterpret_cast<const unsigned char*>(word.data());
        const auto* own = reinterpret_cast<const unsigned char*>(written);
        std::uint64_t key = kTokenKeyBasis;
        for (std::size_t i = 0; i < size; ++i) {
            // A byte that is no letter is 0, which no byte with its case bit set is.
            const std::uint32_t l = kPlainLetters[heard[i]];
            if ((own[i] | 0x20U) != l)
                return std::nullopt;
            key = token_key_step(key, l);
        }
        // A word told the full way gives only whether it is a hesitation: its token is made
        // here as every other's is, so that the caller keeps one token in registers and never
        // a copy of one made in memory.
        bool filler = false;
        if (may_be_read_word(key) || may_be_ascii_hesitation(size, heard[0] | 0x20U)) {
            const std::optional<CueToken> told = plain_of_word(word, key);
            if (!told)
                return std::nullopt;
            filler = told->filler;
        }
        return plain_of(key, size, filler);
    }
    // Appends a plain word's token with its letters, `at` its offset in the text it stands
    // in, as the reading of that text makes it; false, with nothing appended, for any other
    // word. A run of plain words appended so reads as their text does once `mark_run` has
    // marked it.
    bool append_plain_token(std::string_view word, std::uint32_t at, CueTokens& out) const;
    // The marks the reading of a text makes over its tokens from `first` on, once they are
    // read: a word said twice, "you know" and "I mean" are hesitations; glossary terms.
    void mark_run(CueTokens& out, std::size_t first) const;

    struct Tables;
    static constexpr std::size_t kReadKeyWords = 64;  // 4,096 bits

    // Where a key's bit lies in the filter of the words a reading takes (a one-hash Bloom
    // filter: a clear bit says no such word, a set bit only maybe): the top bits of the key
    // mixed once more (Fibonacci hashing). A key's own top bits are nearly the same for every word
    // of one or two letters ("a", "of", "it", "to"), so most of those would share bits with the
    // words a reading takes and be looked up the slow way.
    static std::uint64_t read_key_bit(std::uint64_t key) {
        return (key * 0x9E3779B97F4A7C15ULL) >> 52;
    }

  private:
    // Whether a word's key has its bit in the filter of the words a reading takes; a word whose
    // bit is clear is none of them.
    bool may_be_read_word(std::uint64_t key) const {
        const std::uint64_t bit = read_key_bit(key);
        return ((read_keys_[bit / 64] >> (bit % 64)) & 1) != 0;
    }
    // A plain word's token, `key` its key and `size` its letters, as plain_token answers it:
    // made in the answer itself, so that no token is made first and copied into it.
    std::optional<CueToken> plain_of(std::uint64_t key, std::size_t size, bool filler) const {
        std::optional<CueToken> t(std::in_place);
        t->key = key;
        t->weight = static_cast<std::uint32_t>(size);
        t->filler = filler;
        t->term = !terms_.empty() && std::find(terms_.begin(), terms_.end(), key) != terms_.end();
        return t;
    }
    // plain_token of a word of ASCII letters, `key` its key.
    std::optional<CueToken> plain_of_word(std::string_view word, std::uint64_t key) const;
    void read_tokens(std::string_view text, CueTokens& out, bool ascii,
                     bool* sign_waits = nullptr) const;

    std::shared_ptr<const Tables> tables_;
    // A bit for the key of every word a reading takes (4,096 bits, in the tables): a word
    // whose bit is clear is none of them.
    const std::uint64_t* read_keys_ = nullptr;
    std::vector<std::uint64_t> terms_;  // each term's letters as one token
};

// Whether an ASCII byte next to a word of letters reads as nothing: a blank or punctuation,
// neither a letter, a digit, an apostrophe (which joins "it's") nor a sign ("%", "$"). A
// non-ASCII byte is never one. Looked up: the hold asks it a byte or two at every word of a
// cue's shared ends.
inline constexpr std::array<bool, 256> kBlankAfterLetters = [] {
    std::array<bool, 256> table{};
    for (unsigned byte = 0; byte < 0x80; ++byte) {
        const unsigned folded = byte | 0x20;
        table[byte] = !(folded >= 'a' && folded <= 'z') && !(byte >= '0' && byte <= '9') &&
                      byte != '\'' && byte != '%' && byte != '$';
    }
    return table;
}();
inline bool is_blank_after_letters(unsigned char byte) {
    return kBlankAfterLetters[byte];
}
// Whether the byte at `at` of a text of `size` bytes is a dot a word follows at once
// ("config.yaml", ".env"): one that may read as the "dot" said for it, so the words on either
// side of it are no words standing alone.
inline bool is_dot_before_word(const unsigned char* bytes, std::size_t at, std::size_t size) {
    return at + 1 < size && bytes[at] == '.' &&
           (bytes[at + 1] >= 0x80 || !kBlankAfterLetters[bytes[at + 1]]);
}

// English numbers and no glossary: what a hold uses when it is given nothing else.
const TokenVocabulary& english_vocabulary();

// The tokens of `text` (English numbers, no glossary): for tests and tools.
CueTokens cue_tokens(std::string_view text);
// The tokens' normalised texts, numbers as "#" and their value: for tests and logs.
std::vector<std::u32string> token_texts(const CueTokens& tokens);

}  // namespace tarnwick::commands::subtitle_refine
