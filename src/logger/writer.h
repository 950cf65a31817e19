#pragma once

// The non-blocking side of the log file: callers hand whole lines to a bounded queue and
// one writer thread puts them into a LineSink. A line that finds the queue full is
// dropped at once, so a logging call never waits for the disk.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "logger/file_appender.h"

namespace tarnwick::logger {

class NonBlockingWriter {
  public:
    static constexpr std::size_t kDefaultCapacity = 128'000;

    // Starts the writer thread.
    explicit NonBlockingWriter(std::unique_ptr<LineSink> sink,
                               std::size_t capacity = kDefaultCapacity);
    // Writes what is still queued, then stops the writer thread.
    ~NonBlockingWriter();
    NonBlockingWriter(const NonBlockingWriter&) = delete;
    NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

    // Queues one line; false when the queue was full and the line was dropped.
    bool try_write(std::string line);

    // Waits until every line queued so far has been written and flushed, at most
    // `timeout`; false when time ran out.
    bool wait_idle(std::chrono::milliseconds timeout);

    std::uint64_t dropped() const;
    std::size_t capacity() const { return capacity_; }

  private:
    void run();

    std::unique_ptr<LineSink> sink_;
    const std::size_t capacity_;

    mutable std::mutex mu_;
    std::condition_variable has_lines_;
    std::condition_variable idle_;
    std::deque<std::string> queue_;
    bool busy_ = false;  // the writer thread holds a batch it has not finished
    bool stopping_ = false;
    std::uint64_t dropped_ = 0;

    std::thread thread_;  // last: started once everything above exists
};

}  // namespace tarnwick::logger
