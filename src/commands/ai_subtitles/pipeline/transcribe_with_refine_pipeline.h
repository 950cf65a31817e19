#pragma once

// The entry of the transcribe-with-refine pipeline as the executor's arm calls it: the media
// file of the subtask's input to refined subtitles, reporting its phases (and the refined
// chunks as they stream) through the run's reporter and stopping with "Cancelled" at its own
// checks of the reporter.

#include "commands/ai_subtitles/executor/progress_reporter.h"
#include "commands/ai_subtitles/model/task_records.h"
#include "commands/transcription_core/engine_types.h"
#include "shell/event_sink.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

inline constexpr std::string_view kTranscribeWithRefineUnavailable =
    "Transcription with refinement is not available in this build yet";

// The output's srt_path is the subtitle file the executor records. Until the pipeline is
// built this fails with kTranscribeWithRefineUnavailable.
Result<transcription_core::TranscriptionOutput> execute_transcribe_with_refine(
    shell::EventSink* window, const SubTask& subtask, SubtaskProgressReporter& reporter);

}  // namespace tarnwick::commands::ai_subtitles
