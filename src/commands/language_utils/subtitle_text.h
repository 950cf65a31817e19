#pragma once

// Small text rules that the executor's subtitle readers and burn-in's cue readers share.
// Only what both read alike lives here; where their rules differ each keeps its own.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::commands::language_utils {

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

// Every markup tag removed; everything else, including a lone "<" or ">", kept.
std::string strip_markup_tags(std::string_view text);

// Every byte-order mark at the start of the text removed.
std::string_view drop_byte_order_marks(std::string_view text);

// The cue blocks of text whose lines end in LF (a CR before the LF is not part of a line):
// runs of lines, each untrimmed and a view into `text`, ended by a line that is blank after
// trimming. With `timing_starts_cue` (WebVTT) a line holding "-->" also ends the run before
// it when the run already holds such a line, as players read a cue written right after the
// previous one's text.
std::vector<std::vector<std::string_view>> split_cue_blocks(std::string_view text,
                                                            bool timing_starts_cue);

// Every `from` replaced by `to`, left to right, into a new text (GCC 12 warns falsely on an
// in-place replace). `from` must not be empty.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// A clock time "[h:]m:s[.fff]" in seconds: trimmed, two or three colon-separated strict
// decimals. With `comma_is_point` a comma reads as the decimal point (SRT's "00:00:01,500").
std::optional<double> parse_clock_time(std::string_view text, bool comma_is_point);

}  // namespace tarnwick::commands::language_utils
