#pragma once

// Timed words into subtitle lines. pre_segment_words is the main grouping: a line ends after
// sentence or clause punctuation and at a pause; a run too heavy or too long for one line is
// split into balanced lines (balanced_lines.h), and its text is composed with the spacing
// rules of compose_segment_text.
// generate_segments_from_words is the plain grouping used for a chunk that came back with
// words but without segments.

#include <span>
#include <string>
#include <vector>

#include "segmentation/subtitle_segment.h"
#include "services/whisper/whisper_records.h"

namespace tarnwick::segmentation {

using services::whisper::WhisperSegment;
using services::whisper::WhisperWord;

struct PreSegmentLimits {
    double max_gap = 0.5;       // longest pause inside a line, seconds
    double max_duration = 8.0;  // longest line, seconds
    float max_weight = 25.0f;   // heaviest line text (see language_utils::text_weight)
};

// The limits of a transcription run.
inline constexpr PreSegmentLimits kRunSegmentLimits{0.5, 8.0, 25.0f};

// Words in time order, as the caller gives them. Every limit test is strict: a value equal to
// the limit does not end the line. A line always holds at least one word. A clause mark
// (, : ;) after a line's only word, shown for under a second, does not end the line; a line
// shorter than a second is held until the next one starts, up to a second.
std::vector<SubtitleSegment> pre_segment_words(std::span<const WhisperWord> words,
                                               const PreSegmentLimits& limits);

// The words' trimmed texts joined with a space only between word-like characters of scripts
// that use spaces (and after closing punctuation); words of blanks only are left out.
std::string compose_segment_text(std::span<const WhisperWord> words);

// Breaks at pauses over 0.5 s, at lines longer than 8 s, and once a line holds more than 80
// bytes; the trimmed word texts are joined by the spacing rule of transcripts
// (language_utils::append_text_fragment), so bare words get their spaces and words of
// scripts written without spaces stay together.
std::vector<WhisperSegment> generate_segments_from_words(std::span<const WhisperWord> words);

}  // namespace tarnwick::segmentation
