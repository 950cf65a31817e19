#pragma once

// The saving stage of a transcribe-with-refine run: the files it leaves in the subtask's
// output folder. With refined lines: <stem>.srt (refined), <stem>.origin.srt (first pass),
// <stem>.verbose.json (first-pass lines and every word) and, when asked for, <stem>.vtt
// (refined). Without: <stem>.origin.srt, <stem>.origin.verbose.json and <stem>.origin.vtt.
// A taken name moves the whole set on to "(1)", "(2)", ...; nothing is ever overwritten, but
// for a run that refines a kept first pass again: it writes over the files its subtask's
// stored output names.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ai_subtitles/model/task_records.h"
#include "commands/ai_subtitles/model/transcribe_with_refine_options.h"
#include "commands/ai_subtitles/pipeline/upload_track.h"
#include "commands/transcription_core/temp_files.h"
#include "engine/engine_types.h"
#include "segmentation/subtitle_segment.h"
#include "services/whisper/whisper_records.h"
#include "utils/notice.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

struct SavingInputs {
    const SubTask& subtask;
    const std::filesystem::path& media_path;
    const TranscribeWithRefineOptions& options;
    const std::vector<segmentation::SubtitleSegment>& origin_lines;  // first pass, for output
    const std::vector<services::whisper::WhisperWord>& words;        // every word of the run
    const std::vector<services::whisper::WhisperSegment>& pre_segmented;
    const std::vector<segmentation::SubtitleSegment>& final_lines;  // from the refining stage
    const AudioCacheManager* audio_cache;                           // its local files go at the end
    transcription_core::TempFileGuard& temp_files;                  // emptied at the end
    engine::ProgressReporter& reporter;
    std::int64_t unix_seconds;  // for the name after 1000 taken counters
    // Why some lines are the first pass; told once the files are written. Empty: nothing.
    std::string fallback_note{};
    std::vector<utils::Notice> fallback_codes{};  // the note as codes
};

// Whether the run writes the refined set: a refining mode that produced lines.
bool writes_refined_layout(const TranscribeWithRefineOptions& options,
                           const std::vector<segmentation::SubtitleSegment>& final_lines);

// Reports "saving", writes the set (origin SRT, detailed JSON, refined SRT, VTT, in that
// order) and removes the run's temporary files. Errors: "Output folder is unavailable",
// "Failed to save original subtitles: ...", "Failed to save detailed result: ...", "Failed to
// save refined subtitles: ...", "Failed to save VTT subtitles: ..."; after a failure the files
// already written stay and the set's still-empty files go.
Result<engine::TranscriptionOutput> save_pipeline_outputs(const SavingInputs& in);

// The detailed JSON: "segments" (the lines) and "words", keys in name order, two-space indent.
std::string detailed_result_json(const std::vector<segmentation::SubtitleSegment>& lines,
                                 const std::vector<services::whisper::WhisperWord>& words);

}  // namespace tarnwick::commands::ai_subtitles
