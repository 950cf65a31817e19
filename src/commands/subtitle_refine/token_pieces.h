#pragma once

// A text split into the pieces and words its reading reads, and what the reading writes.

#include "commands/subtitle_refine/vocabulary_tables.h"

namespace tarnwick::commands::subtitle_refine {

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

inline Scratch& scratch() {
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

inline bool is_minus_sign(char32_t c) {
    return c == U'-' || c == U'\u2212';
}

// Whether the degree sign or a degree letter: read as the unit it writes.
inline bool is_degree_char(char32_t c) {
    return c == U'\u00B0' || c == U'\u2103' || c == U'\u2109';
}

// Reads the text into raw pieces, in one pass over its bytes.
inline void split_pieces(std::string_view text, Scratch& s) {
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
inline const Ending* ending_after(std::u32string_view word, std::size_t apostrophe) {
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
inline void add_expanded(Scratch& s, std::uint32_t at) {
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
inline void add_lowered_word(Scratch& s, std::u32string_view piece, std::uint32_t at) {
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

// The last word of the run split in two where it is a thousands and the hundreds after it said
// as one word ("dreitausendfünfhundert" as "dreitausend fünfhundert"), which read on as the
// two words would. Every other word stays as it is.
inline void split_thousands(Scratch& s, const TokenVocabulary::Tables& t) {
    if (t.thousand_pieces.empty() || s.words.empty())
        return;
    Word& last = s.words.back();
    const std::u32string_view w = s.word(s.words.size() - 1);
    if (t.is_read_word(w, last.key))
        return;
    const std::size_t cut = t.thousands_split(w);
    if (cut == 0)
        return;
    // The letters lie last in the store, a blank after them: the blank goes in at the cut.
    const std::u32string tail(w.substr(cut));
    const std::uint32_t at = last.at;
    s.word_letters.resize(last.from + cut);
    last.to = static_cast<std::uint32_t>(s.word_letters.size());
    last.key = token_key_of(s.word(s.words.size() - 1));
    last.kind = kUnknownKind;
    s.word_letters.push_back(U' ');
    s.add_word(tail, at);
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
    // The unit of a rate said after it ("per second" of "kilometers per second"), -1 for none.
    std::int32_t per_unit = -1;
    bool bare = false;       // started at "hundred" or a scale word, as "a hundred" does
    bool whole_word = true;  // no more than one atom: "nine", "21st" (not "two hundred")
    bool halves = false;     // said in two halves, as a year or a price ("forty nine ninety nine")
};

}  // namespace tarnwick::commands::subtitle_refine
