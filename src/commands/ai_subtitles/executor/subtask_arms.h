#pragma once

// The arms of the subtask runner: the type-specific work of one running subtask. The runner
// has registered the subtask, made its checks and announced the start; an arm does the work
// and hands back how it ended, and the runner records it.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "commands/ai_subtitles/model/task_records.h"
#include "core/event_sink.h"
#include "engine/engine_types.h"
#include "utils/error_wrap.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

// The work failed, or stopped on a cancel; the runner tells a cancellation from a failure by
// the error's kind (ErrorKind::cancelled) and by the row's status, never by the text.
struct ArmError {
    Error error;

    ArmError(Error failure) : error(std::move(failure)) {}  // NOLINT: an arm returns its Error
};

// The arm failed before it had a result (missing input, unreadable options, ...): the runner
// records the failure as it stands, with no cancellation test and no " failed after " line.
// The arm has written its own log line, if any.
struct DirectFailure {
    Error error;

    DirectFailure(Error failure) : error(std::move(failure)) {}  // NOLINT: as ArmError
};

// The output record (the runner records its srt_path as the primary output path), an error
// text for the runner's result handling, or a direct failure.
using ArmOutcome = std::variant<engine::TranscriptionOutput, ArmError, DirectFailure>;

// Every arm gets the window, the claimed subtask and the run's progress reporter, and never
// throws (the runner turns an escaping exception into a failure anyway).
ArmOutcome run_transcribe_arm(core::EventSink* window, const SubTask& subtask,
                              engine::ProgressReporter& reporter);
ArmOutcome run_refine_arm(core::EventSink* window, const SubTask& subtask,
                          engine::ProgressReporter& reporter);
ArmOutcome run_transcribe_with_refine_arm(core::EventSink* window, const SubTask& subtask,
                                          engine::ProgressReporter& reporter);
ArmOutcome run_transcript_arm(core::EventSink* window, const SubTask& subtask,
                              engine::ProgressReporter& reporter);
ArmOutcome run_translate_arm(core::EventSink* window, const SubTask& subtask,
                             engine::ProgressReporter& reporter);
ArmOutcome run_burn_in_arm(core::EventSink* window, const SubTask& subtask,
                           engine::ProgressReporter& reporter);

}  // namespace tarnwick::commands::ai_subtitles
