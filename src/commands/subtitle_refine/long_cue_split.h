#pragma once

// Cues that stay on screen too long (over 5 s) or hold too many characters (50, or 25 for
// mostly CJK text) are cut after sentence punctuation, then clause punctuation, then spaces,
// and their time is shared out in proportion to character positions.

#include <vector>

#include "commands/subtitle_refine/refine_types.h"

namespace tarnwick::commands::subtitle_refine {

// The cues with every long one split, ordered by start (stable; a start that is not a
// number goes last). Cannot fail.
std::vector<SubtitleSegment> split_long_segments(std::vector<SubtitleSegment> segments);

}  // namespace tarnwick::commands::subtitle_refine
