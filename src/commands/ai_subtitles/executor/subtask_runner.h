#pragma once

// The executor's frame around one claimed subtask (its row is already "processing"): register
// it for cancellation, build its progress reporter, check for an early cancel and the Gemini
// cooldown, announce the start, hand it to the arm of its type, and record how it ended
// (completed, cancelled or failed) before asking the scheduler for its next pass. A run that
// stops while the process quits records nothing: its row is left to the next start.
//
//   set_subtask_runner(subtask_runner());   // once at start-up
//
// Tests run execute_subtask directly with a table of stand-in arms.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "commands/ai_subtitles/executor/subtask_arms.h"
#include "commands/ai_subtitles/model/task_records.h"
#include "commands/ai_subtitles/scheduler/subtask_launcher.h"
#include "commands/ai_subtitles/store/active_subtasks.h"
#include "core/event_sink.h"
#include "engine/engine_types.h"
#include "utils/json_text.h"

namespace tarnwick::commands::ai_subtitles {

inline constexpr std::string_view kSubtaskStartedEvent = "ai-subtask:started";
inline constexpr std::string_view kCancelledPhase = "cancelled_by_user";

// The arm run for each subtask type. The default table holds the real arms.
struct SubtaskArmTable {
    using Arm =
        std::function<ArmOutcome(core::EventSink*, const SubTask&, engine::ProgressReporter&)>;
    Arm transcribe;
    Arm refine;
    Arm transcribe_with_refine;
    Arm transcript;
    Arm translate;
    Arm burn_in;

    static const SubtaskArmTable& defaults();
    const Arm& arm_for(SubTaskType type) const;
};

// Runs the claimed subtask to its end on the calling thread. Never throws.
void execute_subtask(core::EventSink* window, SubTask subtask);
void execute_subtask(core::EventSink* window, SubTask subtask, const SubtaskArmTable& arms);
// The run after its registration, with the receiver the registration handed back (tests
// reach the first check with a signal already sent).
void run_registered_subtask(core::EventSink* window, const SubTask& subtask,
                            const CancelReceiver& cancel, const SubtaskArmTable& arms);

// The runner the scheduler's launcher calls.
SubtaskRunner subtask_runner();

// True exactly when the subtask's row can be read and its status is cancelled.
bool subtask_is_cancelled(core::EventSink* window, std::string_view subtask_id);

// Records the success: stores the completed state with the output for `primary_output` (tried
// a few times, store/unstored_ends.h), then discards the run's kept chunks and, when that
// changed the row, returns skipped dependants to pending, refreshes the group and emits
// "ai-subtask:completed". A completion that still cannot be stored is logged and remembered
// for a later pass; the kept chunks stay for a retry.
void mark_subtask_completed(core::EventSink* window, const SubTask& subtask,
                            const std::filesystem::path& primary_output);
// The same for a run's whole result: its other files (VTT, TXT) and its warning are stored too.
void mark_subtask_completed(core::EventSink* window, const SubTask& subtask,
                            const engine::TranscriptionOutput& result);

// How log lines tell a run's length: "12.3s" below a minute (whole seconds), "2.5min" from
// then on, one decimal.
std::string elapsed_text(std::chrono::nanoseconds elapsed);

// The "ai-subtask:started" payload (keys in ascending order; the type's display name in lower
// case; the three transcribe-with-refine choices, or null for other options).
utils::Json started_payload(const SubTask& subtask);

// The transcribe arm's request to the engine: the subtask's transcribe options (an empty
// language means none) or the engine's defaults, into `output_dir`.
engine::TranscriptionOptions transcription_options_for(const SubTask& subtask,
                                                       const std::filesystem::path& output_dir);

}  // namespace tarnwick::commands::ai_subtitles
