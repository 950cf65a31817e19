#pragma once

// Where a file's first audio stream sits on the media clock, the clock a player shows (zero at
// the file's presentation start), and the ffmpeg arguments that decode it onto that clock.
//
// ffmpeg's own timeline cannot be relied on for this: when the picture is left out of a decode,
// ffmpeg re-bases an MPEG-TS or MPEG-PS input onto the audio's own start (so audio that starts
// after its picture comes out early by the gap), but not when it seeks. So the offset is read
// once per file from ffprobe (the first audio stream's start time against the format's, edit
// lists and negative starts as ffprobe reports them), and a decode from the start places the
// first decoded sample at that offset itself, whatever ffmpeg re-based.

#include <optional>
#include <string>
#include <vector>

#include "utils/json_text.h"

namespace tarnwick::commands::transcription_core {

struct MediaClock {
    // Seconds from the presentation start to the first audio stream's start (negative when the
    // audio begins before it). Nothing when ffprobe gave no start times: ffmpeg's own timeline
    // is then the best there is.
    std::optional<double> audio_offset;

    bool operator==(const MediaClock&) const = default;
};

// The clock in ffprobe's "-show_format -show_streams" JSON output.
MediaClock read_media_clock(const utils::Json& probe);

// The part of a decode that puts the audio on the media clock.
struct ClockedDecode {
    std::vector<std::string> input_args;  // before "-i": a seek, when the decode may seek
    std::string filters;                  // the first filters of "-af"
};

// The whole first audio stream, its first sample at the media clock's zero: audio that starts
// late is preceded by silence, samples before zero are dropped.
ClockedDecode clocked_decode(const MediaClock& clock);

// The span [start, end] of the media clock, its first sample at `start`. A span that begins
// after the audio does seeks (ffmpeg keeps the media clock when it seeks); one that begins
// before decodes from the start and trims, so that leading silence is placed exactly.
ClockedDecode clocked_decode(const MediaClock& clock, double start, double end);

}  // namespace tarnwick::commands::transcription_core
