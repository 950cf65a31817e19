#pragma once

// The seam between the scheduler pass and the subtask executor. A pass claims a subtask and
// hands it to launch_subtask, which starts the process's subtask runner on a background task
// (platform/background_tasks.h) and returns at once; the pass never waits for a run.
//
// The window app and the headless host install the executor's runner at start-up; tests
// install a fake that records the claims and finishes them when the test says so.

#include <functional>
#include <memory>

#include "commands/ai_subtitles/model/task_records.h"
#include "core/event_sink.h"

namespace tarnwick::commands::ai_subtitles {

// Runs one claimed subtask (its row is already "processing") to its end. Called on a thread of
// its own; must not throw (an escaping exception is logged and dropped).
using SubtaskRunner = std::function<void(core::EventSink* window, SubTask claimed)>;

// Replaces the process's runner (nullptr removes it) and returns the previous one.
SubtaskRunner set_subtask_runner(SubtaskRunner runner);

// Starts the installed runner for `claimed` on a background task. False when no runner is
// installed or the task cannot be started; the subtask then did not start.
bool launch_subtask(core::EventSink* window, SubTask claimed);

}  // namespace tarnwick::commands::ai_subtitles
