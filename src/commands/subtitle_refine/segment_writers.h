#pragma once

// SRT and WebVTT documents of finished subtitle cues (refined or translated). Unlike the
// speech run's first-pass writers, these write every cue text exactly as stored: nothing is
// trimmed, split or escaped, and cues are neither sorted nor checked.
//
// Times: hours (two digits or more), minutes and seconds floored, milliseconds the fraction of
// a second rounded half away from zero, a rounding up to 1000 carried upwards. A negative time
// or one that is not a number prints as zero; a time past 10^12 hours, infinity included,
// prints as 1000000000000:00:00,000.

#include <span>
#include <string>

#include "commands/segmentation/subtitle_segment.h"

namespace tarnwick::commands::subtitle_refine {

// Per cue: its number from 1, the timing line with HH:MM:SS,mmm times, the text, a blank line.
// An empty list gives the empty text.
std::string segments_to_srt(std::span<const segmentation::SubtitleSegment> segments);

// "WEBVTT" and a blank line, then per cue the timing line with HH:MM:SS.mmm times, the text
// and a blank line.
std::string segments_to_vtt(std::span<const segmentation::SubtitleSegment> segments);

}  // namespace tarnwick::commands::subtitle_refine
