/*
 * Turns the text of one cue into the text of an ASS Dialogue line. cue_text_to_ass walks the input
 * once from left to right and tries to recognise a tag at "<", an entity at "&" and an override
 * block at "{"; whatever is not recognised is copied byte by byte, with stray braces and line
 * breaks replaced. The output is gathered in a MarkupWriter, which also keeps the stack of open
 * colours, so one writer has to serve the whole cue. Nothing is kept between calls.
 */
#include "commands/subtitle_burn/cue_markup.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error_handling/text_match.h"
#include "language_utils/subtitle_text.h"
#include "utils/encoding.h"

namespace tarnwick::commands::subtitle_burn {

namespace {

using language_utils::MarkupTag;
using utils::append_utf8;

// Names are in lower case because they are compared with a lower-cased value; the digits are
// RRGGBB. As in CSS, "green" is the darker 008000 and "lime" is 00FF00.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kNamedColors = {{
    {"white", "FFFFFF"},
    {"black", "000000"},
    {"red", "FF0000"},
    {"lime", "00FF00"},
    {"blue", "0000FF"},
    {"yellow", "FFFF00"},
    {"cyan", "00FFFF"},
    {"aqua", "00FFFF"},
    {"magenta", "FF00FF"},
    {"fuchsia", "FF00FF"},
    {"silver", "C0C0C0"},
    {"gray", "808080"},
    {"maroon", "800000"},
    {"olive", "808000"},
    {"green", "008000"},
    {"purple", "800080"},
    {"teal", "008080"},
    {"navy", "000080"},
}};

// Matched with exact case and with the semicolon. The no-break space becomes "\h", the hard space
// of ASS.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kEntities = {{
    {"&amp;", "&"},
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&quot;", "\""},
    {"&apos;", "'"},
    {"&nbsp;", "\\h"},
}};

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// length covers the whole reference from "&" to ";", so the caller can step over it.
struct NumericReference {
    char32_t value = 0;
    std::size_t length = 0;
};

// "&#39;" or "&#x27;" at `at`: a character that may stand in text (no NUL, surrogate or value
// past U+10FFFF), and the reference's length.
std::optional<NumericReference> numeric_reference_at(std::string_view text, std::size_t at) {
    if (!text.substr(at).starts_with("&#"))
        return std::nullopt;
    std::size_t i = at + 2;
    const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex)
        ++i;
    const std::size_t digits_from = i;
    std::uint32_t value = 0;
    // Eight digits at most keep value within 32 bits, even for FFFFFFFF. A ninth digit stops the
    // loop on something other than ";", and the reference is refused.
    while (i < text.size() && i - digits_from < 8 &&
           (hex ? is_hex_digit(text[i]) : (text[i] >= '0' && text[i] <= '9'))) {
        const char d = text[i];
        // Setting bit 0x20 folds upper-case letters to lower case, so "B" and "b" both give 11.
        // "&#x27;" adds up to 2 * 16 + 7 = 39, the apostrophe.
        const std::uint32_t digit = d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10;
        value = value * (hex ? 16 : 10) + digit;
        ++i;
    }
    if (i == digits_from || i >= text.size() || text[i] != ';')
        return std::nullopt;
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    // i rests on the ";". For "&#39;" at position 10 it is 14, which gives a length of 5.
    return NumericReference{static_cast<char32_t>(value), i + 1 - at};
}

// A decoded character as a Dialogue text holds it: braces and breaks as the text's own.
std::string referenced_text(char32_t c) {
    // A real brace would open or close an override block in the script, so "&#123;" comes out as
    // "(". Dropping the carriage return lets "&#13;&#10;" give a single "\N".
    switch (c) {
        case U'{':
            return "(";
        case U'}':
            return ")";
        case U'\n':
            return "\\N";
        case U'\r':
            return "";
        case U'\u00A0':
            return "\\h";
        default:
            break;
    }
    std::string out;
    append_utf8(out, c);
    return out;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The value of the attribute "color" (any case): quoted with " or ', or up to a blank or quote.
std::optional<std::string_view> color_attribute(std::string_view attributes) {
    // Searching uses the lower-cased copy but the value is cut from the original, so the two have
    // to match position for position.
    const std::string lower = error_handling::ascii_lower(attributes);
    std::size_t at = 0;
    while ((at = lower.find("color", at)) != std::string::npos) {
        // Passes over names that merely end in "color". In bgcolor="red" color="blue" the first
        // hit follows a "g" and is skipped, the second follows a blank and gives blue.
        const bool starts_word = at == 0 || is_blank(lower[at - 1]);
        std::size_t i = at + 5;
        // Moved past this hit before any continue, so that each round of the search advances.
        at = i;
        if (!starts_word)
            continue;
        while (i < lower.size() && is_blank(lower[i]))
            ++i;
        if (i >= lower.size() || lower[i] != '=')
            continue;
        ++i;
        while (i < lower.size() && is_blank(lower[i]))
            ++i;
        if (i < lower.size() && (lower[i] == '"' || lower[i] == '\'')) {
            const std::size_t close = lower.find(lower[i], i + 1);
            if (close == std::string::npos)
                return std::nullopt;
            return attributes.substr(i + 1, close - i - 1);
        }
        // "color=" with nothing behind it gives an empty value, which markup_color_to_ass then
        // refuses.
        std::size_t end = i;
        while (end < lower.size() && !is_blank(lower[end]) && lower[end] != '"' &&
               lower[end] != '\'')
            ++end;
        return attributes.substr(i, end - i);
    }
    return std::nullopt;
}

// An override block "{\...}" at `pos`: its length, when it closes before any "{" or line end.
std::size_t override_block_length(std::string_view text, std::size_t pos) {
    // Without a backslash it is ordinary text: "{note}" returns 0 here and is later written as
    // "(note)".
    if (pos + 1 >= text.size() || text[pos + 1] != '\\')
        return 0;
    for (std::size_t i = pos + 2; i < text.size(); ++i) {
        switch (text[i]) {
            case '}':
                return i + 1 - pos;
            case '{':
            case '\n':
            case '\r':
                return 0;
            default:
                break;
        }
    }
    return 0;
}

// Turns tags into overrides; open <font color> tags are stacked so that a closing one puts
// back the colour around it.
class MarkupWriter {
  public:
    // A tag with any other name writes nothing, and as the caller steps over it all the same, it
    // vanishes from the text.
    void tag(const MarkupTag& tag) {
        const std::string name = error_handling::ascii_lower(tag.name);
        if (name == "i" || name == "b" || name == "u" || name == "s") {
            // Doubled braces are fmt's escape for one brace: "<i>" gives "{\i1}" and "</i>" gives
            // "{\i0}".
            out_.append(fmt::format("{{\\{}{}}}", name, tag.closing ? 0 : 1));
        } else if (name == "font") {
            font(tag);
        } else if (name == "c" || name.starts_with("c.")) {
            vtt_class(tag, name);
        }
    }

    void append(std::string_view text) { out_.append(text); }
    void push_back(char c) { out_.push_back(c); }
    // Moves the text out, so it has to be the last call on the writer.
    std::string take() { return std::move(out_); }

  private:
    // A WebVTT class span: the first of its classes that names one of WebVTT's text colours
    // colours it, as players draw it; it closes like a <font color>.
    void vtt_class(const MarkupTag& tag, std::string_view name) {
        // </c> and </font> close the same stack, by nesting order and not by which tag opened the
        // entry.
        if (tag.closing) {
            font(tag);
            return;
        }
        static constexpr std::pair<std::string_view, std::string_view> kClassColors[] = {
            {"white", "FFFFFF"}, {"lime", "00FF00"},    {"cyan", "00FFFF"}, {"red", "FF0000"},
            {"yellow", "FFFF00"}, {"magenta", "FF00FF"}, {"blue", "0000FF"}, {"black", "000000"}};
        std::optional<std::string> color;
        std::string_view classes = name.substr(1);
        // At the top of each round classes is empty or starts with ".". For "c.big.yellow" the
        // first round takes "big" and finds no colour, the second takes "yellow" and gives
        // "&H00FFFF&"; a bare "c" never enters the loop.
        while (!color && !classes.empty()) {
            classes.remove_prefix(1);  // the "."
            const std::string_view one = classes.substr(0, classes.find('.'));
            classes.remove_prefix(one.size());
            for (const auto& [class_name, hex] : kClassColors) {
                if (one == class_name)
                    color = markup_color_to_ass(hex);
            }
        }
        open_color(std::move(color));
    }

    void open_color(std::optional<std::string> color) {
        if (color)
            out_.append(fmt::format("{{\\c{}}}", *color));
        // An entry is pushed even without a colour, so that the matching closing tag removes its
        // own entry and not that of a tag around it.
        fonts_.push_back(std::move(color));
    }

    void font(const MarkupTag& tag) {
        if (!tag.closing) {
            std::optional<std::string> color;
            if (const auto value = color_attribute(tag.attributes))
                color = markup_color_to_ass(*value);
            open_color(std::move(color));
            return;
        }
        // A closing tag with nothing open is ignored.
        if (fonts_.empty())
            return;
        const bool had_color = fonts_.back().has_value();
        fonts_.pop_back();
        // The entry had not changed the colour, so there is nothing to put back.
        if (!had_color)
            return;
        // Looks outwards for the nearest entry with a colour. With red, none and blue open,
        // closing blue skips the uncoloured entry and writes red again.
        for (auto it = fonts_.rbegin(); it != fonts_.rend(); ++it) {
            if (*it) {
                out_.append(fmt::format("{{\\c{}}}", **it));
                return;
            }
        }
        // With no argument, \c returns to the colour of the style.
        out_.append("{\\c}");
    }

    std::string out_;
    std::vector<std::optional<std::string>> fonts_;
};

}  // namespace

// Tries the names first, in any case, then six hex digits with or without "#". ASS puts blue
// first, so the pairs are swapped: "#ff8000" becomes "&H0080FF&".
std::optional<std::string> markup_color_to_ass(std::string_view value) {
    std::string digits;
    const std::string lower = error_handling::ascii_lower(value);
    for (const auto& [name, hex] : kNamedColors) {
        if (lower == name)
            digits = hex;
    }
    if (digits.empty()) {
        std::string_view hex = value;
        if (hex.starts_with('#'))
            hex.remove_prefix(1);
        // Short forms such as "#f00" and eight-digit ones are refused; their tag then counts as
        // one without a colour.
        if (hex.size() != 6)
            return std::nullopt;
        for (char c : hex) {
            if (!is_hex_digit(c))
                return std::nullopt;
        }
        for (char h : hex)
            digits.push_back(h >= 'a' && h <= 'f' ? static_cast<char>(h - 'a' + 'A') : h);
    }
    return fmt::format("&H{}{}{}&", digits.substr(4, 2), digits.substr(2, 2), digits.substr(0, 2));
}

// Each round either steps over a recognised piece and continues, or falls through to the switch
// and moves on one byte, so the loop ends. "<b>x</b> & {n}" becomes "{\b1}x{\b0} & (n)".
std::string cue_text_to_ass(std::string_view text) {
    MarkupWriter out;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '<') {
            if (const auto tag = language_utils::markup_tag_at(text, i)) {
                // libass cannot set a ruby's reading above its base; inline it would read
                // as part of the line.
                if (const std::size_t ruby =
                        language_utils::ruby_annotation_length(text, i, *tag)) {
                    i += ruby;
                    continue;
                }
                out.tag(*tag);
                i += tag->length;
                continue;
            }
        } else if (c == '&') {
            bool decoded = false;
            for (const auto& [entity, replacement] : kEntities) {
                if (text.substr(i).starts_with(entity)) {
                    out.append(replacement);
                    // The replacement is not scanned again: "&amp;lt;" yields the visible text
                    // "&lt;" and not "<".
                    i += entity.size();
                    decoded = true;
                    break;
                }
            }
            if (decoded)
                continue;
            if (const auto ref = numeric_reference_at(text, i)) {
                out.append(referenced_text(ref->value));
                i += ref->length;
                continue;
            }
        } else if (c == '{') {
            if (const std::size_t length = override_block_length(text, i); length > 0) {
                // Copied unchanged. A colour set in such a block is not on the writer's stack, so
                // a later closing tag restores the colours of tags alone.
                out.append(text.substr(i, length));
                i += length;
                continue;
            }
        }
        switch (c) {
            // Dropped so that a CR LF pair gives one "\N"; a Dialogue entry has to stay on one
            // line of the script.
            case '\r':
                break;
            case '\n':
                out.append("\\N");
                break;
            case '{':
                out.push_back('(');
                break;
            case '}':
                out.push_back(')');
                break;
            default:
                // Bytes of multi-byte UTF-8 characters arrive here one at a time and pass
                // unchanged, since the cases above are ASCII.
                out.push_back(c);
        }
        ++i;
    }
    return out.take();
}

}  // namespace tarnwick::commands::subtitle_burn
