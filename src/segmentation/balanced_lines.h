#pragma once

// Where a run of words that must be split into several subtitle lines is split. The fewest
// lines that keep within the weight and duration limits, and among those the split whose
// lines weigh most alike, with a penalty for a line that ends on an article, a preposition or
// a conjunction (the reader waits for the next line to make sense of it), for a line of one
// word and for a line shown for less than a second. Then a line still shorter than the
// reading minimum is held until the next one starts, where there is room.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "segmentation/subtitle_segment.h"
#include "services/whisper/whisper_records.h"

namespace tarnwick::segmentation {

// The shortest time a line should stay on screen, seconds.
inline constexpr double kMinReadingSeconds = 1.0;

struct LineLimits {
    double max_duration = 8.0;
    float max_weight = 25.0f;
};

// True for the articles, prepositions and conjunctions of the common languages written with
// spaces ("the", "of", "and", "der", "la", ...), compared without case and surrounding marks.
bool is_function_word(std::string_view word);

// The indexes (into `words`, ascending, first word excluded) at which new lines begin. A run
// that fits one line gives none; a word heavier or longer than a line alone is a line.
std::vector<std::size_t> balanced_breaks(std::span<const services::whisper::WhisperWord> words,
                                         const LineLimits& limits);

// Lines (in time order) shorter than kMinReadingSeconds end later, up to that minimum, as
// far as the next line's start allows; the last line is left as it is.
void hold_short_lines(std::vector<SubtitleSegment>& lines);

}  // namespace tarnwick::segmentation
