#pragma once

// The back end as one object: worker pool, command table and dispatcher, and the start-up that
// the window app and the headless host share (data directory, logging, start line, start-up
// task). The front end (window or JSON lines) hands it invocations and receives replies and
// events.

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/event_sink.h"
#include "main/dispatch.h"
#include "main/dispatch_pool.h"
#include "main/startup.h"
#include "utils/clock.h"
#include "utils/json_text.h"
#include "utils/result.h"

namespace tarnwick::main {

// Where the console log goes: the app writes it to standard output, the headless host to
// standard error (its standard output carries the protocol).
enum class ConsoleStream { Stdout, Stderr };

// Events go nowhere (the app before it has a window).
class NullEventSink final : public core::EventSink {
  public:
    void emit(std::string_view, std::string) override {}
};

struct RuntimeOptions {
    core::EventSink* events = nullptr;  // required; also receives "log:message"
    ConsoleStream console = ConsoleStream::Stdout;
    ChannelOpener channels;
    const CommandTable* table = nullptr;  // null: the process's command table
    const utils::Clock* clock = nullptr;  // null: the system clock
    WorkerPool::Options pool = WorkerPool::default_options();
    // Hooks of the start-up task (orphan recovery, the active-subtask count).
    StartupHooks startup;
};

// Starts the logging pipeline: the daily file under <data dir>/logs, the console on `console`,
// and "log:message" events to `events`. Called once per process, by start().
Result<void> start_logging(const std::filesystem::path& app_data_dir, core::EventSink* events,
                           ConsoleStream console);

class AppRuntime {
  public:
    explicit AppRuntime(RuntimeOptions options);
    // Waits for the invocations still running, then stops the pool.
    ~AppRuntime();
    AppRuntime(const AppRuntime&) = delete;
    AppRuntime& operator=(const AppRuntime&) = delete;

    // Resolves the application data directory, starts logging, logs the start line and spawns
    // the start-up task without waiting for it. A failure here is fatal for the process.
    Result<void> start();

    // Hands one invocation to the command table (see Dispatcher::dispatch). False for a name
    // that is not a command; `respond` is then not called.
    bool invoke(std::string_view name, utils::JsonNode args, Responder respond);

    // Registers work that must end before the process may leave, e.g. the scheduler's "a pass is
    // running or a subtask is running or waiting to be claimed". Checks are called from the
    // thread in wait_until_idle(), must be cheap and must not block.
    void add_busy_check(std::function<bool()> busy);

    // Blocks until every invocation has been answered, the start-up task has ended and every
    // busy check reports false.
    void wait_until_idle();

    std::size_t invocations_in_flight() const;
    const CommandContext& context() const { return dispatcher_->context(); }

  private:
    bool any_busy() const;

    RuntimeOptions options_;
    WorkerPool pool_;
    std::unique_ptr<Dispatcher> dispatcher_;

    mutable std::mutex mu_;
    std::condition_variable idle_cv_;
    std::size_t in_flight_ = 0;
    std::vector<std::function<bool()>> busy_checks_;
    StartupTask startup_;
};

}  // namespace tarnwick::main
