#pragma once

// Where a WebVTT cue's settings put it, as the override that tells libass so: "align" picks
// the column (start/left, center/middle, end/right), "line" the row (a percentage from the
// top, or a line number: 0 and up from the top, below 0 from the bottom), and "position" a
// point across the frame. Players show top captions, speaker sides and positioned signs by
// these; a burn that dropped them would stack everything at the bottom centre.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::commands::subtitle_burn {

// The style's own placement, which settings that name no row or column keep.
struct DefaultPlacement {
    int alignment = 2;  // ASS numpad alignment of the style
    std::uint32_t margin_v = 0;
};

// "{\anN}" or "{\anN\pos(x,y)}" (a position, or a line given as a percentage); empty when the
// settings name none of the three or nothing readable. A box (`text_height` in script
// pixels: its lines stacked) that a percentage would put partly outside the frame is drawn at
// the style's margin of the edge it crosses instead, as players move such a box back inside
// the video.
std::string vtt_placement_override(std::string_view settings, const DefaultPlacement& style,
                                   std::uint32_t play_x, std::uint32_t play_y,
                                   double text_height = 0.0);

}  // namespace tarnwick::commands::subtitle_burn
