#include "commands/transcription_core/subtitle_writers.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <limits>

#include "commands/language_utils/char_classes.h"
#include "commands/language_utils/chinese_script.h"

namespace tarnwick::commands::transcription_core {

namespace {

using language_utils::trim_unicode_whitespace;

void append_timestamp(std::string& out, double seconds, char separator) {
    const std::uint64_t ms = timestamp_millis(seconds);
    fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}{}{:03}", ms / 3'600'000,
                   (ms / 60'000) % 60, (ms / 1000) % 60, separator, ms % 1000);
}

void append_cue(std::string& out, const WhisperSegment& segment, char separator) {
    append_timestamp(out, segment.start, separator);
    out.append(" --> ");
    append_timestamp(out, segment.end, separator);
    out.push_back('\n');
    out.append(trim_unicode_whitespace(segment.text));
    out.append("\n\n");
}

}  // namespace

std::uint64_t timestamp_millis(double seconds) {
    const double ms = std::round(seconds * 1000.0);
    if (!(ms > 0.0))
        return 0;  // negative, zero or NaN
    // 2^64 as a double; anything at or above saturates.
    if (ms >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

std::string format_timestamp(double seconds, char separator) {
    std::string out;
    append_timestamp(out, seconds, separator);
    return out;
}

std::string generate_srt(std::span<const WhisperSegment> segments) {
    const std::vector<WhisperSegment> cues =
        language_utils::preprocess_segments_for_chinese(segments);
    std::string out;
    out.reserve(cues.size() * 64);
    std::size_t number = 0;
    for (const WhisperSegment& cue : cues) {
        fmt::format_to(std::back_inserter(out), "{}\n", ++number);
        append_cue(out, cue, ',');
    }
    return out;
}

std::string generate_vtt(std::span<const WhisperSegment> segments) {
    std::string out = "WEBVTT\n\n";
    out.reserve(8 + segments.size() * 60);
    for (const WhisperSegment& segment : segments)
        append_cue(out, segment, '.');
    return out;
}

std::string generate_txt(std::span<const WhisperSegment> segments) {
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0)
            out.push_back(' ');
        out.append(trim_unicode_whitespace(segments[i].text));
    }
    return out;
}

}  // namespace tarnwick::commands::transcription_core
