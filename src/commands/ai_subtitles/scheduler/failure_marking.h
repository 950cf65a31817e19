#pragma once

// Recording that a claimed subtask ended in an error (failed) or was passed over (skipped).
// Both take the subtask out of the active-subtask registry, store the outcome through the task
// manager and, when that write did not happen, through direct SQL on the shared pool, refresh
// the group's status and always send the closing event, even when nothing could be stored.
// The failed state is tried a few times (store/unstored_ends.h) and, when it still cannot be
// stored, remembered for a later pass. Neither reports anything to the caller; every problem
// is logged.
//
// The executor calls them from the run's own thread and asks for a scheduler check afterwards.

#include <string_view>

#include "commands/ai_subtitles/model/task_records.h"
#include "core/event_sink.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

inline constexpr std::string_view kSubtaskFailedEvent = "ai-subtask:failed";

// Stores status failed with the error built from `error` and completed_at, skips the
// subtask's pending direct dependants, refreshes the group and emits "ai-subtask:failed".
// Only the subtask's id and group id are read.
void mark_subtask_failed(core::EventSink* window, const SubTask& subtask, const Error& error);

}  // namespace tarnwick::commands::ai_subtitles
