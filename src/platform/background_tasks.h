#pragma once

// Work that the caller starts and never waits for (a subtask run, a scheduler pass started by
// an event), each on a thread of its own. The threads are tracked, not detached, so the process
// (and every test) can wait for the work it started before it tears down what that work uses.
//
//   platform::background_tasks().spawn("subtask-run", [=] { run(...); });
//   ...
//   platform::background_tasks().wait_idle();   // shutdown, tests

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace tarnwick::platform {

class BackgroundTasks {
  public:
    BackgroundTasks() = default;
    // Waits for every task still running.
    ~BackgroundTasks();
    BackgroundTasks(const BackgroundTasks&) = delete;
    BackgroundTasks& operator=(const BackgroundTasks&) = delete;

    // Runs `task` on a new thread. An exception escaping the task is logged under `name` and
    // dropped. False (and the task is not run) when the thread cannot be started.
    bool spawn(std::string name, std::function<void()> task);

    // Tasks started and not yet finished.
    std::size_t running() const;

    // Blocks until no task is running, also those spawned by running tasks meanwhile.
    void wait_idle();
    // As wait_idle, for at most `limit`; true when idle.
    bool wait_idle_for(std::chrono::milliseconds limit);

  private:
    void reap_locked();

    mutable std::mutex mu_;
    std::condition_variable idle_cv_;
    std::size_t running_ = 0;
    std::list<std::thread> threads_;
    std::list<std::thread::id> finished_;
};

// The process's tasks, created on first use and never destroyed before exit.
BackgroundTasks& background_tasks();

}  // namespace tarnwick::platform
