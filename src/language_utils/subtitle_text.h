#pragma once

// Small text rules of subtitle markup and cue text that the subtitle readers and burn-in share.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::language_utils {

// The first piece of the text between Unicode white space, or empty.
std::string_view first_word(std::string_view text);

// Drops every run from `open` to the next `close`; a stray `close` goes too, and an unclosed
// `open` drops the rest.
std::string strip_bracketed(std::string_view text, char open, char close);

// An HTML-like tag of subtitle markup: "<", an optional "/", then a name (a letter, then
// letters, digits, ".", "_" or "-") with anything but "<", ">" and line ends up to ">" after a
// blank, or a karaoke time of digits, ":" and "." alone. Text that only looks like a tag
// ("a < b", "<3", an unclosed "<i") is none. Views into the text given.
struct MarkupTag {
    std::size_t length = 0;  // from "<" to ">" inclusive
    bool closing = false;
    std::string_view name;        // as written; for a WebVTT class "c.yellow" the whole
    std::string_view attributes;  // what follows the name's blank, untrimmed
};
std::optional<MarkupTag> markup_tag_at(std::string_view text, std::size_t pos);

// The name before its first "." (a WebVTT class list): "c" of "c.yellow", "v" of "v.loud".
std::string_view tag_base_name(const MarkupTag& tag);

// A ruby's reading (<rt>) and its fallback parentheses (<rp>) are no part of the line: for
// such an opening tag at `pos`, the length of the span through its close, or up to the end of
// the ruby or of the text when it has none; 0 for any other tag.
std::size_t ruby_annotation_length(std::string_view text, std::size_t pos, const MarkupTag& tag);

// Every markup tag removed, and with them the ruby readings they hold; everything else,
// including a lone "<" or ">", kept.
std::string strip_markup_tags(std::string_view text);

// Every byte-order mark at the start of the text removed.
std::string_view drop_byte_order_marks(std::string_view text);

// Every `from` replaced by `to`, left to right, into a new text (GCC 12 warns falsely on an
// in-place replace). `from` must not be empty.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace tarnwick::language_utils
