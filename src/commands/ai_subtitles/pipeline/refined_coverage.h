#pragma once

// Keeping every spoken word in a chunk's refined lines: words of the chunk that no refined
// line covers (an answer cut short, or lines dropped for leaving the chunk) come back as
// lines of their own, built from those words where the first pass had them.

#include <cstddef>
#include <vector>

#include "segmentation/subtitle_segment.h"
#include "services/whisper/whisper_records.h"

namespace tarnwick::commands::ai_subtitles {

struct CoverageFill {
    std::vector<segmentation::SubtitleSegment> lines;  // the refined lines and the filled ones
    std::size_t filled_words = 0;
};

// A word counts as covered when the middle of its span lies within a refined line widened
// by `slack` seconds on each side (0 for lines timed from the words themselves, more for
// lines a model timed by ear). Uncovered words in a row that share a first-pass line become
// one line, its text composed from the words; the result is in start order.
CoverageFill fill_uncovered_words(std::vector<segmentation::SubtitleSegment> refined,
                                  const std::vector<services::whisper::WhisperWord>& words,
                                  const std::vector<segmentation::SubtitleSegment>& first_pass,
                                  double slack);

}  // namespace tarnwick::commands::ai_subtitles
