#pragma once

// Putting a model's answer on the batch it was asked about. Models round times, move an end
// or number their cues 0, 1, 2…, so times are a hint, never a key: an answer with the batch's
// count whose cues keep the batch's order is taken by position, and only one in another order
// is placed by its times, each cue on the batch cue with the nearest start within a tolerance.
// Texts are tidied for the writers: a blank text is no translation, and a blank line inside
// one would end an SRT block.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/segmentation/subtitle_segment.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

inline constexpr double kStartTolerance = 0.05;

// The texts of every cue with words to translate came back unchanged.
inline constexpr std::string_view kNotTranslated =
    "NotTranslated: the model did not translate, its answer repeats the source texts";

struct MatchedAnswer {
    std::vector<std::string> texts;  // one per batch cue, in the batch's order
    bool reordered = false;          // matched by time, and not in the batch's order
};

// The answer's texts on the batch's cues. The order is kept when sorting the answer by start
// gives the same order as sorting the batch (ties by position). Otherwise every answer cue
// must land on a distinct batch cue whose start lies within a third of the gap to its
// neighbouring starts (at least kStartTolerance). Anything else fails (ErrorKind::bad_answer)
// with "CountMismatch: expected {n}, got {m}", "TimeMismatch: {k} of {n} cues carry no time
// of the batch", "BlankText: cue {i} has no text" (i 1-based, in the batch's order) or
// kNotTranslated when the answer repeats the batch's texts.
Result<MatchedAnswer> match_answer_to_batch(
    const std::vector<segmentation::SubtitleSegment>& batch,
    const std::vector<segmentation::SubtitleSegment>& answer);

// True when every cue with words to translate has its source text, and there is one such cue.
// A cue of numbers or symbols only, or of one word without blanks in a script that writes
// blanks (most often a name), reads the same in any language and is not counted.
bool repeats_source(const std::vector<segmentation::SubtitleSegment>& batch,
                    const std::vector<std::string>& texts);

// The text trimmed, its lines without trailing blanks and without the lines that are blank;
// nothing when no line is left.
std::optional<std::string> tidy_cue_text(std::string_view text);

}  // namespace tarnwick::commands::ai_subtitles
