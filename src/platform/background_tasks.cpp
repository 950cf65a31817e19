/*
 * Runs each task on its own thread and keeps the thread until it can be joined. A body's last act
 * is to record its id and lower the running count under the mutex; later spawns and successful
 * waits join the recorded threads.
 */
#include "platform/background_tasks.h"

#include <exception>
#include <system_error>
#include <vector>

#include "logger/log.h"

namespace tarnwick::platform {

BackgroundTasks::~BackgroundTasks() {
    wait_idle();
}

bool BackgroundTasks::spawn(std::string name, std::function<void()> task) {
    std::lock_guard lock(mu_);
    // Joins earlier finished threads, so they do not pile up when nobody waits.
    reap_locked();
    // Counted before the thread exists, and undone if it fails to start. A task that spawns
    // another raises the count before its own end lowers it, so a waiter sees no false idle
    // moment.
    ++running_;
    try {
        threads_.emplace_back([this, name = std::move(name), task = std::move(task)]() mutable {
            try {
                task();
            } catch (const std::exception& e) {
                logger::error(logger::targets::kApp,
                              "Background task " + name + " failed: " + e.what());
            } catch (...) {
                logger::error(logger::targets::kApp, "Background task " + name + " failed");
            }
            // Release what the task captured before announcing the end, so a waiter can tear
            // down what those captures point at.
            task = nullptr;
            // Blocks while spawn still holds the mutex, so the thread is in threads_ before its id
            // appears in finished_.
            std::lock_guard inner(mu_);
            finished_.push_back(std::this_thread::get_id());
            --running_;
            idle_cv_.notify_all();
        });
    } catch (const std::system_error& e) {
        --running_;
        logger::error(logger::targets::kApp,
                      "Failed to start background task " + name + ": " + e.what());
        return false;
    }
    return true;
}

std::size_t BackgroundTasks::running() const {
    std::lock_guard lock(mu_);
    return running_;
}

void BackgroundTasks::reap_locked() {
    // Join the threads whose bodies have finished; a finished body only has to return.
    for (auto id = finished_.begin(); id != finished_.end();) {
        bool joined = false;
        for (auto t = threads_.begin(); t != threads_.end(); ++t) {
            if (t->get_id() == *id) {
                // Joining under the mutex cannot deadlock: the id became visible only once the
                // body had released the lock for the last time.
                t->join();
                threads_.erase(t);
                joined = true;
                break;
            }
        }
        id = joined ? finished_.erase(id) : std::next(id);
    }
}

void BackgroundTasks::wait_idle() {
    std::unique_lock lock(mu_);
    // Must not be called from within a task, whose own count would keep this above zero.
    idle_cv_.wait(lock, [this] { return running_ == 0; });
    reap_locked();
}

bool BackgroundTasks::wait_idle_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    const bool idle = idle_cv_.wait_for(lock, limit, [this] { return running_ == 0; });
    // After a timeout nothing is joined, and the tasks keep running.
    if (idle)
        reap_locked();
    return idle;
}

BackgroundTasks& background_tasks() {
    // Never deleted, so its destructor does not wait at exit; shutdown code has to call wait_idle
    // itself.
    static auto* tasks = new BackgroundTasks();
    return *tasks;
}

}  // namespace tarnwick::platform
