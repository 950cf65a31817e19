#include "commands/ai_subtitles/scheduler/quit_stop.h"

#include <string>
#include <thread>

#include "commands/ai_subtitles/log_names.h"
#include "commands/ai_subtitles/scheduler/end_retry.h"
#include "commands/ai_subtitles/store/active_subtasks.h"
#include "logger/log.h"
#include "platform/child_process.h"
#include "platform/run_temp_dir.h"

namespace tarnwick::commands::ai_subtitles {

namespace {
constexpr std::chrono::milliseconds kPoll{20};
}  // namespace

QuitStop stop_subtasks_for_quit(std::chrono::milliseconds wait) {
    QuitStop stop;
    try {
        stop.signalled = active_subtasks().cancel_all_for_quit();
        // Not every step of a run polls its cancel signal (a conversion runs to its end), so
        // its programs are ended here, and none may start from now on.
        stop.children_killed = platform::end_child_processes_for_quit();
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (active_subtask_count() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(kPoll);
        stop.still_running = active_subtask_count();
        stop.children_killed += platform::end_child_processes_for_quit();
        // A finished run whose end could not be stored yet gets a last try, so a quit does not
        // turn it into an interrupted one.
        store_unstored_ends_at_quit();
        platform::remove_run_temp_dir();
        if (stop.signalled > 0 || stop.still_running > 0 || stop.children_killed > 0) {
            logger::info(kTarget, "[Sub:Cancel] Quit: " + std::to_string(stop.signalled) +
                                      " subtask(s) stopped, " + std::to_string(stop.still_running) +
                                      " still running, " + std::to_string(stop.children_killed) +
                                      " child process(es) killed");
        }
    } catch (...) {
        // Quitting goes on whatever failed here; the next start cleans up.
    }
    return stop;
}

}  // namespace tarnwick::commands::ai_subtitles
