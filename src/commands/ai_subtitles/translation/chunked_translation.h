#pragma once

// The translation of one translate subtask's cues: batches of 25 translated one after the
// other, each with the group's glossary and the last lines of the previous successful batch,
// three attempts a batch, the progress record saved after every batch it translates so that a
// later run (a retry included) reuses what is done.
//
// The result always has one cue per input cue, at the input's times: a batch that finally
// fails keeps its source cues, so the file stays complete and in order.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ai_subtitles/model/pre_analysis.h"
#include "commands/ai_subtitles/store/manager.h"
#include "commands/ai_subtitles/translation/translation_progress.h"
#include "commands/segmentation/subtitle_segment.h"
#include "commands/transcription_core/engine_types.h"
#include "database/pool.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

// One batch's translation (batch, target language, glossary, previous lines).
using BatchTranslator = std::function<Result<std::vector<segmentation::SubtitleSegment>>(
    const std::vector<segmentation::SubtitleSegment>& batch, std::string_view target_language,
    const std::vector<GlossaryItem>& glossary, const std::vector<std::string>& previous_context)>;

struct ChunkedTranslationServices {
    BatchTranslator translate_batch{};  // empty: Gemini
    utils::Sleeper* sleeper = nullptr;  // null: real waits
};

// The translated cues, or: get_db's error; "Failed to get group_id for subtask {id}: {error}";
// the progress row's read error; a save's "Failed to save progress: {error}" (at once);
// "All {n} batches failed. First error: {error}"; "Cancelled" when the reporter says so
// before a batch or before a retry wait (a batch under way finishes its attempts first).
Result<std::vector<segmentation::SubtitleSegment>> run_chunked_translation(
    const AiSubtitlesManager& manager, std::string_view subtask_id,
    const std::vector<segmentation::SubtitleSegment>& segments, std::string_view target_language,
    transcription_core::ProgressReporter& reporter,
    const ChunkedTranslationServices& services = {});

// The last (up to) 5 lines of the nearest successful batch before `batch_index`; empty for the
// first batch, when none succeeded, or when that batch holds no lines.
std::vector<std::string> get_previous_context(const TranslationProgress& progress,
                                              std::size_t batch_index);

// The group's glossary terms (never with notes), empty when the query fails.
std::vector<GlossaryItem> get_glossary_for_translation(const database::Pool& pool,
                                                       std::string_view group_id);

}  // namespace tarnwick::commands::ai_subtitles
