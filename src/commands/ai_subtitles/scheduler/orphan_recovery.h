#pragma once

// Clean-up at start: subtasks a previous run left in "processing" have nobody working on them
// yet hold their lanes, so they become cancelled (INTERRUPTED) and their groups cancelled.
//
// The start-up task arms the recovery gate before commands are served and opens it when it
// ends (recovered, nothing to do, or failed). A scheduler pass waits at the gate, so recovery
// can never cancel a subtask this run has just claimed. The gate is open unless armed, so code
// without a start-up task (tests, tools) never blocks on it.

#include <filesystem>
#include <string_view>
#include <vector>

#include "database/pool.h"
#include "platform/output_ledger.h"
#include "utils/clock.h"

namespace tarnwick::commands::ai_subtitles {

inline constexpr std::string_view kInterruptedCode = "INTERRUPTED";
inline constexpr std::string_view kInterruptedMessage =
    "Task was interrupted when the app closed previously";

// Does nothing while a subtask of this run is registered. Every failure is logged and absorbed;
// false when the database refused the count or the update (to be tried again).
bool recover_orphan_processing_tasks(const database::Pool& pool,
                                     const utils::Clock& clock = utils::system_clock());

// Whether subtask `subtask_id` is stored completed with `path` among its outputs: what a dead
// run wrote and its row owns stays at start-up, the rest it noted goes. A database failure
// answers true (nothing is removed on a guess).
bool completed_subtask_owns_output(const database::Pool& pool, std::string_view subtask_id,
                                   const std::filesystem::path& path);

// Stores the completions dead runs noted but could not store (platform/output_ledger.h)
// whose files are still the ones they wrote; a run whose files changed is left to recovery.
// False when the database refused one, to be tried at the next start.
bool store_noted_ends(const database::Pool& pool, const std::vector<platform::NotedEnd>& ends);

// Closes the gate: passes wait until mark_recovery_done.
void arm_recovery_gate();
// Opens the gate for good (until armed again).
void mark_recovery_done();
// Returns at once while the gate is open.
void wait_for_recovery();
bool recovery_gate_open();
// Open again, for tests.
void reset_recovery_gate();

}  // namespace tarnwick::commands::ai_subtitles
