#pragma once

// The characters a reading of text into tokens tells apart, and numbers written as text.

#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/subtitle_refine/cue_tokens.h"
#include "commands/subtitle_refine/lower_case.h"
#include "commands/subtitle_refine/spoken_forms.h"
#include "language_utils/char_classes.h"

namespace tarnwick::commands::subtitle_refine {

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

inline bool is_apostrophe(char32_t c) {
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

inline bool is_letter_or_digit(char32_t c) {
    if (c < 0x80)
        return kAsciiLetterOrDigit[c];
    const auto u = static_cast<UChar32>(c);
    return u_isalnum(u) || (U_GET_GC_MASK(u) & U_GC_M_MASK) != 0;
}

// Every script without spaces lies above this.
constexpr char32_t kFirstNoSpaceChar = 0x0E00;

// Full-width forms read as their ASCII ones, the ideographic space as a blank.
inline char32_t narrowed(char32_t c) {
    if (c >= 0xFF01 && c <= 0xFF5E)
        return c - 0xFEE0;
    if (c == 0x3000)
        return U' ';
    return c;
}

inline std::optional<char32_t> currency_sign(std::u32string_view word) {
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
    static const std::array<std::pair<std::u32string_view, char32_t>, 15> kWords = {{
        {U"dollar", U'$'},
        {U"dollars", U'$'},
        {U"dólar", U'$'},
        {U"dólares", U'$'},
        {U"dolar", U'$'},
        {U"dolares", U'$'},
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

inline bool is_currency_char(char32_t c) {
    return c == U'$' || c == U'€' || c == U'£' || c == U'¥';
}

inline bool is_filler_word(std::u32string_view w) {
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
inline void append_lower(std::u32string_view s, std::u32string& out) {
    for (const char32_t c : s) {
        if (c < 0x80) {
            out.push_back(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
            continue;
        }
        auto put = [&](char32_t l) { out.push_back(l); };
        emit_lower(c, put);
    }
}

inline std::u32string lower(std::u32string_view s) {
    std::u32string out;
    out.reserve(s.size());
    append_lower(s, out);
    return out;
}

inline std::u32string from_icu(const icu::UnicodeString& s) {
    std::u32string out;
    for (std::int32_t i = 0; i < s.length();) {
        const UChar32 c = s.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
    return out;
}

inline std::vector<std::u32string> words_of_phrase(const std::u32string& phrase) {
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
inline std::optional<int> chinese_digit(char32_t c) {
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

inline std::optional<double> chinese_unit(char32_t c) {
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
inline bool is_chinese_point(char32_t c) {
    return c == U'点' || c == U'點';
}

inline bool is_chinese_numeral(char32_t c) {
    return chinese_digit(c) || chinese_unit(c) || is_chinese_point(c);
}

// Whether a value is whole, as `std::floor(value) == value` tells it: by a cast for most
// values (every double from 2^52 on is whole, infinity too; NaN is not).
inline bool is_whole(double value) {
    if (!(std::abs(value) < 0x1p52))
        return !std::isnan(value);
    return static_cast<double>(static_cast<std::int64_t>(value)) == value;
}

// Whether a value of at least 100 is a whole number of hundreds, as `std::fmod(value, 100.0)
// == 0.0` tells it.
inline bool is_hundreds(double value) {
    if (std::abs(value) < 0x1p52)
        return is_whole(value) && static_cast<std::int64_t>(value) % 100 == 0;
    return std::fmod(value, 100.0) == 0.0;
}

// The decimal digits of a whole number's magnitude into `digits`, the last first; how many.
inline std::size_t digits_backwards(long long whole, std::array<char32_t, 20>& digits) {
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
inline std::u32string_view number_text(double value, std::array<char32_t, 64>& room) {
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
inline std::optional<double> pointed_digits_value(std::u32string_view s) {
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
inline std::optional<double> digits_value(std::u32string_view s) {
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

}  // namespace tarnwick::commands::subtitle_refine
