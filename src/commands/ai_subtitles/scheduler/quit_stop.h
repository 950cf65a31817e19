#pragma once

// Quitting while subtasks run. Every running subtask is signalled as for a cancel, every
// child process is killed (and no new one may start), and the process waits a bounded time
// for the runs to unwind, removing their temporary files as they go. Their rows are not
// touched: they stay "processing" and the next start's orphan recovery marks them
// interrupted, with retry. Passes started from now on claim nothing. Last, this process's
// temporary run folder is removed, whatever a run that did not end in time left there.

#include <chrono>
#include <cstddef>

namespace tarnwick::commands::ai_subtitles {

inline constexpr std::chrono::milliseconds kQuitStopWait{2000};

struct QuitStop {
    std::size_t signalled = 0;       // subtasks running when the quit began
    std::size_t still_running = 0;   // runs that had not ended when the wait was over
    std::size_t children_killed = 0; // child processes ended
};

// Call once, from the thread that quits, before the process leaves. Never throws.
QuitStop stop_subtasks_for_quit(std::chrono::milliseconds wait = kQuitStopWait);

}  // namespace tarnwick::commands::ai_subtitles
