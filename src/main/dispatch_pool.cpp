/*
 * Runs submitted jobs on a set of threads that grows under load and shrinks when idle. submit
 * queues a job and wakes or starts a thread, worker_loop takes jobs in order, and a thread that
 * leaves puts its id in exited_ for a later submit to join. mu_ guards the queue, the thread map
 * and the counters, and is released while a job runs.
 */
#include "main/dispatch_pool.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "logger/log.h"

namespace tarnwick::main {

WorkerPool::Options WorkerPool::default_options() {
    Options o;
    o.core_threads = std::max<std::size_t>(4, std::thread::hardware_concurrency());
    return o;
}

WorkerPool::WorkerPool(Options options) : options_(options) {
    options_.core_threads = std::max<std::size_t>(1, options_.core_threads);
    // Uses the core count already corrected above, so limits of 0 and 0 become 1 and 1.
    options_.max_threads = std::max(options_.max_threads, options_.core_threads);
}

WorkerPool::~WorkerPool() {
    shutdown();
}

bool WorkerPool::submit(std::function<void()> job) {
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(mu_);
        if (stopping_)
            return false;
        // Comes before the limit check, since exited threads still in threads_ would count against
        // max_threads.
        reap_exited_locked(finished);
        jobs_.push_back(std::move(job));
        // More jobs waiting than idle threads to take them: the new job would wait behind a
        // running one, so give it a thread of its own.
        if (jobs_.size() > idle_ && threads_.size() < options_.max_threads) {
            start_thread_locked();
        } else {
            cv_.notify_one();
        }
    }
    for (std::thread& t : finished)
        t.join();
    return true;
}

void WorkerPool::shutdown() {
    std::map<std::size_t, std::thread> threads;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        cv_.notify_all();
        // Taken out of the object so the joins run without mu_, which the workers need to drain
        // the queue. A second call then finds no threads to join.
        threads.swap(threads_);
        exited_.clear();
    }
    for (auto& [id, t] : threads) {
        if (t.joinable())
            t.join();
    }
}

std::size_t WorkerPool::thread_count() const {
    std::lock_guard lock(mu_);
    return threads_.size() - exited_.size();
}

void WorkerPool::start_thread_locked() {
    const std::size_t id = next_id_++;
    threads_.emplace(id, std::thread([this, id] { worker_loop(id); }));
}

void WorkerPool::reap_exited_locked(std::vector<std::thread>& out) {
    for (std::size_t id : exited_) {
        auto it = threads_.find(id);
        if (it != threads_.end()) {
            out.push_back(std::move(it->second));
            threads_.erase(it);
        }
    }
    exited_.clear();
}

void WorkerPool::worker_loop(std::size_t id) {
    std::unique_lock lock(mu_);
    for (;;) {
        if (jobs_.empty()) {
            if (stopping_)
                return;
            ++idle_;
            const bool woke = cv_.wait_for(lock, options_.idle_timeout,
                                           [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
            // With a core of 4, six entries and one already exited, 5 > 4 lets this thread go; the
            // next one sees 6 - 2 = 4 and stays.
            if (!woke && (threads_.size() - exited_.size()) > options_.core_threads) {
                // Idle beyond the core: leave; the next submit or shutdown joins this thread.
                exited_.push_back(id);
                return;
            }
            continue;
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            logger::error(logger::targets::kApp, "[App:Pool] Job failed",
                          {{"error", std::string(e.what())}});
        } catch (...) {
            logger::error(logger::targets::kApp, "[App:Pool] Job failed");
        }
        // Destroying the captures can run a ReplyOnce destructor and so a responder; under mu_, a
        // submit from there would deadlock.
        job = nullptr;  // release captures before taking the lock again
        lock.lock();
    }
}

}  // namespace tarnwick::main
