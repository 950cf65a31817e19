#pragma once

// SRT and WebVTT documents of finished subtitle cues (refined or translated). Unlike the
// speech run's first-pass writers, these neither trim nor split a text; cues pass the last
// check first (transcription_core/cue_check.h), and "-->" in a text is written "->" in SRT and
// "--&gt;" in WebVTT.
//
// Times: hours (two digits or more), minutes and seconds floored, milliseconds the fraction of
// a second rounded half away from zero, a rounding up to 1000 carried upwards. A negative time
// or one that is not a number prints as zero; a time past 10^12 hours, infinity included,
// prints as 1000000000000:00:00,000.

#include <span>
#include <string>

#include "commands/transcription_core/cue_check.h"
#include "segmentation/subtitle_segment.h"

namespace tarnwick::commands::subtitle_refine {

// One time as the writers print it: HH:MM:SS<separator>mmm.
std::string cue_timestamp(double seconds, char separator);

// Per cue: its number from 1, the timing line with HH:MM:SS,mmm times, the text, a blank line.
// An empty list gives the empty text.
// `times`: kept for cues whose times come from a user's file.
std::string segments_to_srt(
    std::span<const segmentation::SubtitleSegment> segments,
    transcription_core::CueTimes times = transcription_core::CueTimes::made);

// "WEBVTT" and a blank line, then per cue the timing line with HH:MM:SS.mmm times, the text
// and a blank line.
std::string segments_to_vtt(
    std::span<const segmentation::SubtitleSegment> segments,
    transcription_core::CueTimes times = transcription_core::CueTimes::made);

// segments_to_vtt of cues read from a user's file (times kept), each timing line with its
// cue's WebVTT settings ("align:start line:0%") after the end time, the i-th cue taking the
// i-th entry, and the file's STYLE and REGION blocks before the cues: a translation keeps where
// the file placed its cues and how it styled them.
std::string segments_to_vtt(std::span<const segmentation::SubtitleSegment> segments,
                            std::span<const std::string> settings,
                            std::span<const std::string> head_blocks = {});

}  // namespace tarnwick::commands::subtitle_refine
