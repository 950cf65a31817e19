#pragma once

// Batched translation of parsed subtitle cues with Gemini. The translate subtask reaches the
// translation only through this header; the default is the chunked translation
// (chunked_translation.h), and tests install their own with set_subtitle_translator.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ai_subtitles/store/manager.h"
#include "engine/engine_types.h"
#include "segmentation/subtitle_segment.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

using SubtitleTranslator = std::function<Result<std::vector<segmentation::SubtitleSegment>>(
    const AiSubtitlesManager& manager, std::string_view subtask_id,
    const std::vector<segmentation::SubtitleSegment>& segments, std::string_view target_language,
    engine::ProgressReporter& reporter)>;

// The cues in the target language, or the translation's error text. The translation keeps
// its resumable progress in the subtask's output column and reports one phase per batch.
Result<std::vector<segmentation::SubtitleSegment>> translate_subtitles_chunked(
    const AiSubtitlesManager& manager, std::string_view subtask_id,
    const std::vector<segmentation::SubtitleSegment>& segments, std::string_view target_language,
    engine::ProgressReporter& reporter);

// Replaces the process-wide translation; an empty function puts the default back.
void set_subtitle_translator(SubtitleTranslator translator);
void reset_subtitle_translator();

}  // namespace tarnwick::commands::ai_subtitles
