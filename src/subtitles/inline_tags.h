#pragma once

// The styling tags a cue may carry around part of a line, <i>, <b>, <u> and <font …>: what a
// translation keeps of a cue's markup. The model is asked to keep them around the words they
// style, and its answer keeps them only where they still make sense: balanced, and none the
// source did not have. Every other markup tag is the reader's to drop.

#include <string>
#include <string_view>

namespace tarnwick::subtitles {

// "i", "b", "u" and "font", as players write them.
bool is_style_tag_name(std::string_view name);

// Every markup tag but the style tags removed; everything else, a lone "<" or ">" included,
// kept.
std::string keep_style_tags(std::string_view text);

bool has_style_tags(std::string_view text);

// Each style tag closed by its own close, innermost first, none closed that was not open, and
// no other markup tag.
bool style_tags_balanced(std::string_view text);

// Whether `answer`'s tags may stand in a translation of `source`: balanced, each opening tag
// written as one of the source's (a <font> with the source's own attributes). An answer
// without tags always fits.
bool style_tags_fit(std::string_view answer, std::string_view source);

}  // namespace tarnwick::subtitles
