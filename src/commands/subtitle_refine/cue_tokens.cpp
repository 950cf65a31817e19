#include "commands/subtitle_refine/cue_tokens.h"

#include "commands/subtitle_refine/number_readers.h"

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

// Whether a dot before a word, `before` the character before the dot and `first` the word's
// first, is one said as "dot": between two words ("config.yaml", "example.com"; digits on both
// sides are one number) or before a word's letters after a blank (".env"). A sentence's point
// has a blank after it.
bool written_dot(char32_t before, char32_t first) {
    if (before == U' ')
        return is_letter_or_digit(first) && !is_digit(first);
    return is_letter_or_digit(before) && is_letter_or_digit(first);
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
            if (w == kWrittenDotWord) {
                // The dot says "dot" where that was said, and nothing where it was not
                // ("Node.js" for "node js"): a token that weighs nothing and may go.
                emit_.token(kDotWord, false, s.words[i].at);
                out_.tokens.back().weight = 0;
                out_.tokens.back().filler = true;  // is_written_dot
                ++i;
                continue;
            }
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
        // A slash between words ("km/s", "requests/s"): a rate's "per" where a unit follows.
        if (from > 1 && text_[from - 1] == '/' &&
            kAsciiLetterOrDigit[static_cast<unsigned char>(text_[from - 2])])
            s.add_word(kSlashWord, at - 1);
        if (from > 0 && text_[from - 1] == '.' &&
            written_dot(from == 1 ? U' ' : static_cast<unsigned char>(text_[from - 2]),
                        static_cast<unsigned char>(text_[from])))
            s.add_word(kWrittenDotWord, at - 1);
        // A minus sign before digits, with no letter or digit before it ("-3", not "3-4").
        if (from > 0 && text_[from - 1] == '-' &&
            is_digit(static_cast<unsigned char>(text_[from])) &&
            (from == 1 || !kAsciiLetterOrDigit[static_cast<unsigned char>(text_[from - 2])]))
            s.add_word(kMinusWord, at);
        if (!colon) {
            // A sign waiting for its number keeps every word in the run until it is said.
            if (!s.pending_signs.empty() || !(apostrophe ? emit_plain_ascii_contraction(word, at)
                                                         : emit_plain_ascii_word(word, at))) {
                add_lowered_ascii_word(s, word, at);
                split_thousands(s, tables_);
            }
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
        // A thousands and its hundreds said as one word is split in the run.
        if (kind == 0 && !tables_.thousand_pieces.empty() &&
            tables_.thousands_split(std::u32string_view(letters, size)) != 0)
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
                if (p.from > 1 && s.chars[p.from - 1] == U'/' &&
                    is_letter_or_digit(s.chars[p.from - 2]))
                    s.add_word(kSlashWord, p.at - 1);
                if (p.from > 0 && s.chars[p.from - 1] == U'.' &&
                    written_dot(p.from == 1 ? U' ' : s.chars[p.from - 2], s.chars[p.from]))
                    s.add_word(kWrittenDotWord, p.at - 1);
                if (p.negative)
                    s.add_word(kMinusWord, p.at);
                if (p.colon) {
                    add_clock_parts(s, p_text, p.at);
                    ++i;
                    continue;
                }
                add_lowered_word(s, p_text, p.at);
                split_thousands(s, tables_);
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
        // A lone unit or point ("万一", "一点") stays a character: it is seldom a number, but
        // where a unit of measure follows it ("十公里", not "千克" itself) it is one.
        const bool lone_unit = end == i + 1 && pieces[i].cjk &&
                               !chinese_digit(s.first_of(pieces[i])) &&
                               (!chinese_unit_at(pieces, end, s) || chinese_unit_at(pieces, i, s));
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
