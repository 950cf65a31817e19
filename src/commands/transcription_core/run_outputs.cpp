/*
 * Makes the results of a run from its merged timeline. Word timestamps decide the way in both
 * builders: with them, lines and transcript are composed from the words, without them from the
 * merged segments. `final_segments_for` may empty the timeline's segments, so `timeline_text` has
 * to be called before it on the same timeline. The script conversion comes last, on the finished
 * lines and text.
 */
#include "commands/transcription_core/run_outputs.h"

#include <fmt/format.h>

#include <utility>

#include "engine/ffmpeg_tools.h"
#include "language_utils/char_classes.h"
#include "language_utils/chinese_script.h"
#include "logger/log.h"
#include "segmentation/word_segmentation.h"
#include "subtitles/cue.h"

namespace tarnwick::commands::transcription_core {

std::vector<services::whisper::WhisperSegment> final_segments_for(MergedTimeline& merged) {
    std::vector<services::whisper::WhisperSegment> final_segments;
    if (merged.words.empty()) {
        logger::debug(engine::kLogTarget,
                      "[Transcribe] No word timestamps, using original segments");
        // The segments are moved out, not copied: a later `timeline_text` on this timeline would
        // find neither words nor segments and return an empty string. The branch with words leaves
        // the timeline as it was.
        final_segments = std::move(merged.segments);
        return final_segments;
    }
    logger::info(
        engine::kLogTarget,
        fmt::format("[Transcribe] Applying pre-segmentation to {} words", merged.words.size()));
    const std::vector<segmentation::SubtitleSegment> lines =
        segmentation::pre_segment_words(merged.words, segmentation::kRunSegmentLimits);
    logger::info(engine::kLogTarget,
                 fmt::format("[Transcribe] Pre-segmentation: {} segments \u2192 {} segments",
                             merged.segments.size(), lines.size()));
    return subtitles::cues_as<services::whisper::WhisperSegment>(std::span(lines));
}

std::string timeline_text(const MergedTimeline& merged) {
    if (!merged.words.empty())
        return segmentation::compose_segment_text(merged.words);
    std::string text;
    for (const services::whisper::WhisperSegment& segment : merged.segments) {
        // Trimming first keeps the joints to one blank and lets blank segments vanish: " Hello ",
        // "  " and "world" give "Hello world".
        const std::string_view piece = language_utils::trim_unicode_whitespace(segment.text);
        if (piece.empty())
            continue;
        if (!text.empty())
            text += ' ';
        text += piece;
    }
    return text;
}

void convert_to_requested_script(const std::optional<std::string>& language,
                                 std::vector<services::whisper::WhisperSegment>& lines,
                                 std::string& text) {
    // The match is case-sensitive and wants the hyphen: "zh" and "zh-TW" pass, while "ZH" and
    // "zh_TW" leave everything untouched.
    if (!language || !(*language == "zh" || language->starts_with("zh-")))
        return;
    const language_utils::ChineseScript target = language_utils::target_script_for(*language);
    for (services::whisper::WhisperSegment& line : lines)
        line.text = language_utils::convert_chinese_text(line.text, target);
    // The text was composed separately from the lines, so it needs its own conversion to the same
    // target; otherwise the two outputs could differ in script.
    text = language_utils::convert_chinese_text(text, target);
}

}  // namespace tarnwick::commands::transcription_core
