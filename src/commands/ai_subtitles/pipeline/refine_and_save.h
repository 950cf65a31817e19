#pragma once

// The last two stages of a transcribe-with-refine run, refining and saving, as the driver
// hands over to them once the transcript and the analysis are in. They report their own
// phases ("refining" at 0.7, "saving" at 0.9), ask for cancellation once after the
// "refining" report and return the run's output record or its error text.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commands/ai_subtitles/model/shared_records.h"
#include "commands/ai_subtitles/model/task_records.h"
#include "commands/ai_subtitles/model/transcribe_with_refine_options.h"
#include "commands/ai_subtitles/pipeline/pipeline_types.h"
#include "commands/ai_subtitles/pipeline/pre_analysis_track.h"
#include "commands/ai_subtitles/pipeline/transcription_assembly.h"
#include "commands/ai_subtitles/pipeline/upload_track.h"
#include "commands/transcription_core/temp_files.h"
#include "core/event_sink.h"
#include "engine/engine_types.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

// Everything is borrowed from the driver for the call.
struct RefineAndSaveInputs {
    core::EventSink* window;
    const SubTask& subtask;
    const std::filesystem::path& media_path;
    const TranscribeWithRefineOptions& options;    // after the driver's defaults
    const TranscriptionAssembly& transcript;       // merged lists, first-pass lines, files
    const std::vector<ChunkPipelineData>& chunks;  // media timeline, with upload URIs
    const AudioCacheManager* audio_cache;          // null when nothing was uploaded
    const AnalysisResult& analysis;
    bool upload_flag;
    engine::ProgressReporter& reporter;  // the run's, cancellation latched
    StreamingProgressReporter& streaming;
    // Holds the run's temporary files; they go when the run ends, whichever way.
    transcription_core::TempFileGuard& temp_files;
};

using RefineAndSaveStage =
    std::function<Result<engine::TranscriptionOutput>(const RefineAndSaveInputs&)>;

// The installed stages (a test may put a stand-in in their place).
Result<engine::TranscriptionOutput> refine_and_save(const RefineAndSaveInputs& inputs);

// Replaces the process-wide stages; an empty function puts the default back.
void set_refine_and_save_stage(RefineAndSaveStage stage);
void reset_refine_and_save_stage();

}  // namespace tarnwick::commands::ai_subtitles
