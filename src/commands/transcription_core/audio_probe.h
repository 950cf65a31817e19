#pragma once

// ffprobe questions about media: does a file have an audio stream at all (the preflight
// before any conversion), and how long is the converted audio and at what sample rate.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "commands/transcription_core/media_clock.h"
#include "utils/result.h"

namespace tarnwick::commands::transcription_core {

inline constexpr std::string_view kAudioStreamMissing =
    "MEDIA_AUDIO_STREAM_MISSING: input media has no audio stream";

// Longest media a run accepts; longer (or endless) durations would make the chunk planning
// run away.
inline constexpr double kMaxMediaDurationSeconds = 48.0 * 3600.0;

struct AudioProperties {
    double duration = 0.0;              // seconds; 0.0 when ffprobe gives none
    std::uint32_t sample_rate = 44100;  // Hz; 44100 when no audio stream states one
    MediaClock clock;                   // where the first audio stream starts

    bool operator==(const AudioProperties&) const = default;
};

// The number of audio streams ffprobe lists. Errors: the not-found text, "FFprobe
// invocation failed: ...", the failure text of "ffprobe audio stream probe", or "Failed to
// parse FFprobe audio stream output: ...".
Result<std::size_t> probe_audio_stream_count(const std::filesystem::path& media);

// The count, at least 1, or kAudioStreamMissing (logged at WARN) when there is none.
Result<std::size_t> ensure_audio_stream_available(const std::filesystem::path& media);

// Duration, sample rate and media clock of a media file. Errors: the not-found text, "FFprobe
// invocation failed: ...", "FFprobe execution failed", "Failed to parse FFprobe output: ...",
// and "Invalid media duration: <value>" for a duration that is not a finite number of at
// most 48 hours.
Result<AudioProperties> probe_audio_properties(const std::filesystem::path& media);

// The readings of ffprobe's JSON output, apart from running it.
Result<std::size_t> read_audio_stream_count(std::string_view stdout_bytes);
Result<AudioProperties> read_audio_properties(std::string_view stdout_bytes);

// "+48000" and "48000" read; a fraction, a sign other than one leading "+", white space or
// an overflow do not.
std::optional<std::uint32_t> parse_sample_rate(std::string_view text);

}  // namespace tarnwick::commands::transcription_core
