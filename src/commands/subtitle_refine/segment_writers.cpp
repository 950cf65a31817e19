#include "commands/subtitle_refine/segment_writers.h"

#include <fmt/format.h>

#include <iterator>

#include "commands/transcription_core/subtitle_writers.h"

namespace tarnwick::commands::subtitle_refine {

namespace {

std::size_t size_estimate(std::span<const segmentation::SubtitleSegment> segments) {
    std::size_t size = 8;
    for (const segmentation::SubtitleSegment& s : segments)
        size += s.text.size() + 40;
    return size;
}

void append_cue(std::string& out, const segmentation::SubtitleSegment& cue, char separator) {
    out.append(transcription_core::format_timestamp(cue.start, separator));
    out.append(" --> ");
    out.append(transcription_core::format_timestamp(cue.end, separator));
    out.push_back('\n');
    out.append(cue.text);
    out.append("\n\n");
}

}  // namespace

std::string segments_to_srt(std::span<const segmentation::SubtitleSegment> segments) {
    std::string out;
    out.reserve(size_estimate(segments));
    std::size_t number = 0;
    for (const segmentation::SubtitleSegment& cue : segments) {
        fmt::format_to(std::back_inserter(out), "{}\n", ++number);
        append_cue(out, cue, ',');
    }
    return out;
}

std::string segments_to_vtt(std::span<const segmentation::SubtitleSegment> segments) {
    std::string out;
    out.reserve(size_estimate(segments));
    out.append("WEBVTT\n\n");
    for (const segmentation::SubtitleSegment& cue : segments)
        append_cue(out, cue, '.');
    return out;
}

}  // namespace tarnwick::commands::subtitle_refine
