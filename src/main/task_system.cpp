#include "main/task_system.h"

#include <utility>

#include "commands/ai_subtitles/executor/subtask_runner.h"
#include "commands/ai_subtitles/scheduler/end_retry.h"
#include "commands/ai_subtitles/scheduler/orphan_recovery.h"
#include "commands/ai_subtitles/scheduler/quit_stop.h"
#include "commands/ai_subtitles/scheduler/scheduler.h"
#include "commands/ai_subtitles/store/active_subtasks.h"
#include "commands/ai_subtitles/store/subtask_paths.h"
#include "commands/ai_subtitles/store/unstored_ends.h"
#include "commands/updater/install.h"

namespace tarnwick::main {

namespace ai = commands::ai_subtitles;

void wire_task_system(RuntimeOptions& options, std::function<void()> recovered) {
    // Passes wait until recovery has run, so it never cancels a subtask this run claimed.
    ai::arm_recovery_gate();
    // A "processing" row with no run of this process behind it never holds a lane.
    ai::set_only_live_runs_hold_lanes(true);
    options.startup.active_subtask_count = [] { return ai::active_subtask_count(); };
    options.startup.recover_orphans = [](const database::Pool& pool) {
        return ai::recover_orphan_processing_tasks(pool);
    };
    options.startup.output_is_owned = ai::completed_subtask_owns_output;
    options.startup.store_noted_ends = ai::store_noted_ends;
    options.startup.noted_ends_folder = ai::unstored_ends_folder;
    // Until another program lets the database go: the lanes stay held for the recovery.
    options.startup.busy_retry_waits = {std::chrono::milliseconds(250),
                                        std::chrono::milliseconds(500), std::chrono::seconds(1),
                                        std::chrono::seconds(2)};
    options.startup.stopping = [] { return ai::active_subtasks().quitting(); };
    options.startup.finished = [recovered = std::move(recovered)] {
        ai::mark_recovery_done();
        if (recovered)
            recovered();
    };
    ai::set_subtask_runner(ai::subtask_runner());
}

void add_task_system_busy_check(AppRuntime& runtime) {
    runtime.add_busy_check([] { return ai::scheduler_work_running(); });
}

void stop_task_system_for_quit() {
    ai::stop_subtasks_for_quit();
}

void store_task_ends_at_exit() {
    // Work waiting for the Gemini cooldown stays pending for the next start.
    ai::stop_cooldown_wake();
    ai::store_unstored_ends_at_quit();
}

std::filesystem::path program_for_restart() {
    return commands::updater::relaunch_program_after_update().value_or("/proc/self/exe");
}

}  // namespace tarnwick::main
