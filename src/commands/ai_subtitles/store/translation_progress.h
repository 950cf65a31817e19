#pragma once

// The resumable progress of a translate subtask: every batch with its bounds, its state, its
// translated lines and its last error, with the digest of the cues and the target language it
// was made for. It lives as compact JSON in the subtask's own output
// column while the subtask runs; the executor replaces it with the output record on success,
// and a failed or cancelled run leaves it there for the next run (a retry keeps it too).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ai_subtitles/store/manager.h"
#include "segmentation/subtitle_segment.h"
#include "utils/json_text.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

// Segments per batch.
inline constexpr std::size_t kTranslationChunkSize = 25;

enum class BatchStatus : std::uint8_t { Pending, Success, Failed };

// "pending", "success" or "failed".
std::string_view batch_status_text(BatchStatus status);

struct BatchResult {
    std::uint64_t batch_index = 0;
    std::uint64_t start_line = 0;               // first segment of the batch
    std::uint64_t end_line = 0;                 // one past its last segment
    std::vector<std::string> translated_lines;  // one per segment once the batch succeeded
    BatchStatus status = BatchStatus::Pending;
    std::optional<std::string> error;  // of the last failure

    bool operator==(const BatchResult&) const = default;
};

struct TranslationProgress {
    std::uint64_t total_batches = 0;
    std::uint64_t completed_batches = 0;
    std::int32_t last_completed_batch = -1;
    std::vector<BatchResult> batch_results;
    // Never filled here; a stored value is written back as it was read.
    std::optional<std::vector<std::string>> final_translations;
    // What the record was made for (cues_digest of the input, the target language); absent in
    // a record that does not say, which then belongs to no input.
    std::optional<std::string> input_digest;
    std::optional<std::string> target_language;

    // Contiguous batches of `chunk_size` covering `segment_count` segments, all pending.
    static TranslationProgress fresh(std::size_t segment_count, std::size_t chunk_size);
    // A fresh record for these cues and this target language.
    static TranslationProgress fresh_for(const std::vector<segmentation::SubtitleSegment>& cues,
                                         std::string_view target_language, std::size_t chunk_size);

    // Compact JSON; `error`, `final_translations`, `input_digest` and `target_language` left
    // out when absent.
    utils::OrderedJson to_json() const;
    std::string to_json_text() const;
    // The stored form; anything else (another record, broken JSON, a missing count or
    // last_completed_batch, an unknown status) fails.
    static Result<TranslationProgress> from_json_text(std::string_view text);

    // True when the record was made for this input: the batch count, and every entry's index
    // and bounds, are those of a fresh record, and each successful entry holds one line per
    // segment of its batch.
    bool fits(std::size_t segment_count, std::size_t chunk_size) const;
    // True when the record fits and was made for these very cues and this target language.
    bool belongs_to(const std::vector<segmentation::SubtitleSegment>& cues,
                    std::string_view target_language, std::size_t chunk_size) const;

    bool operator==(const TranslationProgress&) const = default;
};

// SHA-256 (lower-case hex) over every cue's start, end and text, in order: a changed time or
// text, an added, removed or moved cue gives another digest.
std::string cues_digest(const std::vector<segmentation::SubtitleSegment>& cues);

// True when an output column's text is a translation progress record.
bool is_translation_progress_record(std::string_view text);

// The stored record when it belongs to the input (logging "[Sub:Translate] Resuming from batch
// {}"), else a fresh one for it (a stored record for other input logs "[Sub:Translate] Saved
// progress was made for other input or another language; starting afresh"); only a failed
// read of the row is an error (the database's text).
Result<TranslationProgress> load_or_init_progress(
    const AiSubtitlesManager& manager, std::string_view subtask_id,
    const std::vector<segmentation::SubtitleSegment>& cues, std::string_view target_language,
    std::size_t chunk_size);

// Writes the record into the row's output column; "Failed to save progress: " and the
// database's text on failure. A subtask id that matches no row is no error.
Result<void> save_translation_progress(const AiSubtitlesManager& manager,
                                       std::string_view subtask_id,
                                       const TranslationProgress& progress);

}  // namespace tarnwick::commands::ai_subtitles
