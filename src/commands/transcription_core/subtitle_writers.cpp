/*
 * Turns a run's finished segments into the text of SubRip, WebVTT and plain-text files, returned
 * as strings with nothing written to disk. Both cue formats pass the segments through the cue
 * check and then a shared document writer that trims texts; SubRip also splits spaced Chinese
 * lines in between. Plain text skips the check and joins the segments as given.
 */
#include "commands/transcription_core/subtitle_writers.h"

#include <vector>

#include "commands/transcription_core/cue_check.h"
#include "language_utils/char_classes.h"
#include "language_utils/chinese_script.h"
#include "segmentation/chinese_segments.h"
#include "subtitles/document_writer.h"
#include "subtitles/timestamps.h"

namespace tarnwick::commands::transcription_core {

namespace {

// The first-pass writers trim each text.
constexpr subtitles::DocumentOptions kFirstPass{.trim_text = true};

}  // namespace

std::uint64_t timestamp_millis(double seconds) {
    return subtitles::clock_units(seconds, 3);
}

// Starts from the SubRip clock and swaps only the separator, so 3661.5 with '.' gives
// 01:01:01.500.
std::string format_timestamp(double seconds, char separator) {
    subtitles::ClockFormat format = subtitles::kSrtClock;
    format.separator = separator;
    return subtitles::format_clock_time(seconds, format);
}

std::string generate_srt(std::span<const services::whisper::WhisperSegment> cues) {
    const std::vector<services::whisper::WhisperSegment> checked = checked_cues(cues);
    // Only Chinese lines with spaces are split (one cue per phrase); the rest as they are.
    std::vector<services::whisper::WhisperSegment> pieces;
    pieces.reserve(checked.size());
    for (const services::whisper::WhisperSegment& segment : checked) {
        if (!language_utils::needs_chinese_split(segment.text)) {
            pieces.push_back(segment);
            continue;
        }
        // Each segment goes in alone, as a span of one, so its pieces land where it stood and cue
        // order holds. The loop takes them by reference in order to move them out.
        for (services::whisper::WhisperSegment& piece :
             segmentation::preprocess_segments_for_chinese(std::span(&segment, 1)))
            pieces.push_back(std::move(piece));
    }
    return subtitles::write_srt(
        subtitles::cue_texts(std::span<const services::whisper::WhisperSegment>(pieces)),
        kFirstPass);
}

std::string generate_vtt(std::span<const services::whisper::WhisperSegment> cues) {
    const std::vector<services::whisper::WhisperSegment> segments = checked_cues(cues);
    return subtitles::write_vtt(
        subtitles::cue_texts(std::span<const services::whisper::WhisperSegment>(segments)),
        kFirstPass);
}

// No segments give an empty string; the result never ends in a separator.
std::string generate_txt(std::span<const services::whisper::WhisperSegment> segments) {
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0)
            out.push_back(' ');
        out.append(language_utils::trim_unicode_whitespace(segments[i].text));
    }
    return out;
}

}  // namespace tarnwick::commands::transcription_core
