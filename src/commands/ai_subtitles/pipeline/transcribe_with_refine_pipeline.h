#pragma once

// The entry of the transcribe-with-refine pipeline as the executor's arm calls it: the media
// file of the subtask's input to refined subtitles, reporting its phases (and the refined
// chunks as they stream) through the run's reporter and stopping with "Cancelled" at its own
// checks of the reporter.
//
// A run: preparing and extracting; transcribing, with the Gemini upload track (and the
// pre-analysis it starts) beside it when anything of Gemini wants the audio; assembling the
// transcript; analyzing; then refining and saving. Every temporary file of the run is
// removed when it ends, whichever way, once its threads are joined.

#include <string_view>

#include "commands/ai_subtitles/model/shared_records.h"
#include "commands/ai_subtitles/model/subtask_plan.h"
#include "commands/ai_subtitles/model/task_records.h"
#include "commands/ai_subtitles/model/transcribe_with_refine_options.h"
#include "commands/ai_subtitles/store/progress_reporter.h"
#include "core/event_sink.h"
#include "engine/engine_types.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

inline constexpr std::string_view kDefaultSpeechModel = "groq:whisper-large-v3-turbo";

// The output's srt_path is the subtitle file the executor records.
Result<engine::TranscriptionOutput> execute_transcribe_with_refine(
    core::EventSink* window, const SubTask& subtask, SubtaskProgressReporter& reporter);

// The same run over any reporter that also takes the refined chunks.
Result<engine::TranscriptionOutput> run_transcribe_with_refine(
    core::EventSink* window, const SubTask& subtask, engine::ProgressReporter& reporter,
    StreamingProgressReporter& streaming);

// The subtask's options (the defaults for another kind, or none) with the driver's rules
// applied: the refine model from the chain when empty and retired names replaced; the speech
// model, language and glossary mode defaulted when empty, each with its warning.
TranscribeWithRefineOptions complete_pipeline_options(const SubTask& subtask);

}  // namespace tarnwick::commands::ai_subtitles
