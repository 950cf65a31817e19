#pragma once

// The threads that run command invocations.
//
// Invocations must never wait for each other, yet most of them are short. So the pool keeps a
// core of threads alive and, when a job arrives while every thread is busy, starts another one
// at once instead of queueing the job behind a slow command; threads above the core leave again
// after they have been idle for a while. Only at the hard limit do jobs queue, first come first
// served. A job may block on I/O, but must never wait for another job of this pool.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::main {

class WorkerPool {
  public:
    struct Options {
        std::size_t core_threads = 4;
        std::size_t max_threads = 256;
        std::chrono::milliseconds idle_timeout{30'000};
    };

    // Core threads: the machine's hardware threads, at least 4.
    static Options default_options();

    explicit WorkerPool(Options options = default_options());
    // Runs every job already submitted, then joins the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a job; false once the pool is shutting down (the job is not run). Jobs must not
    // throw; one that does is stopped there and the thread goes on.
    bool submit(std::function<void()> job);

    // Stops taking jobs, runs those already queued and joins every thread.
    void shutdown();

    // Threads alive right now (for diagnostics and tests).
    std::size_t thread_count() const;

  private:
    void worker_loop(std::size_t id);
    void start_thread_locked();
    void reap_exited_locked(std::vector<std::thread>& out);

    Options options_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::map<std::size_t, std::thread> threads_;
    std::vector<std::size_t> exited_;
    std::size_t next_id_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace tarnwick::main
