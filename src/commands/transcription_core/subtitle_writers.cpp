#include "commands/transcription_core/subtitle_writers.h"

#include <cmath>
#include <limits>
#include <vector>

#include "commands/language_utils/char_classes.h"
#include "commands/language_utils/chinese_script.h"
#include "commands/transcription_core/cue_check.h"

namespace tarnwick::commands::transcription_core {

namespace {

using language_utils::trim_unicode_whitespace;

void append_digits(std::string& out, std::uint64_t value, int width) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = n; i < width; ++i)
        out.push_back('0');
    while (n > 0)
        out.push_back(digits[--n]);
}

void append_timestamp(std::string& out, double seconds, char separator) {
    const std::uint64_t ms = timestamp_millis(seconds);
    append_digits(out, ms / 3'600'000, 2);
    out.push_back(':');
    append_digits(out, (ms / 60'000) % 60, 2);
    out.push_back(':');
    append_digits(out, (ms / 1000) % 60, 2);
    out.push_back(separator);
    append_digits(out, ms % 1000, 3);
}

std::size_t cue_size_estimate(std::span<const WhisperSegment> segments) {
    std::size_t size = 0;
    for (const WhisperSegment& s : segments)
        size += s.text.size() + 40;
    return size;
}

// SRT readers take "-->" for a timing line; WebVTT forbids it in a cue's text.
std::string_view arrow_for(char separator) {
    return separator == ',' ? "->" : "--&gt;";
}

void append_cue(std::string& out, const WhisperSegment& segment, char separator) {
    append_timestamp(out, segment.start, separator);
    out.append(" --> ");
    append_timestamp(out, segment.end, separator);
    out.push_back('\n');
    const std::string_view text = trim_unicode_whitespace(segment.text);
    if (text.find(kCueArrow) == std::string_view::npos)
        out.append(text);
    else
        out.append(escape_cue_arrow(text, arrow_for(separator)));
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

std::string generate_srt(std::span<const WhisperSegment> cues) {
    const std::vector<WhisperSegment> segments = checked_cues(cues);
    std::string out;
    out.reserve(cue_size_estimate(segments) + segments.size() * 8);
    std::uint64_t number = 0;
    const auto numbered_cue = [&](const WhisperSegment& cue) {
        append_digits(out, ++number, 1);
        out.push_back('\n');
        append_cue(out, cue, ',');
    };
    for (const WhisperSegment& segment : segments) {
        // Only Chinese lines with spaces are split; everything else is written as it is.
        if (!language_utils::needs_chinese_split(segment.text)) {
            numbered_cue(segment);
            continue;
        }
        for (const WhisperSegment& piece :
             language_utils::preprocess_segments_for_chinese(std::span(&segment, 1)))
            numbered_cue(piece);
    }
    return out;
}

std::string generate_vtt(std::span<const WhisperSegment> cues) {
    const std::vector<WhisperSegment> segments = checked_cues(cues);
    std::string out = "WEBVTT\n\n";
    out.reserve(8 + cue_size_estimate(segments));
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
