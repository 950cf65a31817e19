/*
 * Turns finished cues into SRT and WebVTT text. Each document function passes its cues through the
 * cue check, converts the checked list to cue texts and hands those to the shared subtitle writer.
 * They use one set of options, so SRT and WebVTT times are rounded alike.
 */
#include "commands/subtitle_refine/segment_writers.h"

#include <vector>

#include "subtitles/document_writer.h"
#include "subtitles/timestamps.h"

namespace tarnwick::commands::subtitle_refine {

namespace {

namespace tc = transcription_core;
using segmentation::SubtitleSegment;

// Finished cues are written as they are, each time field by field.
constexpr subtitles::DocumentOptions kFinished{
    .trim_text = false, .rounding = subtitles::ClockFormat::Rounding::per_field};

}  // namespace

std::string cue_timestamp(double seconds, char separator) {
    subtitles::ClockFormat format = subtitles::kSrtClock;
    format.separator = separator;
    // Taken from the document options, so that a time printed alone is rounded as it is inside a
    // document.
    format.rounding = kFinished.rounding;
    return subtitles::format_clock_time(seconds, format);
}

std::string segments_to_srt(std::span<const SubtitleSegment> cues, tc::CueTimes times) {
    const std::vector<SubtitleSegment> segments = tc::checked_cues(cues, times);
    return subtitles::write_srt(subtitles::cue_texts(std::span<const SubtitleSegment>(segments)),
                                kFinished);
}

std::string segments_to_vtt(std::span<const SubtitleSegment> cues, tc::CueTimes times) {
    const std::vector<SubtitleSegment> segments = tc::checked_cues(cues, times);
    return subtitles::write_vtt(subtitles::cue_texts(std::span<const SubtitleSegment>(segments)),
                                kFinished);
}

std::string segments_to_vtt(std::span<const SubtitleSegment> cues,
                            std::span<const std::string> settings,
                            std::span<const std::string> head_blocks) {
    const std::vector<SubtitleSegment> segments = tc::checked_cues(cues, tc::CueTimes::kept);
    std::vector<subtitles::CueText> texts =
        subtitles::cue_texts(std::span<const SubtitleSegment>(segments));
    // Settings pair with cues by index, and the loop ends with the shorter list: given 3 cues and
    // 2 settings, the third cue keeps what cue_texts gave it, and surplus settings are ignored.
    for (std::size_t i = 0; i < texts.size() && i < settings.size(); ++i)
        texts[i].settings = settings[i];
    return subtitles::write_vtt(texts, kFinished, head_blocks);
}

}  // namespace tarnwick::commands::subtitle_refine
