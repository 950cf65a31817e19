#pragma once

// Quitting while subtasks run. Every running subtask is signalled as for a cancel (its
// programs are killed and its temporary files removed as its run unwinds) and the process
// waits a bounded time for the runs to end. Their rows are not touched: they stay
// "processing" and the next start's orphan recovery marks them interrupted, with retry.
// Passes started from now on claim nothing. Whatever child process is still alive after the
// wait is killed, and this process's temporary run folder is removed.

#include <chrono>
#include <cstddef>

namespace tarnwick::commands::ai_subtitles {

inline constexpr std::chrono::milliseconds kQuitStopWait{2000};

struct QuitStop {
    std::size_t signalled = 0;       // subtasks running when the quit began
    std::size_t still_running = 0;   // runs that had not ended when the wait was over
    std::size_t children_killed = 0; // child processes ended after the wait
};

// Call once, from the thread that quits, before the process leaves. Never throws.
QuitStop stop_subtasks_for_quit(std::chrono::milliseconds wait = kQuitStopWait);

}  // namespace tarnwick::commands::ai_subtitles
