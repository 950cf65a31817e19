#pragma once

// The ASS document ffmpeg draws a burn from: one "Default" style made from a BurnInStyle and
// one Dialogue line per cue (its markup turned into overrides, see cue_markup.h), sized to the
// video as it is displayed. The interface's live preview draws this same document
// (preview_script.h), so that it shows what a burn draws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/subtitle_burn/burn_in_options.h"
#include "commands/subtitle_burn/cue_parsers.h"
#include "commands/subtitle_burn/line_wrap.h"

namespace tarnwick::commands::subtitle_burn {

// The whole document, every line ended by a line feed. A width or height that is absent or 0
// is taken as 1920 or 1080. A line with a run too wide for the frame between its side margins
// (its outline and shadow counted) is broken there (line_wrap.h), measured with `widths`. A
// WebVTT cue's align, line and position settings become an override at its start
// (vtt_placement.h).
std::string cues_to_ass_with_resolution(const std::vector<SubtitleCue>& cues,
                                        const BurnInStyle& style,
                                        std::optional<std::uint32_t> width,
                                        std::optional<std::uint32_t> height,
                                        const GlyphWidths& widths = GlyphWidths());

// Script pixels a line of this style may take in a frame `play_x` wide.
WrapBox wrap_box(const BurnInStyle& style, std::uint32_t play_x);

// "#RRGGBB" or "#AARRGGBB" (any number of leading "#", none needed; alpha 00 is opaque) as
// "&HAABBGGRR"; anything else gives `fallback` unchanged.
std::string css_color_to_ass(std::string_view value, std::string_view fallback);

// The same colour with alpha 00, or "&H00000000".
std::string css_color_to_opaque_ass(std::string_view value);

// Commas and line breaks become blanks, then the ends are trimmed, so that a value cannot
// break the comma-separated style line. A font family holding a comma is therefore also named
// by an override at the start of every Dialogue line.
std::string escape_ass_style_field(std::string_view value);

// False for a family libass cannot be given by name in a script: one holding "{", "}" or "\".
bool font_family_writable(std::string_view family);

// "H:MM:SS.cc"; a negative time, or NaN, is 0.
std::string format_ass_time(double seconds);

}  // namespace tarnwick::commands::subtitle_burn
