#pragma once

// The last check before any SRT or WebVTT file is written, whatever made its cues: cues in
// start order, none overlapping the next, each at least kMinCueSecs long (a word the speech
// service timed as a point still shows), none starting before 0; texts without CR and
// without blank lines inside (a blank line ends a cue in both formats). The writers also
// escape "-->" inside a text, each in its own way.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/segmentation/subtitle_segment.h"
#include "commands/transcription_core/whisper_records.h"

namespace tarnwick::commands::transcription_core {

inline constexpr double kMinCueSecs = 0.1;

// CR removed and lines of white space only dropped; the other lines as they are.
std::string clean_cue_text(std::string_view text);

// Sorted by start (a start that is not a number counts as the latest); a start before the
// previous cue's end moves up to it; an end before start + kMinCueSecs moves out to it, and
// an end past the next cue's start comes back to it where that leaves the minimum length.
std::vector<WhisperSegment> checked_cues(std::span<const WhisperSegment> cues);
std::vector<segmentation::SubtitleSegment> checked_cues(
    std::span<const segmentation::SubtitleSegment> cues);

// "-->" in a text, which a reader would take for a timing line.
inline constexpr std::string_view kCueArrow = "-->";

// The text with every "-->" replaced by `replacement`, until none is left (the replacement
// must not hold one itself).
std::string escape_cue_arrow(std::string_view text, std::string_view replacement);

}  // namespace tarnwick::commands::transcription_core
