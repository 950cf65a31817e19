#pragma once

// Cues that stay on screen too long (over 5 s) or hold too many characters (50, or 25 for
// mostly CJK text) are cut after sentence punctuation, then clause punctuation, then spaces,
// and their time is shared out in proportion to character positions.

#include <span>
#include <vector>

#include "commands/subtitle_refine/refine_types.h"

namespace tarnwick::commands::subtitle_refine {

// The cues with every long one split, ordered by start (stable; a start that is not a
// number goes last). Cannot fail.
std::vector<SubtitleSegment> split_long_segments(std::vector<SubtitleSegment> segments);

// One cue that holds exactly `words` (in time order), split to the same limits at word gaps,
// timed by the words: the text path knows its words' times. A text whose tokens are the
// words one for one is cut between whole words (after a phrase end where one is near);
// any other is split as above with each cut moved to the word gap nearest its time. Appends
// the pieces to `out`.
void split_long_segment_at_words(SubtitleSegment cue, std::span<const SubtitleWord> words,
                                 std::vector<SubtitleSegment>& out);

// First-pass lines written where a refinement fell through, split as refined cues are: each
// line over the words whose middles it spans (`words` in time order), split_long_segments for
// a line with none. Ordered by start.
std::vector<SubtitleSegment> split_first_pass(std::vector<SubtitleSegment> lines,
                                              std::span<const SubtitleWord> words);

}  // namespace tarnwick::commands::subtitle_refine
