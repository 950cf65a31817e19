#pragma once

// Setting up the application's logging: the daily file in "<app data>/logs", the console
// and "log:message" events, behind the filter from TARNWICK_LOG (or the default). The
// pipeline is installed once per process by Logger::init.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>

#include "core/event_sink.h"
#include "logger/writer.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace tarnwick::logger {

struct InitOptions {
    // Where console lines go; nullptr for none. The headless host passes stderr.
    std::FILE* console = stdout;
    // Times of lines and the file's date; nullptr for the system clock. Must outlive the
    // pipeline.
    const utils::Clock* clock = nullptr;
    std::size_t queue_capacity = NonBlockingWriter::kDefaultCapacity;
};

class Logger {
  public:
    // Resolves the application data directory and creates its "logs" folder. Fails with
    // "Failed to get app data dir: <reason>" or the operating system's text.
    static Result<Logger> create();
    // The same with the application data directory given by the caller.
    static Result<Logger> create_in(const std::filesystem::path& app_data_dir);

    const std::filesystem::path& log_dir() const { return log_dir_; }

    // Opens today's file, starts the writer thread, installs the pipeline (file, console,
    // then `events` when given) and logs the start lines. Once per process: a second call
    // fails with "Failed to set log guard" and leaves the first pipeline in place.
    Result<void> init(core::EventSink* events, const InitOptions& options = {}) const;

  private:
    explicit Logger(std::filesystem::path log_dir) : log_dir_(std::move(log_dir)) {}
    std::filesystem::path log_dir_;
};

// Waits until the lines queued so far are in the log file, at most `timeout`; true when
// there is no log file writer. For orderly shutdown and for tests.
bool flush_log(std::chrono::milliseconds timeout);

// Tests only: removes the installed pipeline and the writer guard (writing what is
// queued), so the next Logger::init succeeds again.
void reset_logging_for_tests();

}  // namespace tarnwick::logger
