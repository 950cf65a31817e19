#pragma once

// Putting a model's answer on the batch it was asked about. The model is asked to keep every
// cue's times, so an answer that carries them is matched by time whatever its order; one
// whose times name no cue of the batch is taken in order. Texts are tidied for the writers:
// a blank text is no translation, and a blank line inside one would end an SRT block.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/segmentation/subtitle_segment.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

struct MatchedAnswer {
    std::vector<std::string> texts;  // one per batch cue, in the batch's order
    bool reordered = false;          // matched by time, and not in the batch's order
};

// The answer's texts on the batch's cues. Times are compared to the millisecond. Every answer
// cue naming a distinct batch cue by its start and end: by time. No answer cue naming any:
// by position, when the counts agree. Anything else fails (ErrorKind::bad_answer) with
// "CountMismatch: expected {n}, got {m}", "TimeMismatch: {k} of {n} cues carry no time of
// the batch" or "BlankText: cue {i} has no text" (i 1-based, in the batch's order).
Result<MatchedAnswer> match_answer_to_batch(
    const std::vector<segmentation::SubtitleSegment>& batch,
    const std::vector<segmentation::SubtitleSegment>& answer);

// The text trimmed, its lines without trailing blanks and without the lines that are blank;
// nothing when no line is left.
std::optional<std::string> tidy_cue_text(std::string_view text);

}  // namespace tarnwick::commands::ai_subtitles
