/*
 * Scans subtitle text with four independent, stateless helpers; first_word hands back a view into
 * its argument, while the stripping and replacing helpers build new strings.
 */
#include "commands/language_utils/subtitle_text.h"

#include <array>
#include <cstddef>

#include "commands/language_utils/char_classes.h"
#include "utils/decimal_text.h"

namespace tarnwick::commands::language_utils {

// Steps by decoded characters, not bytes, so white space of several bytes ends a word too; `start`
// stays npos while leading blanks are skipped.
std::string_view first_word(std::string_view text) {
    std::size_t offset = 0;
    std::size_t start = std::string_view::npos;
    while (offset < text.size()) {
        const auto c = decode_char_at(text, offset);
        const bool blank = is_unicode_whitespace(c.value);
        if (start == std::string_view::npos) {
            if (!blank)
                start = offset;
        } else if (blank) {
            return text.substr(start, offset - start);
        }
        offset += c.length;
    }
    return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

// Keeps one flag, not a depth, so nesting isn't tracked: with round brackets "a(b(c)d)e" becomes
// "ade", the first close ending the run.
std::string strip_bracketed(std::string_view text, char open, char close) {
    std::string out;
    out.reserve(text.size());
    bool inside = false;
    for (char c : text) {
        if (c == open)
            inside = true;
        else if (c == close)
            inside = false;
        else if (!inside)
            out.push_back(c);
    }
    return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos)
            break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        // Resumes after the match in the source, so inserted text is never searched again: "aaa"
        // with "aa" to "a" gives "aa". An empty `from` would never move `pos` on.
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::optional<double> parse_clock_time(std::string_view text, bool comma_is_point) {
    // A copy, since commas may be rewritten in place; the views in `parts` point into it.
    std::string value(trim_unicode_whitespace(text));
    if (comma_is_point) {
        for (char& c : value) {
            if (c == ',')
                c = '.';
        }
    }
    std::array<std::string_view, 3> parts;
    std::size_t count = 0;
    std::string_view rest = value;
    while (true) {
        if (count == parts.size())
            return std::nullopt;  // four or more parts
        const std::size_t colon = rest.find(':');
        parts[count++] = rest.substr(0, colon);
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    if (count < 2)
        return std::nullopt;
    std::array<double, 3> values{};  // hours, minutes, seconds
    for (std::size_t i = 0; i < count; ++i) {
        const auto number = utils::parse_strict_decimal(parts[i]);
        if (!number)
            return std::nullopt;
        // Fills from the right so that seconds land last: "1:02.5" has two parts, giving {0, 1,
        // 2.5} and 62.5 seconds.
        values[3 - count + i] = *number;
    }
    return values[0] * 3600.0 + values[1] * 60.0 + values[2];
}

}  // namespace tarnwick::commands::language_utils
