/*
 * Logging threads append to a queue under mu_, and run() swaps the whole queue out and writes it
 * with the lock released, so slow sink calls don't hold up try_write.
 */
#include "logger/writer.h"

#include <utility>

namespace tarnwick::logger {

// Capacity 0 becomes 1; otherwise the full check in try_write would drop every line.
NonBlockingWriter::NonBlockingWriter(std::unique_ptr<LineSink> sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity == 0 ? 1 : capacity) {
    thread_ = std::thread([this] { run(); });
}

NonBlockingWriter::~NonBlockingWriter() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    has_lines_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

bool NonBlockingWriter::try_write(std::string line) {
    {
        std::lock_guard lock(mu_);
        // Lines in the batch being written no longer count, so with capacity 1000 up to 2000 can
        // be in memory.
        if (queue_.size() >= capacity_) {
            ++dropped_;
            return false;
        }
        queue_.push_back(std::move(line));
    }
    has_lines_.notify_one();
    return true;
}

bool NonBlockingWriter::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // An empty queue isn't enough: the swapped-out batch may still be unwritten, which busy_
    // shows.
    return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
}

std::uint64_t NonBlockingWriter::dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
}

void NonBlockingWriter::run() {
    std::deque<std::string> batch;
    for (;;) {
        {
            std::unique_lock lock(mu_);
            busy_ = false;
            if (queue_.empty())
                idle_.notify_all();
            has_lines_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Testing the queue rather than stopping_ lets lines queued before the stop still be
            // written.
            if (queue_.empty())
                return;  // stopping, and everything is written
            // Take every line queued so far; callers can fill the queue again meanwhile.
            batch.swap(queue_);
            busy_ = true;
        }
        try {
            for (const std::string& line : batch)
                sink_->write(line);
            sink_->flush();
        } catch (...) {
            // A failing sink loses this batch; the writer goes on with the next one.
        }
        // Must be empty before the next swap, or written lines would return to queue_.
        batch.clear();
    }
}

}  // namespace tarnwick::logger
