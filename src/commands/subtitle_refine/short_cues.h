#pragma once

// A cue timed by one short word is gone before it is read: it is shown for what reading it
// needs, into the free time after it, or joined to a neighbour.

#include <vector>

#include "commands/subtitle_refine/refine_types.h"

namespace tarnwick::commands::subtitle_refine {

// Cues in time order; nothing is shown after `free_until` that was not there before. A cue
// joined to a neighbour is looked at again as one: two short ones together ("Yes." "Right.")
// may still be short, and are lengthened into the time after them.
void lengthen_short_cues(std::vector<SubtitleSegment>& cues, double free_until);

}  // namespace tarnwick::commands::subtitle_refine
