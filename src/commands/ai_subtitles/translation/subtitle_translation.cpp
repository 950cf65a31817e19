#include "commands/ai_subtitles/translation/subtitle_translation.h"

#include <utility>

#include "utils/replaceable.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

Result<std::vector<segmentation::SubtitleSegment>> translation_unavailable(
    const AiSubtitlesManager&, std::string_view, const std::vector<segmentation::SubtitleSegment>&,
    std::string_view, transcription_core::ProgressReporter&) {
    return fail(std::string(kTranslationUnavailable));
}

utils::Replaceable<SubtitleTranslator>& installed() {
    static utils::Replaceable<SubtitleTranslator> state(translation_unavailable);
    return state;
}

}  // namespace

Result<std::vector<segmentation::SubtitleSegment>> translate_subtitles_chunked(
    const AiSubtitlesManager& manager, std::string_view subtask_id,
    const std::vector<segmentation::SubtitleSegment>& segments, std::string_view target_language,
    transcription_core::ProgressReporter& reporter) {
    return installed().get()(manager, subtask_id, segments, target_language, reporter);
}

void set_subtitle_translator(SubtitleTranslator translator) {
    installed().set(std::move(translator));
}

void reset_subtitle_translator() {
    set_subtitle_translator({});
}

}  // namespace tarnwick::commands::ai_subtitles
