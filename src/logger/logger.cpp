/*
 * Assembles the logging chain: create or create_in prepares the folders, then init opens the dated
 * file, wraps it in a queueing writer, picks the filter, collects the outputs and publishes them
 * as one pipeline. The writer is shared by the guard and the pipeline's FileOutput, which lets
 * flush_log reach it without going through the pipeline. Records logged before install_pipeline
 * runs go nowhere, so init logs its own start lines last.
 */
#include "logger/logger.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "core/app_paths.h"
#include "logger/file_appender.h"
#include "logger/filter.h"
#include "logger/pipeline.h"
#include "logger/redaction.h"
#include "utils/private_files.h"
#include "utils/utf8.h"

namespace tarnwick::logger {

namespace {

// The guard of the log file writer: set once by Logger::init; while it is held the
// writer thread runs. Only tests clear it.
class LogGuard {
  public:
    bool try_set(std::shared_ptr<NonBlockingWriter> writer) {
        std::lock_guard lock(mu_);
        // Test and store share one lock, so of two threads in init at once exactly one wins.
        if (writer_)
            return false;
        writer_ = std::move(writer);
        return true;
    }
    std::shared_ptr<NonBlockingWriter> get() const {
        std::lock_guard lock(mu_);
        return writer_;
    }
    std::shared_ptr<NonBlockingWriter> take() {
        std::lock_guard lock(mu_);
        // The move leaves writer_ null, so try_set can succeed again. The caller drops the result
        // after the lock is released, which keeps a joining writer destructor outside mu_.
        return std::move(writer_);
    }

  private:
    mutable std::mutex mu_;
    std::shared_ptr<NonBlockingWriter> writer_;
};

// Never destroyed: the writer lives until the process ends.
LogGuard& log_guard() {
    static LogGuard* const guard = new LogGuard;
    return *guard;
}

// The filter variable's text, when it is set and valid UTF-8.
std::optional<std::string> filter_env_value() {
    const std::string name(kFilterEnvVar);
    const char* value = std::getenv(name.c_str());
    // A variable set to nothing still counts as set: it yields an empty string, not nullopt.
    if (value == nullptr || !utils::is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

// Lines still queued at a normal exit are written, unless the disk keeps them waiting.
void flush_at_exit() {
    flush_log(std::chrono::milliseconds(500));
}

}  // namespace

Result<Logger> Logger::create() {
    auto app_data_dir = core::resolve_app_data_dir();
    if (!app_data_dir)
        return fail("Failed to get app data dir: " + app_data_dir.error().text());
    return create_in(*app_data_dir);
}

Result<Logger> Logger::create_in(const std::filesystem::path& app_data_dir) {
    std::filesystem::path log_dir = app_data_dir / "logs";
    // Parent first, then "logs" inside it; the first failure ends the loop and is returned.
    for (const auto& dir : {app_data_dir, log_dir}) {
        if (auto made = utils::ensure_private_directory(dir); !made)
            return std::unexpected(made.error());
    }
    return Logger(std::move(log_dir));
}

Result<void> Logger::init(core::EventSink* events, const InitOptions& options) const {
    const utils::Clock& clock = options.clock ? *options.clock : utils::system_clock();

    // Opening comes before the guard is claimed, so a failed open leaves the guard free and init
    // can be tried again.
    auto appender = LocalDateFileAppender::open(log_dir_, clock);
    if (!appender)
        return std::unexpected(appender.error());
    // Read now, because the appender is moved into the writer next.
    const std::filesystem::path file_path = (*appender)->current_path();

    auto writer = std::make_shared<NonBlockingWriter>(std::move(*appender), options.queue_capacity);
    // When refused, the local `writer` holds the only reference to the new writer, so returning
    // stops and joins its thread.
    if (!log_guard().try_set(writer))
        return fail("Failed to set log guard");

    const std::optional<std::string> env_value = filter_env_value();
    std::optional<Filter> filter;
    if (env_value)
        filter = Filter::parse(*env_value);
    if (!filter)
        filter = Filter::default_filter();

    // Dispatch follows this order, so the file gets each record first.
    std::vector<std::unique_ptr<Output>> outputs;
    outputs.push_back(std::make_unique<FileOutput>(writer));
    if (options.console != nullptr) {
        outputs.push_back(
            std::make_unique<ConsoleOutput>(options.console, console_colour_for(options.console)));
    }
    if (events != nullptr)
        outputs.push_back(std::make_unique<EventOutput>(*events));
    install_pipeline(
        std::make_shared<const Pipeline>(std::move(*filter), clock, std::move(outputs)));

    // Init can succeed again after reset_logging_for_tests, yet one registration is enough: the
    // hook looks up the current writer when it runs.
    static std::once_flag exit_hook;
    std::call_once(exit_hook, [] { std::atexit(flush_at_exit); });

    constexpr std::string_view kTarget = targets::kLogger;
    info(kTarget, "[App:Logger] Logger initialized successfully");
    info(kTarget, "[App:Logger] Log directory: " + sanitize_path_for_log(log_dir_));
    info(kTarget, "[App:Logger] Using local-date log file: " + sanitize_path_for_log(file_path));
    if (const auto value = filter_env_value()) {
        info(kTarget, "[App:Logger] Using " + std::string(kFilterEnvVar) +
                          " environment variable: " + *value);
    } else {
        info(kTarget, "[App:Logger] Using default log configuration");
        info(kTarget, "[App:Logger] Production logging: concise mode");
    }
    return {};
}

bool flush_log(std::chrono::milliseconds timeout) {
    // This copy keeps the writer alive during the wait, and the guard's mutex is already free by
    // then.
    const auto writer = log_guard().get();
    return !writer || writer->wait_idle(timeout);
}

void reset_logging_for_tests() {
    // Uninstalling first stops new records from reaching the writer and drops the slot's
    // reference. Once the guard's reference goes too, the last holder runs the destructor, which
    // drains the queue.
    install_pipeline(nullptr);
    log_guard().take();
}

}  // namespace tarnwick::logger
