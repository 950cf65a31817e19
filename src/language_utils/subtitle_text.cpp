/*
 * Scans subtitle text byte by byte or character by character for words, bracketed runs, tags and
 * byte-order marks. One tag parser carries the markup work: stripping asks it at each position
 * whether a tag begins there and passes a hit to the ruby measurement, which calls the same parser
 * again to find where a reading ends. Returned views point into the caller's text, so that text
 * must outlive them; the functions that return strings build new ones.
 */
#include "language_utils/subtitle_text.h"

#include <array>
#include <cstddef>
#include <utility>

#include "language_utils/char_classes.h"
#include "utils/decimal_text.h"

namespace tarnwick::language_utils {

std::string_view first_word(std::string_view text) {
    std::size_t offset = 0;
    // npos stands for "no word begun yet". In "  hi there" the start becomes 2, the blank at 4
    // ends the word, and substr(2, 2) gives "hi".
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

std::string strip_bracketed(std::string_view text, char open, char close) {
    std::string out;
    out.reserve(text.size());
    // A flag, not a depth count, so brackets do not nest: "a(b(c)d)e" with round brackets gives
    // "ade", because the first close already ends the run.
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

namespace {

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::optional<MarkupTag> markup_tag_at(std::string_view text, std::size_t pos) {
    if (pos >= text.size() || text[pos] != '<')
        return std::nullopt;
    MarkupTag tag;
    std::size_t i = pos + 1;
    if (i < text.size() && text[i] == '/') {
        tag.closing = true;
        ++i;
    }
    const std::size_t name_start = i;
    if (i < text.size() && is_ascii_letter(text[i])) {
        while (i < text.size() && (is_ascii_letter(text[i]) || is_ascii_digit(text[i]) ||
                                   text[i] == '.' || text[i] == '_' || text[i] == '-'))
            ++i;
    } else if (!tag.closing && i < text.size() && is_ascii_digit(text[i])) {
        while (i < text.size() && (is_ascii_digit(text[i]) || text[i] == ':' || text[i] == '.'))
            ++i;
        // A time takes no attributes, so ">" must follow at once. "<3 you>" stops at the blank and
        // stays plain text.
        if (i >= text.size() || text[i] != '>')
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    tag.name = text.substr(name_start, i - name_start);
    if (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
        const std::size_t attributes_start = ++i;
        // Stopping at "<" or a line end makes the check for ">" below fail, so an unfinished tag
        // cannot swallow what follows it: in "<i <b>" nothing matches at 0, and "<b>" is still
        // found at 3.
        while (i < text.size() && text[i] != '>' && text[i] != '<' && text[i] != '\n' &&
               text[i] != '\r')
            ++i;
        tag.attributes = text.substr(attributes_start, i - attributes_start);
    }
    if (i >= text.size() || text[i] != '>')
        return std::nullopt;
    tag.length = i + 1 - pos;
    return tag;
}

std::string_view tag_base_name(const MarkupTag& tag) {
    return tag.name.substr(0, tag.name.find('.'));
}

std::size_t ruby_annotation_length(std::string_view text, std::size_t pos, const MarkupTag& tag) {
    const std::string_view name = tag_base_name(tag);
    if (tag.closing || (name != "rt" && name != "rp"))
        return 0;
    // The search starts behind the opening tag, so each result from here on is at least
    // tag.length. That leaves 0 free to mean "no annotation", which strip_markup_tags relies on.
    for (std::size_t i = pos + tag.length; i < text.size(); ++i) {
        const auto next = markup_tag_at(text, i);
        if (!next)
            continue;
        const std::string_view next_name = tag_base_name(*next);
        if (next->closing && next_name == name)
            return i + next->length - pos;
        // The ruby's end, or the next base text's reading, ends an unclosed one.
        if ((next->closing && next_name == "ruby") || (!next->closing && next_name == name))
            return i - pos;
        // One less than the tag's length, because the loop's own ++i adds the last step.
        i += next->length - 1;
    }
    return text.size() - pos;
}

std::string strip_markup_tags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Each pass moves by a whole span or by one byte. In "<ruby>漢<rt>kan</rt></ruby>" the outer
    // tags go one at a time, "<rt>kan</rt>" goes as a single span, and "漢" remains.
    for (std::size_t i = 0; i < text.size();) {
        if (const auto tag = markup_tag_at(text, i)) {
            const std::size_t ruby = ruby_annotation_length(text, i, *tag);
            i += ruby > 0 ? ruby : tag->length;
        } else {
            out.push_back(text[i]);
            ++i;
        }
    }
    return out;
}

std::string_view drop_byte_order_marks(std::string_view text) {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (text.starts_with(kBom))
        text.remove_prefix(kBom.size());
    return text;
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
        // Continuing behind the match keeps inserted text from being searched again: "aaa" with
        // "aa" to "a" gives "aa". An empty `from` would match without moving pos, and the loop
        // would not end.
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace tarnwick::language_utils
