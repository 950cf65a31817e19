#pragma once

// The last check before any SRT or WebVTT file is written. Texts lose CR and blank lines inside
// (a blank line ends a cue in both formats) whatever made the cues; the times are checked by
// who made them. Times the program made (transcription, refinement) come out in start order,
// each cue at least kMinCueSecs long (a word the speech service timed as a point still shows)
// and ending by the next start. Times read from a user's file are the user's: signs over
// dialogue, two speakers and top and bottom lines overlap on purpose, so they stay as read,
// in the file's order. No start is ever moved, only repaired where it is not a time. The
// writers also escape "-->" inside a text, each in its own way.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/segmentation/subtitle_segment.h"
#include "subtitles/whisper_records.h"
#include "subtitles/document_writer.h"

namespace tarnwick::commands::transcription_core {

inline constexpr double kMinCueSecs = 0.1;

// CR removed and lines of white space only dropped; the other lines as they are.
std::string clean_cue_text(std::string_view text);

enum class CueTimes : std::uint8_t {
    // Sorted by start (a start that is not a number counts as the latest and takes the
    // previous cue's end); an end before start + kMinCueSecs moves out to it, and an end past
    // the next cue's start comes back to it where that leaves the minimum length.
    made,
    // Every cue where it stands, with its times as read. Only what is no time is repaired: a
    // negative start (or one that is not a number) becomes 0, and an end not after its start
    // becomes start + kMinCueSecs.
    kept,
};

// A negative start becomes 0 in both modes.
std::vector<WhisperSegment> checked_cues(std::span<const WhisperSegment> cues,
                                         CueTimes times = CueTimes::made);
std::vector<segmentation::SubtitleSegment> checked_cues(
    std::span<const segmentation::SubtitleSegment> cues, CueTimes times = CueTimes::made);

// "-->" in a text and its escape belong to the document writer.
using subtitles::escape_cue_arrow;
using subtitles::kCueArrow;

}  // namespace tarnwick::commands::transcription_core
