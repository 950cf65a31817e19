#pragma once

// The styling tags a cue may carry around part of a line, <i>, <b>, <u> and <font …>, and
// WebVTT's voices (<v Roger>), classes (<c.yellow>) and languages (<lang en>): what a
// translation keeps of a cue's markup. The model is asked to keep them around the words they
// style, and its answer keeps them only where they still make sense: balanced, and none the
// source did not have. Every other markup tag is the reader's to drop, and a ruby's reading
// (<rt>) goes with its tag: it belongs to the source's characters, not to a translation.

#include <string>
#include <string_view>

namespace tarnwick::subtitles {

// "i", "b", "u" and "font", as players write them, and WebVTT's "v", "c" and "lang", any of
// them with classes ("c.yellow", "v.loud").
bool is_style_tag_name(std::string_view name);

// The tags of markup SRT has not (voices, classes, languages, ruby) removed, a ruby's readings
// with them; the SRT tags and all text stay.
std::string drop_vtt_only_tags(std::string_view text);

// A voice span that WebVTT lets run without its close (to the next voice or the cue's end)
// closed there, so that it nests like every other tag: "<v A>Hi\n<v B>Yes" gives
// "<v A>Hi</v>\n<v B>Yes</v>".
std::string close_voice_spans(std::string_view text);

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
