/*
 * Keeps one process-wide runner behind a mutex and copies it for each launch, so the runner itself
 * is called on the background task with the mutex free.
 */
#include "commands/ai_subtitles/scheduler/subtask_launcher.h"

#include <mutex>
#include <string>
#include <utility>

#include "commands/ai_subtitles/store/active_subtasks.h"
#include "platform/background_tasks.h"

namespace tarnwick::commands::ai_subtitles {
namespace {

std::mutex& runner_mutex() {
    static std::mutex mu;
    return mu;
}

SubtaskRunner& installed_runner() {
    static auto* runner = new SubtaskRunner();
    return *runner;
}

}  // namespace

SubtaskRunner set_subtask_runner(SubtaskRunner runner) {
    std::lock_guard lock(runner_mutex());
    return std::exchange(installed_runner(), std::move(runner));
}

bool launch_subtask(core::EventSink* window, SubTask claimed) {
    SubtaskRunner runner;
    {
        std::lock_guard lock(runner_mutex());
        // Copied, not referenced, so a later set_subtask_runner neither waits for this run nor
        // changes it.
        runner = installed_runner();
    }
    if (!runner)
        return false;
    return platform::background_tasks().spawn(
        "subtask-run",
        [runner = std::move(runner), window, claimed = std::move(claimed)]() mutable {
            // Taken before the move on the next line, since release_claim still needs the id
            // afterwards.
            const std::string id = claimed.id;
            runner(window, std::move(claimed));
            // A runner that never adopted its pass's entry leaves no claim behind.
            active_subtasks().release_claim(id);
        });
}

}  // namespace tarnwick::commands::ai_subtitles
