#pragma once

// Numbers said in words read as their values: spelt numbers, scales, decimals, fractions,
// amounts with cents, times and dates as each language says them.

#include "commands/subtitle_refine/token_pieces.h"

namespace tarnwick::commands::subtitle_refine {

// "1/3", "3/4": a fraction written with a small denominator; other numbers around a slash
// ("24/7", "9/11") are read one by one.
inline std::optional<double> written_fraction(std::u32string_view w) {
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

// "3.000", "12.345,67": digits whose thousands a dot groups, as German and Spanish write them
// (one to three digits, then groups of three, then a decimal comma); nothing for any other.
inline std::optional<double> dot_grouped_value(std::u32string_view w) {
    const std::size_t comma = std::min(w.find(U','), w.size());
    const std::u32string_view whole = w.substr(0, comma);
    const std::size_t first_dot = whole.find(U'.');
    if (first_dot == std::u32string_view::npos || first_dot == 0 || first_dot > 3)
        return std::nullopt;
    std::u32string digits(whole.substr(0, first_dot));
    for (std::size_t at = first_dot; at < whole.size(); at += 4) {
        if (whole[at] != U'.' || at + 4 > whole.size())
            return std::nullopt;
        const std::u32string_view group = whole.substr(at + 1, 3);
        if (!std::all_of(group.begin(), group.end(), [](char32_t c) { return is_digit(c); }))
            return std::nullopt;
        digits += group;
    }
    if (comma < w.size())
        digits += U"." + std::u32string(w.substr(comma + 1));
    return pointed_digits_value(digits);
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
            if (const auto v = t_.dot_groups ? dot_grouped_value(digits) : std::nullopt)
                return Reading{*v, 1};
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
            bool scaled = false;
            for (std::size_t n = 0; n < kLongestPhrase && i + n < size(); ++n) {
                if (!number_word(i + n))
                    break;
                scaled = scaled || is(i + n, Kind::kScale);
                const auto step = t_.keyed_phrases.step(node, s_.words[i + n].key);
                if (step.value != nullptr && !taken_by_scale_after(i + n, scaled)) {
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
        bool scaled = false;
        for (std::size_t n = 0; n < kLongestPhrase && i + n < size(); ++n) {
            if (!number_word(i + n))
                break;
            scaled = scaled || is(i + n, Kind::kScale);
            // The phrase's key goes on from the words before it, a blank between.
            key = n == 0 ? s_.words[i].key : token_key_of(s_.word(i + n), key_step(key, U' '));
            const std::u32string_view phrase =
                s_.letters_between(s_.words[i].from, s_.words[i + n].to);
            const double* found = t_.phrases.find(phrase, key);
            if (found != nullptr && !taken_by_scale_after(i + n, scaled))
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
            r.halves = total.halves;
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
                // "kilometers per second", "km/s": a rate, its second unit after "per" or a
                // slash (where "second" is the unit, not the ordinal).
                if (const auto per = rate_unit(next, true)) {
                    r.per_unit = static_cast<std::int32_t>(per->first);
                    r.used = per->second - i;
                }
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

    // The unit a rate's word at words[i] ("per", "pro", a slash; "a" only `after_unit`, as in
    // "kilometers a second") is said with: its symbol's index and the word after it.
    std::optional<std::pair<std::uint32_t, std::size_t>> rate_unit(std::size_t i,
                                                                   bool after_unit = false) const {
        const std::uint32_t per = after_unit ? Kind::kPer | Kind::kPerAfterUnit : Kind::kPer;
        if (i + 1 >= size() || (kind(i) & per) == 0 || !is(i + 1, Kind::kUnitStart))
            return std::nullopt;
        return unit_from(s_.words[i + 1].from, i + 1);
    }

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
                                             Kind::kDecimal | Kind::kDot | Kind::kAnd |
                                             Kind::kPhraseStart;
    // A number's value once what goes on from its first atom is read, and the word after it.
    struct Total {
        double value = 0.0;
        std::size_t at = 0;
        bool halves = false;
    };
    // The words going on from the first atom (of `first_used` words and value `first_value`)
    // of the number starting at words[i]: out of the way of the numbers said in one atom,
    // which most are.
    [[gnu::noinline]] Total go_on(std::size_t i, std::size_t first_used, double first_value) const {
        double total = 0.0;
        double current = first_value;
        bool halves = false;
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
            if (!fraction && (kind_at & (Kind::kDecimal | Kind::kDot)) != 0) {
                // "two point three": the digits after the decimal word; "version two dot one"
                // as "2.1" writes it (digits one by one: "two dot ten" is no "2.1").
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
            // "one hundred and five"; "dos mil doscientas", its first atom a year's phrase.
            if (!fraction && current >= 100 && is_hundreds(current)) {
                const std::size_t j = spelt_and(at) ? at + 1 : at;
                const auto more = spelt(j) ? atom_after(j) : std::nullopt;
                const double below = is_hundreds(current / 10) ? 1000 : 100;
                if (more && more->value < below) {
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
                    halves = true;
                }
            }
            break;
        }
        return Total{total + current, at, halves};
    }

    std::size_t size() const { return s_.words.size(); }
    // Whether a year's phrase holding a scale word (`scaled`) and ending at words[last] gives
    // its last number to the hundred or scale word after it: "two thousand five hundred" is
    // 2500, its "five" the hundreds', not the year 2005 and a "hundred" left over.
    bool taken_by_scale_after(std::size_t last, bool scaled) const {
        return scaled && last + 1 < size() &&
               (kind(last + 1) & (Kind::kHundred | Kind::kScale)) != 0;
    }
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
inline int english_denominator(const TokenVocabulary::Tables& t, std::u32string_view w,
                               std::uint64_t key) {
    const int* parts = t.denominators.find(w, key);
    return parts == nullptr ? 0 : *parts;
}

// A month's name as a date reads it, when `letters` (of key `key`) name one.
inline std::optional<std::u32string_view> month_of(const TokenVocabulary::Tables& t,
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
        if ((kind & Kind::kPer) != 0) {
            // "requests per second", "requests/s": the rate's unit, as "/s".
            if (const auto unit = reader_.rate_unit(i)) {
                emit_.token(U"/" + t_.unit_symbols[unit->first], false, at);
                return unit->second - i;
            }
            if (s_.word(i) == kSlashWord)
                return 1;  // a slash no unit came after reads as nothing ("and/or")
        }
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
        if (r.halves)
            emit_.out.tokens.back().halves = true;
        if (r.unit >= 0) {
            const auto unit = static_cast<std::size_t>(r.unit);
            const std::uint32_t unit_at = std::max(at, s_.words[r.unit_at].at);
            if (r.per_unit >= 0) {
                emit_.token(t_.unit_symbols[unit] + U"/" +
                                t_.unit_symbols[static_cast<std::size_t>(r.per_unit)],
                            false, unit_at);
                return;
            }
            emit_.told_token(t_.unit_symbols[unit], t_.unit_symbol_keys[unit],
                             t_.unit_symbol_fillers[unit], unit_at);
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

}  // namespace tarnwick::commands::subtitle_refine
