#pragma once

// The one place that wires the task system into a back end: the window's app and the headless
// host both call these, so the two processes run the same start-up, runner and quit steps.

#include <filesystem>
#include <functional>

#include "main/app_context.h"

namespace tarnwick::main {

// Arms the recovery gate (scheduler passes wait until the start-up task has recovered the rows
// an earlier process left), hands the start-up task its hooks (orphan recovery, the output
// ownership check, the active-subtask count) and installs the subtask runner. `recovered` runs
// once the start-up task is done, after the gate opens.
void wire_task_system(RuntimeOptions& options, std::function<void()> recovered = {});

// The runtime counts scheduler work as busy: an exit waits for it.
void add_task_system_busy_check(AppRuntime& runtime);

// At quit: running subtasks stop within a bounded wait (programs killed, temporary files
// removed); their rows stay for the next start's recovery.
void stop_task_system_for_quit();

// When the input ends: the ends that could not be stored yet get their last try.
void store_task_ends_at_exit();

// The program a restart runs: the installed one after an update, else this process's image.
std::filesystem::path program_for_restart();

}  // namespace tarnwick::main
