#pragma once

// Line breaks for texts libass cannot wrap itself. Debian's libass is built without a line
// breaking library, so it wraps only at blanks: a Chinese, Japanese or Thai line, which has
// none, runs off both edges of the frame. Such a line gets hard breaks ("\N") where the
// script's rules allow a break (ICU's line breaking, which knows CJK and Thai), measured with
// the shaped text's widths against the frame's usable width, and balanced so that the lines
// come out of about equal length. A line whose blank-separated runs all fit is left to libass,
// which wraps it the way players do, and so is a word wider than the frame that the rules give
// no break in (a long Arabic or Hebrew word): libass draws it whole, and so do we.

#include <cstddef>
#include <string>
#include <string_view>

#include "commands/subtitle_burn/glyph_widths.h"

namespace tarnwick::commands::subtitle_burn {

struct WrapBox {
    double font_size = 52.0;
    double max_width = 1800.0;  // script pixels a line may take
    double spacing = 0.0;       // the style's letter spacing, in script pixels
};

// One Dialogue text (override blocks, "\N" breaks and "\h" blanks as libass reads them) with
// "\N" put in where a line holds a run without blanks wider than the box that may break
// inside; blanks at a new break go. Texts that fit come back unchanged.
std::string wrap_ass_text(std::string_view text, const GlyphWidths& widths, const WrapBox& box);

// How many lines libass draws a Dialogue text in: its "\N" breaks, and the breaks it makes
// itself at blanks where a line would pass the box.
std::size_t ass_line_count(std::string_view text, const GlyphWidths& widths, const WrapBox& box);

}  // namespace tarnwick::commands::subtitle_burn
