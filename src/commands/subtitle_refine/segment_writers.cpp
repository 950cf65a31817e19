#include "commands/subtitle_refine/segment_writers.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <vector>

#include "commands/transcription_core/cue_check.h"

namespace tarnwick::commands::subtitle_refine {

namespace {

namespace tc = transcription_core;

// Later times print as this one, 10^12 hours: far past any media, yet below 2^53, so every
// field below is a whole number that a double holds exactly. Infinity counts as later.
constexpr double kLatestStamp = 3600.0 * 1e12;

// A field computed in floating point: below zero or not a number counts as 0.
std::uint64_t field(double value) {
    return value > 0.0 ? static_cast<std::uint64_t>(value) : 0;
}

// Each field is taken from the time on its own, milliseconds from the fraction rounded half
// away from zero; a rounding up to 1000 carries into the seconds, minutes and hours.
void append_timestamp(std::string& out, double t, char separator) {
    if (t > kLatestStamp)
        t = kLatestStamp;
    std::uint64_t hours = field(std::floor(t / 3600.0));
    std::uint64_t minutes = field(std::floor(std::fmod(t, 3600.0) / 60.0));
    std::uint64_t seconds = field(std::floor(std::fmod(t, 60.0)));
    std::uint64_t millis = field(std::round((t - std::trunc(t)) * 1000.0));
    if (millis >= 1000) {
        millis = 0;
        if (++seconds == 60) {
            seconds = 0;
            if (++minutes == 60) {
                minutes = 0;
                ++hours;
            }
        }
    }
    fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}{}{:03}", hours, minutes, seconds,
                   separator, millis);
}

std::size_t size_estimate(std::span<const segmentation::SubtitleSegment> segments) {
    std::size_t size = 8;
    for (const segmentation::SubtitleSegment& s : segments)
        size += s.text.size() + 40;
    return size;
}

void append_cue(std::string& out, const segmentation::SubtitleSegment& cue, char separator) {
    append_timestamp(out, cue.start, separator);
    out.append(" --> ");
    append_timestamp(out, cue.end, separator);
    out.push_back('\n');
    if (cue.text.find(tc::kCueArrow) == std::string::npos)
        out.append(cue.text);
    else
        out.append(tc::escape_cue_arrow(cue.text, separator == ',' ? "->" : "--&gt;"));
    out.append("\n\n");
}

}  // namespace

std::string cue_timestamp(double seconds, char separator) {
    std::string out;
    append_timestamp(out, seconds, separator);
    return out;
}

std::string segments_to_srt(std::span<const segmentation::SubtitleSegment> cues,
                            tc::CueTimes times) {
    const std::vector<segmentation::SubtitleSegment> segments = tc::checked_cues(cues, times);
    std::string out;
    out.reserve(size_estimate(segments));
    std::size_t number = 0;
    for (const segmentation::SubtitleSegment& cue : segments) {
        fmt::format_to(std::back_inserter(out), "{}\n", ++number);
        append_cue(out, cue, ',');
    }
    return out;
}

std::string segments_to_vtt(std::span<const segmentation::SubtitleSegment> cues,
                            tc::CueTimes times) {
    const std::vector<segmentation::SubtitleSegment> segments = tc::checked_cues(cues, times);
    std::string out;
    out.reserve(size_estimate(segments));
    out.append("WEBVTT\n\n");
    for (const segmentation::SubtitleSegment& cue : segments)
        append_cue(out, cue, '.');
    return out;
}

}  // namespace tarnwick::commands::subtitle_refine
