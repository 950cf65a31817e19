// tarnwick-headless: the back end without a window. Invocations arrive as JSON lines on
// standard input; replies, events and channel messages leave as JSON lines on standard output
// (see main/dispatch_protocol.h); the console log goes to standard error. When standard input
// closes, the host waits until every invocation has been answered and all work has ended, then
// exits 0. SIGINT or SIGTERM stops running subtasks and exits with 128 plus the signal number.

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "logger/log.h"
#include "logger/logger.h"
#include "main/app_context.h"
#include "main/dispatch_protocol.h"
#include "main/task_system.h"

namespace {

using namespace tarnwick;

// Standard output, one whole line at a time whatever thread writes.
class OutputLines {
  public:
    void write(std::string_view line) {
        std::lock_guard lock(mu_);
        if (broken_)
            return;
        while (!line.empty()) {
            const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                broken_ = true;  // the reader went away; keep working, stop writing
                return;
            }
            line.remove_prefix(static_cast<std::size_t>(n));
        }
    }

  private:
    std::mutex mu_;
    bool broken_ = false;
};

class OutputEvents final : public core::EventSink {
  public:
    explicit OutputEvents(OutputLines& out) : out_(out) {}
    void emit(std::string_view event, std::string payload_json) override {
        try {
            out_.write(main::event_line(event, payload_json));
        } catch (...) {
            // An event that cannot be written is lost; the sender must not fail for it.
        }
    }

  private:
    OutputLines& out_;
};

class OutputChannel final : public main::Channel {
  public:
    OutputChannel(OutputLines& out, std::uint64_t id) : out_(out), id_(id) {}
    bool send(const utils::OrderedJson& message) override {
        try {
            out_.write(main::channel_line(id_, message));
            return true;
        } catch (...) {
            return false;
        }
    }

  private:
    OutputLines& out_;
    std::uint64_t id_;
};

bool blank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// Whoever ends the process takes this first and never gives it back: a quit on a signal and
// the end of input cannot both run their exit.
std::mutex& exit_lock() {
    static auto* lock = new std::mutex();
    return *lock;
}

// SIGINT and SIGTERM quit as the window app does: running subtasks are stopped (their programs
// killed, their temporary files removed) within a bounded wait and their rows left for the next
// start's recovery. The signals are blocked before any other thread exists, so only this
// thread takes them.
void quit_on_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
        int sig = 0;
        while (sigwait(&signals, &sig) != 0) {
        }
        exit_lock().lock();
        logger::info(logger::targets::kApp, "[App:Quit] Quitting on signal " + std::to_string(sig));
        main::stop_task_system_for_quit();
        logger::flush_log(std::chrono::seconds(2));
        std::_Exit(128 + sig);
    }).detach();
}

}  // namespace

int main() {
    // A reader that closes our standard output must not kill the process mid-work.
    std::signal(SIGPIPE, SIG_IGN);
    std::ios::sync_with_stdio(false);
    quit_on_signals();

    OutputLines out;
    OutputEvents events(out);
    main::RuntimeOptions options;
    options.events = &events;
    options.console = main::ConsoleStream::Stderr;
    main::wire_task_system(options);
    options.channels = [&out](std::uint64_t id) {
        return std::make_shared<OutputChannel>(out, id);
    };
    main::AppRuntime runtime(options);
    main::add_task_system_busy_check(runtime);
    if (auto started = runtime.start(); !started) {
        std::fprintf(stderr, "tarnwick-headless: %s\n", started.error().text().c_str());
        return 1;
    }

    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (blank(line))
            continue;
        auto inv = main::parse_invocation_line(line);
        if (!inv) {
            out.write(main::error_line(inv.error().id, inv.error().message));
            continue;
        }
        const utils::Json id = inv->id;
        const bool known = runtime.invoke(
            inv->cmd, std::move(inv->args),
            [&out, id](main::Reply reply) { out.write(main::reply_line(id, reply)); });
        if (!known)
            out.write(main::error_line(id, main::command_not_found_text(inv->cmd)));
    }

    runtime.wait_until_idle();
    // An end that could not be stored yet gets its last try before the host leaves.
    main::store_task_ends_at_exit();
    exit_lock().lock();
    // Lines still queued for the log file would be lost at exit.
    logger::flush_log(std::chrono::seconds(5));
    return 0;
}
