#pragma once

// Small text rules that the executor's subtitle readers and burn-in's cue readers share.
// Only what both read alike lives here; where their rules differ each keeps its own.

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::commands::language_utils {

// The first piece of the text between Unicode white space, or empty.
std::string_view first_word(std::string_view text);

// Drops every run from `open` to the next `close`; a stray `close` goes too, and an unclosed
// `open` drops the rest.
std::string strip_bracketed(std::string_view text, char open, char close);

// Every `from` replaced by `to`, left to right, into a new text (GCC 12 warns falsely on an
// in-place replace). `from` must not be empty.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// A clock time "[h:]m:s[.fff]" in seconds: trimmed, two or three colon-separated strict
// decimals. With `comma_is_point` a comma reads as the decimal point (SRT's "00:00:01,500").
std::optional<double> parse_clock_time(std::string_view text, bool comma_is_point);

}  // namespace tarnwick::commands::language_utils
