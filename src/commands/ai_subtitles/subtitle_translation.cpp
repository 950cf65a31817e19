/*
 * Keeps one translator for the whole process behind a mutex and passes each translation call on to
 * it. Until one is set, and again after a reset, a call fails with kTranslationUnavailable.
 */
#include "commands/ai_subtitles/subtitle_translation.h"

#include <mutex>
#include <utility>

namespace tarnwick::commands::ai_subtitles {

namespace {

Result<std::vector<segmentation::SubtitleSegment>> translation_unavailable(
    const AiSubtitlesManager&, std::string_view, const std::vector<segmentation::SubtitleSegment>&,
    std::string_view, transcription_core::ProgressReporter&) {
    return fail(std::string(kTranslationUnavailable));
}

struct InstalledTranslator {
    std::mutex mu;
    SubtitleTranslator translator = translation_unavailable;
};

InstalledTranslator& installed() {
    static InstalledTranslator state;
    return state;
}

}  // namespace

Result<std::vector<segmentation::SubtitleSegment>> translate_subtitles_chunked(
    const AiSubtitlesManager& manager, std::string_view subtask_id,
    const std::vector<segmentation::SubtitleSegment>& segments, std::string_view target_language,
    transcription_core::ProgressReporter& reporter) {
    SubtitleTranslator translator;
    {
        std::lock_guard lock(installed().mu);
        // Copied under the lock, so a set or reset during a long translation replaces the
        // installed one while this call goes on with its own copy.
        translator = installed().translator;
    }
    // Called outside the lock: a translation runs for minutes.
    return translator(manager, subtask_id, segments, target_language, reporter);
}

void set_subtitle_translator(SubtitleTranslator translator) {
    std::lock_guard lock(installed().mu);
    // An empty function becomes the failing default, so the call above does not meet an empty
    // std::function; the reset relies on this.
    installed().translator = translator ? std::move(translator) : translation_unavailable;
}

void reset_subtitle_translator() {
    set_subtitle_translator({});
}

}  // namespace tarnwick::commands::ai_subtitles
