#include "commands/subtitle_refine/cue_tokens.h"

#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "commands/language_utils/char_classes.h"
#include "commands/subtitle_refine/lower_case.h"

namespace tarnwick::commands::subtitle_refine {

namespace {

using language_utils::decode_char_at;
using language_utils::is_no_space_script_char;

constexpr std::uint32_t kNumberWeight = 3;
// Spelt numbers are read for values below this; larger ones are built with scale words.
constexpr int kPhraseValues = 1000;
constexpr std::size_t kLongestPhrase = 6;

std::uint64_t key_of(std::u32string_view letters) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char32_t c : letters) {
        h ^= static_cast<std::uint64_t>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::u32string u32(std::string_view ascii) {
    return std::u32string(ascii.begin(), ascii.end());
}

bool is_apostrophe(char32_t c) {
    return c == U'\'' || c == U'\u2019' || c == U'\u02BC';
}

bool is_digit(char32_t c) {
    return c >= U'0' && c <= U'9';
}

bool is_letter_or_digit(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c);
    const auto u = static_cast<UChar32>(c);
    return u_isalnum(u) || (U_GET_GC_MASK(u) & U_GC_M_MASK) != 0;
}

// Full-width forms read as their ASCII ones, the ideographic space as a blank.
char32_t narrowed(char32_t c) {
    if (c >= 0xFF01 && c <= 0xFF5E)
        return c - 0xFEE0;
    if (c == 0x3000)
        return U' ';
    return c;
}

std::optional<char32_t> currency_sign(std::u32string_view word) {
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
        if (w == word)
            return sign;
    }
    return std::nullopt;
}

bool is_currency_char(char32_t c) {
    return c == U'$' || c == U'€' || c == U'£' || c == U'¥';
}

bool is_filler_word(std::u32string_view w) {
    static const std::array<std::u32string_view, 17> kFillers = {
        U"uh",  U"um", U"uhm", U"umm", U"uhh", U"er", U"erm", U"ah", U"eh",
        U"hmm", U"hm", U"mm",  U"mhm", U"嗯",  U"呃", U"额",  U"啊"};
    for (const auto f : kFillers) {
        if (f == w)
            return true;
    }
    return false;
}

// Contractions written out; the rest of a word's apostrophes fall away.
void expand_contraction(std::u32string word, std::vector<std::u32string>& out) {
    static const std::array<std::pair<std::u32string_view, std::array<std::u32string_view, 2>>, 9>
        kWhole = {{{U"can't", {U"can", U"not"}},
                   {U"cannot", {U"can", U"not"}},
                   {U"won't", {U"will", U"not"}},
                   {U"shan't", {U"shall", U"not"}},
                   {U"let's", {U"let", U"us"}},
                   {U"gonna", {U"going", U"to"}},
                   {U"wanna", {U"want", U"to"}},
                   {U"gotta", {U"got", U"to"}},
                   {U"o'clock", {U"", U""}}}};
    for (char32_t& c : word) {
        if (is_apostrophe(c))
            c = U'\'';
    }
    for (const auto& [whole, parts] : kWhole) {
        if (word == whole) {
            for (const auto p : parts) {
                if (!p.empty())
                    out.emplace_back(p);
            }
            return;
        }
    }
    static const std::array<std::pair<std::u32string_view, std::u32string_view>, 7> kEndings = {
        {{U"n't", U"not"},
         {U"'m", U"am"},
         {U"'re", U"are"},
         {U"'ve", U"have"},
         {U"'ll", U"will"},
         {U"'d", U"would"},
         {U"'s", U"is"}}};
    for (const auto& [ending, full] : kEndings) {
        if (word.size() > ending.size() + 0 && word.ends_with(ending)) {
            std::u32string base = word.substr(0, word.size() - ending.size());
            std::erase(base, U'\'');
            if (!base.empty()) {
                out.push_back(std::move(base));
                out.emplace_back(full);
                return;
            }
        }
    }
    std::erase(word, U'\'');
    if (!word.empty())
        out.push_back(std::move(word));
}

std::u32string lower(std::u32string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (const char32_t c : s) {
        if (c < 0x80) {
            out.push_back(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
            continue;
        }
        auto put = [&](char32_t l) { out.push_back(l); };
        emit_lower(c, put);
    }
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

// A raw piece of text before numbers are read: a word, a CJK character, or a sign.
struct Piece {
    std::u32string text;
    bool cjk = false;
    std::uint32_t at = 0;  // byte offset of its first character in the text
};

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
            return 1e4;
        case U'亿':
            return 1e8;
        default:
            return std::nullopt;
    }
}

std::u32string number_text(double value) {
    char buffer[64];
    if (std::isfinite(value) && std::floor(value) == value && std::abs(value) < 1e15)
        std::snprintf(buffer, sizeof buffer, "#%lld", static_cast<long long>(value));
    else
        std::snprintf(buffer, sizeof buffer, "#%.9g", value);
    return u32(buffer);
}

// Digits as written: "300,000", "2.3", "1,5"; nothing when the text is not a number.
std::optional<double> digits_value(std::u32string_view s) {
    if (s.empty() || !is_digit(s.front()) || !is_digit(s.back()))
        return std::nullopt;
    std::string plain;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char32_t c = s[i];
        if (is_digit(c)) {
            plain.push_back(static_cast<char>(c));
        } else if (c == U',') {
            // A comma before three digits groups thousands; another is a decimal comma.
            std::size_t run = 0;
            while (i + 1 + run < s.size() && is_digit(s[i + 1 + run]))
                ++run;
            plain.push_back(run == 3 ? '\0' : '.');
            if (plain.back() == '\0')
                plain.pop_back();
        } else if (c == U'.') {
            plain.push_back('.');
        } else {
            return std::nullopt;
        }
    }
    if (std::count(plain.begin(), plain.end(), '.') > 1)
        return std::nullopt;
    return std::strtod(plain.c_str(), nullptr);
}

}  // namespace

struct TokenVocabulary::Tables {
    // Spelt numbers below 1000 (cardinals and ordinals), as their words joined by blanks.
    std::unordered_map<std::u32string, double> phrases;
    std::unordered_map<std::u32string, double> scales;  // "thousand", "million", ...
    std::u32string decimal_word;                        // "point"
    std::unordered_map<std::u32string, bool> number_words;
};

namespace {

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
    for (const icu::UnicodeString& rule_set : rule_sets) {
        UErrorCode set_status = U_ZERO_ERROR;
        format.setDefaultRuleSet(rule_set, set_status);
        if (U_FAILURE(set_status))
            continue;
        for (int v = 0; v < kPhraseValues; ++v) {
            icu::UnicodeString out;
            format.format(static_cast<std::int32_t>(v), out);
            const std::vector<std::u32string> words = words_of_phrase(from_icu(out));
            if (words.empty() || words.size() > kLongestPhrase)
                continue;
            tables->phrases.emplace(phrase_of(words), v);
            for (const auto& w : words)
                tables->number_words[w] = true;
        }
    }
    status = U_ZERO_ERROR;
    format.setDefaultRuleSet(rule_sets.empty() ? icu::UnicodeString() : rule_sets.front(), status);
    // The scale words: what follows "one" in the spelling of each power of a thousand.
    for (const double scale : {1e3, 1e6, 1e9, 1e12}) {
        icu::UnicodeString out;
        format.format(scale, out);
        const std::vector<std::u32string> words = words_of_phrase(from_icu(out));
        if (words.size() == 2) {
            tables->scales.emplace(words[1], scale);
            tables->number_words[words[1]] = true;
        }
    }
    icu::UnicodeString out;
    format.format(1.5, out);
    const std::vector<std::u32string> words = words_of_phrase(from_icu(out));
    if (words.size() == 3)
        tables->decimal_word = words[1];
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

// Reads the text into raw pieces.
void split_pieces(std::string_view text, std::vector<Piece>& out) {
    std::u32string word;
    std::uint32_t word_at = 0;
    const auto close = [&] {
        if (!word.empty()) {
            out.push_back({std::move(word), false, word_at});
            word.clear();
        }
    };
    std::vector<char32_t> chars;
    std::vector<std::uint32_t> offsets;
    chars.reserve(text.size());
    offsets.reserve(text.size());
    for (std::size_t offset = 0; offset < text.size();) {
        const auto c = decode_char_at(text, offset);
        offsets.push_back(static_cast<std::uint32_t>(offset));
        offset += c.length;
        chars.push_back(narrowed(c.value));
    }
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        const std::uint32_t at = offsets[i];
        const char32_t next = i + 1 < chars.size() ? chars[i + 1] : 0;
        const char32_t before = i > 0 ? chars[i - 1] : 0;
        if (is_no_space_script_char(c)) {
            close();
            out.push_back({std::u32string(1, c), true, at});
        } else if (is_letter_or_digit(c)) {
            if (word.empty())
                word_at = at;
            word.push_back(c);
        } else if (is_apostrophe(c) && !word.empty() && is_letter_or_digit(next) &&
                   !is_digit(next)) {
            word.push_back(c);
        } else if ((c == U',' || c == U'.' || c == U':') && is_digit(before) && is_digit(next) &&
                   !word.empty()) {
            word.push_back(c);
        } else if (c == U'%' || c == U'\u066A' || is_currency_char(c)) {
            close();
            out.push_back({std::u32string(1, c == U'\u066A' ? U'%' : c), false, at});
        } else {
            close();
        }
    }
    close();
}

}  // namespace

TokenVocabulary::TokenVocabulary(std::string_view language, const std::vector<std::string>& terms)
    : tables_(tables_for(language)) {
    for (const std::string& term : terms) {
        std::vector<Piece> pieces;
        split_pieces(term, pieces);
        std::u32string joined;
        for (const Piece& p : pieces)
            joined += lower(p.text);
        if (!joined.empty())
            terms_.push_back(key_of(joined));
    }
}

namespace {

struct Emitter {
    CueTokens& out;

    void token(std::u32string_view letters, bool cjk, std::uint32_t at) {
        CueToken t;
        t.source = at;
        t.letters_from = static_cast<std::uint32_t>(out.letters.size());
        out.letters.append(letters);
        t.letters_to = static_cast<std::uint32_t>(out.letters.size());
        t.key = key_of(letters);
        t.weight = static_cast<std::uint32_t>(letters.size()) * (cjk ? 2U : 1U);
        t.filler = is_filler_word(letters);
        out.tokens.push_back(t);
    }
    void number(double value, std::uint32_t at) {
        const std::u32string text = number_text(value);
        token(text, false, at);
        out.tokens.back().weight = kNumberWeight;
    }
};

// A spelt or written number starting at words[i]: its value and how many words it takes.
struct Reading {
    double value = 0.0;
    std::size_t used = 0;
};

class NumberReader {
  public:
    NumberReader(const TokenVocabulary::Tables& tables, const std::vector<std::u32string>& words)
        : t_(tables), words_(words) {}

    // One atom: digits ("300", "2.3", "21st") or the longest spelt phrase below 1000.
    std::optional<Reading> atom(std::size_t i) const {
        if (i >= words_.size())
            return std::nullopt;
        const std::u32string& w = words_[i];
        if (!w.empty() && is_digit(w.front())) {
            std::u32string_view digits = w;
            for (const std::u32string_view suffix : {U"st", U"nd", U"rd", U"th"}) {
                if (digits.size() > 2 && digits.ends_with(suffix)) {
                    digits.remove_suffix(2);
                    break;
                }
            }
            if (const auto v = digits_value(digits))
                return Reading{*v, 1};
            return std::nullopt;
        }
        if (!t_.number_words.contains(w))
            return std::nullopt;
        std::u32string phrase;
        std::optional<Reading> best;
        for (std::size_t n = 0; n < kLongestPhrase && i + n < words_.size(); ++n) {
            if (!t_.number_words.contains(words_[i + n]))
                break;
            phrase += (n == 0 ? U"" : U" ") + words_[i + n];
            if (const auto found = t_.phrases.find(phrase); found != t_.phrases.end())
                best = Reading{found->second, n + 1};
        }
        return best;
    }

    std::optional<Reading> read(std::size_t i) const {
        const auto first = atom(i);
        if (!first)
            return std::nullopt;
        double total = 0.0;
        double current = first->value;
        std::size_t at = i + first->used;
        bool fraction = std::floor(current) != current;
        while (at < words_.size()) {
            const std::u32string& w = words_[at];
            if (const auto scale = t_.scales.find(w); scale != t_.scales.end()) {
                total += current * scale->second;
                current = 0.0;
                ++at;
                const std::size_t j = spelt_and(at) ? at + 1 : at;
                const auto more = atom(j);
                if (!more || more->value >= scale->second)
                    break;
                current = more->value;
                fraction = std::floor(current) != current;
                at = j + more->used;
                continue;
            }
            if (!fraction && !t_.decimal_word.empty() && w == t_.decimal_word) {
                // "two point three": the digits after the decimal word.
                std::string plain = ".";
                std::size_t k = at + 1;
                for (auto d = atom(k); d && d->value < 10 && std::floor(d->value) == d->value;
                     d = atom(k)) {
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
            // "one hundred and five".
            if (!fraction && current >= 100 && std::fmod(current, 100.0) == 0.0) {
                const std::size_t j = spelt_and(at) ? at + 1 : at;
                const auto more = spelt(j) ? atom(j) : std::nullopt;
                if (more && more->value < 100) {
                    current += more->value;
                    at = j + more->used;
                    continue;
                }
                break;
            }
            // "twenty nineteen", "nineteen eighty four": a year said in two halves.
            if (at == i + first->used && spelt(i) && spelt(at) && current >= 10 && current < 100) {
                const auto more = atom(at);
                if (more && more->value >= 10 && more->value < 100 &&
                    std::floor(more->value) == more->value) {
                    current = current * 100 + more->value;
                    at += more->used;
                }
            }
            break;
        }
        return Reading{total + current, at - i};
    }

  private:
    bool spelt(std::size_t i) const {
        return i < words_.size() && !words_[i].empty() && !is_digit(words_[i].front());
    }
    // "and" joining spelt parts of one number.
    bool spelt_and(std::size_t i) const {
        return i + 1 < words_.size() && words_[i] == U"and" && spelt(i + 1) && atom(i + 1);
    }

    const TokenVocabulary::Tables& t_;
    const std::vector<std::u32string>& words_;
};

bool is_chinese_numeral(char32_t c) {
    return chinese_digit(c) || chinese_unit(c) || c == U'点';
}

// A run of Chinese numerals (and digits written among them): "四万", "4万", "二零一九", "三点五".
std::optional<double> chinese_value(const std::vector<Piece>& run) {
    bool has_unit = false;
    for (const Piece& p : run) {
        if (p.cjk && chinese_unit(p.text[0]))
            has_unit = true;
    }
    std::u32string digits;
    if (!has_unit) {
        for (const Piece& p : run) {
            if (p.cjk && p.text[0] == U'点')
                digits.push_back(U'.');
            else if (p.cjk)
                digits.push_back(static_cast<char32_t>(U'0' + *chinese_digit(p.text[0])));
            else
                digits += p.text;
        }
        return digits_value(digits);
    }
    double total = 0.0;    // sections closed by 亿
    double section = 0.0;  // closed by 万
    double group = 0.0;    // below 万
    double digit = 0.0;    // the digit before the next unit, when `has_digit`
    bool has_digit = false;
    for (const Piece& p : run) {
        if (!p.cjk) {
            const std::optional<double> written = digits_value(p.text);
            has_digit = written.has_value();
            digit = written.value_or(0.0);
            continue;
        }
        const char32_t c = p.text[0];
        if (const auto d = chinese_digit(c)) {
            digit = static_cast<double>(*d);
            has_digit = true;
        } else if (const auto u = chinese_unit(c)) {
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

}  // namespace

void TokenVocabulary::tokenize(std::string_view text, CueTokens& out) const {
    std::vector<Piece> pieces;
    split_pieces(text, pieces);
    Emitter emit{out};
    const std::size_t first_token = out.tokens.size();

    std::vector<std::u32string> words;  // the lower-cased words of a run of pieces
    std::vector<std::uint32_t> word_at;
    std::vector<std::pair<char32_t, std::uint32_t>> pending_signs;
    const auto add_word = [&](std::u32string w, std::uint32_t at) {
        words.push_back(std::move(w));
        word_at.push_back(at);
    };
    const auto flush_words = [&] {
        const NumberReader reader(*tables_, words);
        for (std::size_t i = 0; i < words.size();) {
            if (const auto number = reader.read(i)) {
                emit.number(number->value, word_at[i]);
                i += number->used;
                for (const auto& [sign, at] : pending_signs)
                    emit.token(std::u32string(1, sign), false, at);
                pending_signs.clear();
                continue;
            }
            const std::u32string& w = words[i];
            if (const auto sign = currency_sign(w)) {
                emit.token(std::u32string(1, *sign), false, word_at[i]);
            } else if (w == U"percent" ||
                       (w == U"per" && i + 1 < words.size() && words[i + 1] == U"cent")) {
                emit.token(U"%", false, word_at[i]);
                i += w == U"per" ? 1 : 0;
            } else {
                emit.token(w, false, word_at[i]);
            }
            ++i;
        }
        for (const auto& [sign, at] : pending_signs)
            emit.token(std::u32string(1, sign), false, at);
        pending_signs.clear();
        words.clear();
        word_at.clear();
    };

    for (std::size_t i = 0; i < pieces.size();) {
        const Piece& p = pieces[i];
        if (!p.cjk) {
            if (p.text.size() == 1 && is_currency_char(p.text[0])) {
                // "$49": the sign is said after the number.
                flush_words();
                if (i + 1 < pieces.size() && !pieces[i + 1].cjk && is_digit(pieces[i + 1].text[0]))
                    pending_signs.emplace_back(p.text[0], p.at);
                else
                    emit.token(p.text, false, p.at);
                ++i;
                continue;
            }
            if (p.text == U"%") {
                flush_words();
                emit.token(U"%", false, p.at);
                ++i;
                continue;
            }
            // Digits written among Chinese numerals ("4万") are read with them.
            const bool before_unit = i + 1 < pieces.size() && pieces[i + 1].cjk &&
                                     chinese_unit(pieces[i + 1].text[0]) && is_digit(p.text[0]);
            if (!before_unit) {
                if (p.text.find(U':') != std::u32string::npos) {
                    // "9:30" reads as "nine thirty"; "9:00" as "nine".
                    std::size_t from = 0;
                    for (bool first_part = true; from <= p.text.size(); first_part = false) {
                        const std::size_t colon = std::min(p.text.find(U':', from), p.text.size());
                        std::u32string part = p.text.substr(from, colon - from);
                        const bool zeros = part.find_first_not_of(U'0') == std::u32string::npos;
                        if (first_part || !zeros)
                            add_word(std::move(part), p.at);
                        from = colon + 1;
                    }
                    ++i;
                    continue;
                }
                std::vector<std::u32string> expanded;
                expand_contraction(lower(p.text), expanded);
                for (auto& w : expanded)
                    add_word(std::move(w), p.at);
                ++i;
                continue;
            }
        }
        flush_words();
        // A CJK character, or digits before a Chinese unit: a run of numerals is one value.
        std::size_t end = i;
        while (end < pieces.size() &&
               ((pieces[end].cjk && is_chinese_numeral(pieces[end].text[0])) ||
                (!pieces[end].cjk && is_digit(pieces[end].text[0]) && end + 1 < pieces.size() &&
                 pieces[end + 1].cjk && is_chinese_numeral(pieces[end + 1].text[0]))))
            ++end;
        // A lone unit or point ("万一", "一点") stays a character: it is seldom a number.
        const bool lone_unit = end == i + 1 && pieces[i].cjk && !chinese_digit(pieces[i].text[0]);
        if (end > i && !lone_unit) {
            // "百分之二十五" is twenty-five percent.
            const std::size_t n = out.tokens.size();
            const bool percent = n >= first_token + 3 &&
                                 out.letters_of(out.tokens[n - 3]) == U"百" &&
                                 out.letters_of(out.tokens[n - 2]) == U"分" &&
                                 out.letters_of(out.tokens[n - 1]) == U"之";
            const std::vector<Piece> run(pieces.begin() + static_cast<long>(i),
                                         pieces.begin() + static_cast<long>(end));
            if (const auto value = chinese_value(run)) {
                std::uint32_t at = pieces[i].at;
                if (percent) {
                    at = out.tokens[n - 3].source;
                    for (int k = 0; k < 3; ++k) {
                        out.letters.resize(out.tokens.back().letters_from);
                        out.tokens.pop_back();
                    }
                }
                emit.number(*value, at);
                if (percent)
                    emit.token(U"%", false, at);
                i = end;
                continue;
            }
        }
        if (pieces[i].cjk)
            emit.token(lower(pieces[i].text), true, pieces[i].at);
        else
            add_word(lower(pieces[i].text), pieces[i].at);
        ++i;
    }
    flush_words();

    // "you know" and "I mean" between words are hesitations; so is a word said twice.
    for (std::size_t i = first_token; i < out.tokens.size(); ++i) {
        CueToken& t = out.tokens[i];
        if (i > first_token && out.tokens[i - 1].key == t.key)
            t.filler = true;
        if (i + 1 < out.tokens.size()) {
            const std::u32string_view a = out.letters_of(t);
            const std::u32string_view b = out.letters_of(out.tokens[i + 1]);
            if ((a == U"you" && b == U"know") || (a == U"i" && b == U"mean")) {
                t.filler = true;
                out.tokens[i + 1].filler = true;
            }
        }
    }
    // Glossary terms: a token that is one.
    for (std::size_t i = first_token; i < out.tokens.size(); ++i) {
        CueToken& t = out.tokens[i];
        t.term = std::find(terms_.begin(), terms_.end(), t.key) != terms_.end();
    }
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
