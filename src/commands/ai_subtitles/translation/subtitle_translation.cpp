/*
 * Passes a subtask's cues to whichever translator is installed, by default the chunked Gemini run,
 * so that a caller can swap the translation without touching the code that asks for it.
 */
#include "commands/ai_subtitles/translation/subtitle_translation.h"

#include <utility>

#include "commands/ai_subtitles/translation/chunked_translation.h"
#include "utils/replaceable.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

// Needed as a wrapper: run_chunked_translation takes a sixth, defaulted argument, and defaults are
// lost when a function is held as a callable.
Result<std::vector<segmentation::SubtitleSegment>> translate_with_gemini(
    const AiSubtitlesManager& manager, std::string_view subtask_id,
    const std::vector<segmentation::SubtitleSegment>& segments, std::string_view target_language,
    engine::ProgressReporter& reporter) {
    return run_chunked_translation(manager, subtask_id, segments, target_language, reporter);
}

// Built on first use, so a translator can be set even during another file's static initialisation.
utils::Replaceable<SubtitleTranslator>& installed() {
    static utils::Replaceable<SubtitleTranslator> state(translate_with_gemini);
    return state;
}

}  // namespace

Result<std::vector<segmentation::SubtitleSegment>> translate_subtitles_chunked(
    const AiSubtitlesManager& manager, std::string_view subtask_id,
    const std::vector<segmentation::SubtitleSegment>& segments, std::string_view target_language,
    engine::ProgressReporter& reporter) {
    return installed().get()(manager, subtask_id, segments, target_language, reporter);
}

void set_subtitle_translator(SubtitleTranslator translator) {
    installed().set(std::move(translator));
}

// Goes through the setter with an empty translator, not with translate_with_gemini itself.
void reset_subtitle_translator() {
    set_subtitle_translator({});
}

}  // namespace tarnwick::commands::ai_subtitles
