/*
 * Runs the back end behind a front end. start() checks the data folder, opens logging and spawns
 * the start-up task; invoke() hands each call to the dispatcher with a wrapped reply callback.
 * in_flight_ counts a call from just before dispatch until its reply has been delivered, and each
 * drop signals idle_cv_, on which the destructor and wait_until_idle() block. mu_ guards that
 * count and the list of busy checks.
 */
#include "main/app_context.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <utility>

#include "app_config.h"
#include "core/app_paths.h"
#include "logger/log.h"
#include "logger/logger.h"
#include "main/command_table.h"
#include "main/data_folder_check.h"
#include "utils/build_target.h"

namespace tarnwick::main {

Result<void> start_logging(const std::filesystem::path& app_data_dir, core::EventSink* events,
                           ConsoleStream console) {
    auto logger = logger::Logger::create_in(app_data_dir);
    if (!logger)
        return std::unexpected(logger.error());
    logger::InitOptions options;
    options.console = console == ConsoleStream::Stderr ? stderr : stdout;
    return logger->init(events, options);
}

AppRuntime::AppRuntime(RuntimeOptions options)
    : options_(std::move(options)), pool_(options_.pool) {
    const CommandTable& table = options_.table ? *options_.table : command_table();
    const utils::Clock& clock = options_.clock ? *options_.clock : utils::system_clock();
    // Static, so the sink outlives this constructor for commands that reach it later through the
    // context.
    static NullEventSink nowhere;
    core::EventSink& events = options_.events ? *options_.events : nowhere;
    dispatcher_ = std::make_unique<Dispatcher>(
        table, CommandContext(events, clock, options_.channels), pool_);
}

AppRuntime::~AppRuntime() {
    {
        // A known command that never answers keeps the destructor waiting here for good.
        std::unique_lock lock(mu_);
        idle_cv_.wait(lock, [this] { return in_flight_ == 0; });
    }
    // Tasks refer to the dispatcher: the pool must be empty before it goes.
    pool_.shutdown();
    startup_.wait();
}

Result<void> AppRuntime::start() {
    auto data_dir = core::resolve_app_data_dir();
    if (!data_dir)
        return std::unexpected(data_dir.error());
    // Told now, with the folder and its cause, rather than by every command failing later.
    if (auto usable = check_data_folder(*data_dir); !usable)
        return usable;
    if (auto logging = start_logging(*data_dir, options_.events, options_.console); !logging) {
        return logging;
    }
    logger::info(logger::targets::kApp,
                 fmt::format("[System:Binary] app_start platform=linux arch={} version={}",
                             utils::kBuildArch, config::kAppVersion));
    startup_ = spawn_startup_task(options_.startup);
    return {};
}

bool AppRuntime::invoke(std::string_view name, utils::JsonNode args, Responder respond) {
    {
        std::lock_guard lock(mu_);
        // Counted before dispatch because a command may answer, and so lower the count, before
        // dispatch() has returned.
        ++in_flight_;
    }
    auto done = [this, respond = std::move(respond)](Reply reply) {
        // Counted as answered even when delivering the reply fails.
        struct Finish {
            AppRuntime* self;
            ~Finish() {
                // Notified under the lock, so a waiter in the destructor cannot go on to tear down
                // idle_cv_ while this call still uses it.
                std::lock_guard lock(self->mu_);
                --self->in_flight_;
                self->idle_cv_.notify_all();
            }
        } finish{this};
        respond(std::move(reply));
    };
    const bool known = dispatcher_->dispatch(name, std::move(args), std::move(done));
    // The callback does not run for an unknown name, so the count is taken back here.
    if (!known) {
        std::lock_guard lock(mu_);
        --in_flight_;
        idle_cv_.notify_all();
    }
    return known;
}

void AppRuntime::add_busy_check(std::function<bool()> busy) {
    std::lock_guard lock(mu_);
    busy_checks_.push_back(std::move(busy));
}

bool AppRuntime::any_busy() const {
    std::vector<std::function<bool()>> checks;
    {
        std::lock_guard lock(mu_);
        // Copied so that the checks run without mu_: one that asked for invocations_in_flight()
        // would otherwise deadlock on the mutex.
        checks = busy_checks_;
    }
    for (const auto& busy : checks) {
        try {
            if (busy())
                return true;
        } catch (...) {
            // A check that fails cannot prove there is work left.
        }
    }
    return false;
}

void AppRuntime::wait_until_idle() {
    startup_.wait();
    // Busy checks are polled: the work they watch has no way to wake us, and this only runs
    // once, at the end.
    constexpr auto kPoll = std::chrono::milliseconds(20);
    for (;;) {
        {
            std::unique_lock lock(mu_);
            idle_cv_.wait(lock, [this] { return in_flight_ == 0; });
        }
        if (!any_busy()) {
            std::lock_guard lock(mu_);
            // Looked at again because a new call may have come in while the checks ran with the
            // lock free; the loop then starts over.
            if (in_flight_ == 0)
                return;
            continue;
        }
        std::unique_lock lock(mu_);
        // Ends early when a reply is finished, else after 20 ms. A spurious wake does no harm,
        // since the loop tests everything afresh.
        idle_cv_.wait_for(lock, kPoll);
    }
}

std::size_t AppRuntime::invocations_in_flight() const {
    std::lock_guard lock(mu_);
    return in_flight_;
}

}  // namespace tarnwick::main
