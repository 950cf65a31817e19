#include "commands/subtitle_refine/meaning_checks.h"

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

#include "commands/subtitle_refine/respelling.h"
#include "commands/subtitle_refine/word_classes.h"
#include "language_utils/char_classes.h"

namespace tarnwick::commands::subtitle_refine {
namespace {

// Whether tokens f..fi-1 of the first pass are numbers only, written as r..ri-1 with as many
// numbers of the same values ("three quarters" as "75%").
bool says_the_same_numbers(TokenRun first_pass, std::size_t f, std::size_t fi, TokenRun refined,
                           std::size_t r, std::size_t ri) {
    std::size_t said = 0;
    for (std::size_t i = f; i < fi; ++i) {
        if (first_pass[i].filler)
            continue;
        if (!first_pass.letters(i).starts_with(U"#"))
            return false;
        ++said;
    }
    std::size_t written = 0;
    for (std::size_t i = r; i < ri; ++i)
        written += !refined[i].filler && refined.letters(i).starts_with(U"#") ? 1 : 0;
    return said > 0 && said == written && !says_another_value(first_pass, f, fi, refined, r, ri);
}

// Whether tokens f..fi-1 of the first pass, all numbers and decimal points ("three point
// twelve", "nine ninety nine"), are the number written as r..ri-1 ("3.12", "9.99").
bool says_number_in_parts(TokenRun first_pass, std::size_t f, std::size_t fi, TokenRun refined,
                          std::size_t r, std::size_t ri) {
    const auto digits = [](TokenRun run, std::size_t from, std::size_t to, bool points,
                           std::u32string& out) {
        for (std::size_t i = from; i < to; ++i) {
            const std::u32string_view l = run.letters(i);
            if (run[i].filler)
                continue;
            if (l == U"point" || l == U"punto" || l == U"komma" || l == U"virgule" || l == U"点") {
                if (points)
                    out.push_back(U'.');
                continue;
            }
            // A currency's sign written with the price ("$9.99" for "nine ninety nine").
            if (value_kind(value_word(l)) == ValueKind::currency)
                continue;
            if (l.empty() || l.front() != U'#')
                return false;
            for (std::size_t k = 1; k < l.size(); ++k) {
                const char32_t c = l[k];
                if (c >= U'0' && c <= U'9') {
                    out.push_back(c);
                } else if (c == U'.') {
                    if (points)
                        out.push_back(c);
                } else if (value_kind(value_word(l.substr(k))) == ValueKind::currency) {
                    break;  // the sign it was written with ("#49.99$")
                } else {
                    return false;
                }
            }
        }
        return !out.empty();
    };
    for (const bool points : {true, false}) {
        std::u32string said;
        std::u32string written;
        if (digits(first_pass, f, fi, points, said) && digits(refined, r, ri, points, written) &&
            said == written)
            return true;
    }
    return false;
}

// A whole number token's value from `least` to `most`, or -1.
int whole_number(TokenRun run, std::size_t i, int least, int most) {
    const std::u32string_view l = run.letters(i);
    if (l.size() < 2 || l.size() > 3 || l.front() != U'#')
        return -1;
    int v = 0;
    for (const char32_t c : l.substr(1)) {
        if (c < U'0' || c > U'9')
            return -1;
        v = v * 10 + static_cast<int>(c - U'0');
    }
    return v >= least && v <= most ? v : -1;
}

}  // namespace

// Whether tokens f..fi-1 of the first pass say minutes to an hour ("ten to three", "ten
// minutes to three") that r..ri-1 of the refined text write as that clock time ("2:50"). Said
// alone, "ten to three" is as often a range as a time; the refined text's clock time (its
// hour and minutes read from one written word) tells which was meant, and a unit after the
// hour ("five to ten minutes") makes it a range whatever is written.
bool says_time_to_the_hour(TokenRun first_pass, std::size_t f, std::size_t fi, TokenRun refined,
                           std::size_t r, std::size_t ri) {
    std::array<std::size_t, 4> said{};
    std::size_t n = 0;
    for (std::size_t i = f; i < fi; ++i) {
        if (first_pass[i].filler)
            continue;
        if (n == said.size())
            return false;
        said[n++] = i;
    }
    const bool minutes_word = n == 4 && first_pass.letters(said[1]) == U"min";
    if (n != (minutes_word ? 4 : 3) || first_pass.letters(said[n - 2]) != U"to")
        return false;
    const int minutes = whole_number(first_pass, said[0], 1, 29);
    const int hour = whole_number(first_pass, said[n - 1], 1, 12);
    if (minutes < 0 || hour < 0)
        return false;
    if (fi < first_pass.size && value_kind(value_word(first_pass.letters(fi))) == ValueKind::unit)
        return false;
    std::array<std::size_t, 2> written{};
    std::size_t w = 0;
    for (std::size_t i = r; i < ri; ++i) {
        if (refined[i].filler)
            continue;
        if (w == written.size())
            return false;
        written[w++] = i;
    }
    // A clock time's parts are read from one word, so both start where it does.
    if (w != 2 || refined[written[0]].source != refined[written[1]].source)
        return false;
    if (ri < refined.size && value_kind(value_word(refined.letters(ri))) == ValueKind::unit)
        return false;
    return whole_number(refined, written[0], 1, 12) == (hour == 1 ? 12 : hour - 1) &&
           whole_number(refined, written[1], 31, 59) == 60 - minutes;
}

// Whether tokens f..fi-1 of the first pass say one number in two halves ("forty nine ninety
// nine", read as a year is: 4999) that r..ri-1 of the refined text write as a price ("$49.99",
// "49.99"): its halves the whole and the cents. A currency's word or sign may stand on either
// side; a number said otherwise ("four thousand nine hundred ninety nine") is no price so.
bool says_price_in_halves(TokenRun first_pass, std::size_t f, std::size_t fi, TokenRun refined,
                          std::size_t r, std::size_t ri) {
    // The one number of a run whose other tokens name a currency, its token's index, or none.
    const auto one_number = [](TokenRun run, std::size_t from, std::size_t to) {
        std::optional<std::size_t> number;
        for (std::size_t i = from; i < to; ++i) {
            const std::u32string_view l = run.letters(i);
            if (run[i].filler)
                continue;
            if (l.starts_with(U"#")) {
                if (number)
                    return std::optional<std::size_t>{};
                number = i;
            } else if (value_kind(value_word(l)) != ValueKind::currency) {
                return std::optional<std::size_t>{};
            }
        }
        return number;
    };
    // A number token's value (a sign glued after its digits, "#49.99$", left out).
    const auto value = [](std::u32string_view l) {
        std::string digits;
        for (const char32_t c : l.substr(1)) {
            if ((c < U'0' || c > U'9') && c != U'.')
                break;
            digits.push_back(static_cast<char>(c));
        }
        return std::strtod(digits.c_str(), nullptr);
    };
    const auto said = one_number(first_pass, f, fi);
    const auto written = one_number(refined, r, ri);
    if (!said || !written || !first_pass[*said].halves)
        return false;
    const double whole = value(first_pass.letters(*said));
    const double price = value(refined.letters(*written));
    return std::abs(std::round(price * 100) - whole) < 1e-9 &&
           std::abs(price * 100 - whole) < 1e-6 && price != std::floor(price);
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

// Whether the negations of tokens f..fi-1 of the first pass and of r..ri-1 of the refined
// text, written in their place, differ: one written where none was said (unless the first
// pass may say one in a spelling of its own, "cant", "nobody"), or one said and not written.
bool changes_negation(TokenRun first_pass, std::size_t f, std::size_t fi, TokenRun refined,
                      std::size_t r, std::size_t ri) {
    const auto negations = [](TokenRun run, std::size_t from, std::size_t to) {
        std::size_t n = 0;
        for (std::size_t i = from; i < to; ++i)
            n += !run[i].filler && is_negation(run.letters(i)) ? 1 : 0;
        return n;
    };
    const std::size_t said = negations(first_pass, f, fi);
    const std::size_t written = negations(refined, r, ri);
    // A Chinese character misheard as one of its sound and put right ("行部通" as "行不通"):
    // there a negation is one character among its homophones, while a Latin word that looks
    // like one ("nobody", "everybody") is not its respelling.
    const auto han = [](TokenRun run, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            for (const char32_t c : run.letters(i)) {
                if (!language_utils::is_chinese_split_char(c))
                    return false;
            }
        }
        return true;
    };
    if (said != written && fi - f == ri - r && han(first_pass, f, fi) && han(refined, r, ri) &&
        respelt(first_pass, f, fi, weight_of(first_pass, f, fi, true), refined, r, ri,
                weight_of(refined, r, ri, false)))
        return false;
    if (written > said)
        return said == 0 && !may_say_negation(first_pass, f, fi);
    return said > written;
}

// Whether tokens r..ri-1 of the refined text name a month, unit or currency that tokens f..fi-1
// of the first pass, in their place, do not ("July" as "June", "kilograms" as "pounds", "euros"
// as "$"), or a number of the same value with another unit or currency glued to it.
bool names_another_value(TokenRun first_pass, std::size_t f, std::size_t fi, TokenRun refined,
                         std::size_t r, std::size_t ri) {
    // A number's token holds its digits, then what it was said with ("#10€").
    const auto value_of = [](std::u32string_view letters) {
        if (!letters.empty() && letters.front() == U'#') {
            std::size_t k = 1;
            while (k < letters.size() && ((letters[k] >= U'0' && letters[k] <= U'9') ||
                                          letters[k] == U'.' || letters[k] == U'-'))
                ++k;
            return k < letters.size() ? value_word(letters.substr(k)) : 0;
        }
        return value_word(letters);
    };
    bool currency_said = false;
    for (std::size_t j = f; j < fi; ++j)
        currency_said =
            currency_said || value_kind(value_of(first_pass.letters(j))) == ValueKind::currency;
    for (std::size_t i = r; i < ri; ++i) {
        if (refined[i].filler)
            continue;
        const int v = value_of(refined.letters(i));
        if (v == 0)
            continue;
        bool said = false;
        for (std::size_t j = f; j < fi && !said; ++j)
            said =
                !first_pass[j].filler && names_the_same_value(value_of(first_pass.letters(j)), v);
        // A price said without its currency may be written with its sign ("nine ninety nine"
        // as "$9.99"); one said with another currency may not.
        if (!said && !(value_kind(v) == ValueKind::currency && !currency_said))
            return true;
    }
    return false;
}

// Whether tokens f..fi-1 of the first pass, written as nothing alike, hold a content word: no
// hesitation (a phrase said again is one), and no word of a closed class.
bool leaves_out_content(TokenRun first_pass, std::size_t f, std::size_t fi, TokenRun refined,
                        std::size_t r, std::size_t ri) {
    if (fi == f + 1 && ri == r + 1) {
        const std::u32string_view said = first_pass.letters(f);
        const std::u32string_view written = refined.letters(r);
        // A time of day said as a word and written as its hour ("noon" as "12").
        if ((said == U"noon" || said == U"midday" || said == U"midnight") &&
            (written == U"#12" || written == U"#0" || written == U"#24"))
            return false;
        // The same unit in a more precise spelling ("degrees" as "°C"), or a short form.
        const int said_value = value_word(said);
        if (said_value != 0 && names_the_same_value(said_value, value_word(written)))
            return false;
        const bool after_number = r > 0 && refined.letters(r - 1).starts_with(U"#");
        if (abbreviates(said, written, after_number))
            return false;
    }
    if (ri > r && (says_number_in_parts(first_pass, f, fi, refined, r, ri) ||
                   says_the_same_numbers(first_pass, f, fi, refined, r, ri)))
        return false;
    // A word broken off and said whole right after it ("the deploy the deployment").
    const std::u32string_view next = fi < first_pass.size ? first_pass.letters(fi) : U"";
    for (std::size_t i = f; i < fi; ++i) {
        const std::u32string_view l = first_pass.letters(i);
        const bool broken_off = l.size() >= 2 && next.size() > l.size() && next.starts_with(l);
        if (!first_pass[i].filler && !broken_off && !is_function_word(l))
            return true;
    }
    return false;
}

}  // namespace tarnwick::commands::subtitle_refine
