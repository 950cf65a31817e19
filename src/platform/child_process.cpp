#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/tied_child.h"
#include "platform/verified_programs.h"

namespace tarnwick::platform {

// What a ChildProcess shares with its killers: the pid stays valid for signalling until
// `reaped` is set, and reaping happens under the same lock, so a kill can never hit a
// recycled pid.
namespace detail {
struct ChildShared {
    std::mutex mu;
    pid_t pid = -1;
    bool reaped = false;
    bool kill_requested = false;
    std::filesystem::path note;  // in the run folder while the child lives
};
}  // namespace detail

namespace {

using Shared = detail::ChildShared;

std::string os_error_text(int err) {
    return std::system_category().message(err);
}

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// True when this was the first kill of a child still there to be signalled.
bool kill_shared(Shared& shared) {
    std::lock_guard lock(shared.mu);
    if (shared.pid <= 0 || shared.reaped)
        return false;
    const bool first = !shared.kill_requested;
    shared.kill_requested = true;
    ::kill(shared.pid, SIGKILL);
    return first;
}

// Every child started and not yet known to be reaped, so that a quitting process can end
// them all, including any whose owner does not poll a cancel hook. Once closed (quit), no new
// child may stay: one that started meanwhile sees the gate closed when it is added.
struct LiveChildren {
    std::mutex mu;
    std::vector<std::weak_ptr<Shared>> children;
    bool closed = false;

    bool is_closed() {
        std::lock_guard lock(mu);
        return closed;
    }
    // False when the gate closed before the child could be added.
    bool add(const std::shared_ptr<Shared>& shared) {
        std::lock_guard lock(mu);
        std::erase_if(children, [](const std::weak_ptr<Shared>& w) { return w.expired(); });
        children.push_back(shared);
        return !closed;
    }
    std::vector<std::shared_ptr<Shared>> close_and_snapshot() {
        std::lock_guard lock(mu);
        closed = true;
        std::vector<std::shared_ptr<Shared>> out;
        for (const std::weak_ptr<Shared>& w : children) {
            if (auto s = w.lock())
                out.push_back(std::move(s));
        }
        return out;
    }
    void reopen() {
        std::lock_guard lock(mu);
        closed = false;
    }
};

thread_local std::function<bool()> thread_cancel_check;

LiveChildren& live_children() {
    // Never destroyed: children may still be reaped while the process ends.
    static auto* live = new LiveChildren();
    return *live;
}

// True once the child has ended; it stays a zombie (WNOWAIT) until reap().
bool has_exited(pid_t pid) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            return info.si_pid != 0;
        }
        if (errno != EINTR)
            return true;  // nothing left to wait for (ECHILD)
    }
}

Result<ExitStatus> reap(Shared& shared) {
    // Block without reaping first, so the lock is not held while the child finishes dying.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(shared.pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(shared.mu);
    if (shared.reaped)
        return fail("The child process was already reaped");
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(shared.pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    shared.reaped = true;
    forget_child(shared.note);
    if (r < 0)
        return fail(os_error_text(errno));
    ExitStatus result;
    if (WIFEXITED(status)) {
        result.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

// Splits a byte stream into lines ending at LF, CR or CRLF.
class LineSplitter {
  public:
    LineSplitter(const LineCallback* callback, bool lf_only, std::size_t line_limit)
        : callback_(callback), lf_only_(lf_only), line_limit_(line_limit) {}

    void feed(std::string_view data) {
        if (callback_ == nullptr || !*callback_)
            return;
        if (lf_only_) {
            feed_lf_only(data);
            return;
        }
        std::size_t start = 0;
        for (std::size_t i = 0; i < data.size(); ++i) {
            const char c = data[i];
            if (c != '\n' && c != '\r') {
                after_cr_ = false;
                continue;
            }
            if (c == '\n' && after_cr_) {
                // The LF of a CRLF whose CR already ended the line.
                after_cr_ = false;
                start = i + 1;
                continue;
            }
            append(data.substr(start, i - start));
            deliver();
            start = i + 1;
            after_cr_ = c == '\r';
        }
        append(data.substr(start));
    }

    void finish() {
        if (callback_ == nullptr || !*callback_)
            return;
        if (!partial_.empty())
            deliver();
    }

  private:
    void feed_lf_only(std::string_view data) {
        std::size_t start = 0;
        for (std::size_t lf = data.find('\n'); lf != std::string_view::npos;
             lf = data.find('\n', start)) {
            append(data.substr(start, lf - start));
            if (!partial_.empty() && partial_.back() == '\r')
                partial_.pop_back();
            deliver();
            start = lf + 1;
        }
        append(data.substr(start));
    }

    void append(std::string_view piece) {
        partial_.append(piece);
        // Trim in large steps so keeping a tail stays linear.
        if (line_limit_ != 0 && partial_.size() > 2 * line_limit_ + 1)
            partial_.erase(0, partial_.size() - line_limit_ - 1);
    }

    void deliver() {
        std::string_view line = partial_;
        if (line_limit_ != 0 && line.size() > line_limit_)
            line.remove_prefix(line.size() - line_limit_);
        (*callback_)(line);
        partial_.clear();
    }

    const LineCallback* callback_;
    bool lf_only_;
    std::size_t line_limit_;
    std::string partial_;
    bool after_cr_ = false;
};

// The parent's end of one captured stream.
class StreamReader {
  public:
    StreamReader(int& fd, std::string& sink, const LineCallback* callback, std::size_t limit,
                 const ProcessOptions& options)
        : fd_(fd),
          sink_(sink),
          lines_(callback, options.lines_end_at_lf_only, options.line_limit),
          limit_(limit) {}

    bool open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Reads what the pipe holds now, up to `budget` bytes; closes the pipe at its end.
    void read_available(std::size_t budget) {
        std::array<char, 65536> buf;
        std::size_t total = 0;
        while (fd_ >= 0 && total < budget) {
            const ssize_t n = ::read(fd_, buf.data(), buf.size());
            if (n > 0) {
                consume(std::string_view(buf.data(), static_cast<std::size_t>(n)));
                total += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            close_fd(fd_);  // end of stream, or a read error that ends it all the same
        }
    }

    // Stops reading: once the child has ended only a grandchild could still write.
    void finish() {
        close_fd(fd_);
        lines_.finish();
        if (limit_ != 0 && sink_.size() > limit_)
            sink_.erase(0, sink_.size() - limit_);
    }

  private:
    void consume(std::string_view data) {
        sink_.append(data);
        // Trim in large steps so keeping a tail stays linear.
        if (limit_ != 0 && sink_.size() > 2 * limit_)
            sink_.erase(0, sink_.size() - limit_);
        lines_.feed(data);
    }

    int& fd_;
    std::string& sink_;
    LineSplitter lines_;
    std::size_t limit_;
};

struct PipePair {
    int read_end = -1;
    int write_end = -1;
    ~PipePair() {
        close_fd(read_end);
        close_fd(write_end);
    }
};

// The descriptor the child's stream goes to; errno when the pipe cannot be made.
std::expected<int, int> set_up_stream(OutputMode mode, PipePair& pipe_pair) {
    switch (mode) {
        case OutputMode::Capture: {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0)
                return std::unexpected(errno);
            pipe_pair.read_end = fds[0];
            pipe_pair.write_end = fds[1];
            if (::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0)
                return std::unexpected(errno);
            return fds[1];
        }
        case OutputMode::Discard:
            return TiedChildPlan::kNullStream;
        case OutputMode::Inherit:
            break;
    }
    return TiedChildPlan::kInheritStream;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd >= 0 ? static_cast<int>(fd) : -1;
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

std::string ExitStatus::describe() const {
    if (code)
        return fmt::format("exit code {}", *code);
    if (signal)
        return fmt::format("signal {}", *signal);
    return "unknown status";
}

void ProcessKiller::kill() const {
    if (shared_)
        kill_shared(*shared_);
}

struct ChildProcess::State {
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    int pidfd = -1;  // readable once the child has ended; -1 where the kernel has none
    int out_fd = -1;
    int err_fd = -1;
    ProcessOptions options;
    bool waited = false;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        close_fd(out_fd);
        close_fd(err_fd);
        bool running;
        {
            std::lock_guard lock(shared->mu);
            running = shared->pid > 0 && !shared->reaped;
        }
        if (running) {
            kill_shared(*shared);
            (void)reap(*shared);
        }
        close_fd(pidfd);
    }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept = default;
ChildProcess::~ChildProcess() = default;

int ChildProcess::pid() const {
    return state_ ? state_->shared->pid : -1;
}

ProcessKiller ChildProcess::killer() const {
    return state_ ? ProcessKiller(state_->shared) : ProcessKiller();
}

void ChildProcess::kill() const {
    if (state_)
        kill_shared(*state_->shared);
}

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                         std::vector<std::string> args, ProcessOptions options) {
    if (live_children().is_closed())
        return fail(std::string(kQuittingError));
    if (!options.should_cancel)
        options.should_cancel = thread_cancel_check;
    PipePair out_pipe;
    PipePair err_pipe;
    const auto out_fd = set_up_stream(options.stdout_mode, out_pipe);
    if (!out_fd)
        return fail(os_error_text(out_fd.error()));
    const auto err_fd = set_up_stream(options.stderr_mode, err_pipe);
    if (!err_fd)
        return fail(os_error_text(err_fd.error()));

    TiedChildPlan plan;
    plan.program = program;
    plan.argv.reserve(args.size() + 1);
    plan.argv.push_back(program.string());
    for (std::string& a : args)
        plan.argv.push_back(std::move(a));
    plan.search_path = options.search_path;
    plan.stdout_fd = *out_fd;
    plan.stderr_fd = *err_fd;
    plan.working_directory = options.working_directory;
    // A path the program search answered starts what the search checked, not what the path
    // names now.
    std::shared_ptr<const ProgramImage> image;
    if (!options.search_path || program.native().find('/') != std::string::npos)
        image = verified_program_image(program);
    if (image) {
        plan.program_fd = image->fd();
        plan.program_is_script = image->script();
    }

    auto state = std::make_unique<State>();
    const auto started = start_tied_child(plan);
    if (!started)
        return fail(os_error_text(started.error()));
    const pid_t pid = *started;
    state->shared->note = note_child(pid);
    state->shared->pid = pid;
    if (!live_children().add(state->shared))
        kill_shared(*state->shared);  // the quit began while it started; reaped by wait()
    state->pidfd = open_pidfd(pid);
    close_fd(out_pipe.write_end);
    close_fd(err_pipe.write_end);
    state->out_fd = std::exchange(out_pipe.read_end, -1);
    state->err_fd = std::exchange(err_pipe.read_end, -1);
    state->options = std::move(options);
    return ChildProcess(std::move(state));
}

Result<ProcessOutput> ChildProcess::wait() {
    if (!state_)
        return fail("No child process");
    State& st = *state_;
    if (st.waited)
        return fail("The child process was already waited for");
    st.waited = true;

    using SteadyClock = std::chrono::steady_clock;
    const ProcessOptions& opt = st.options;
    ProcessOutput out;
    std::array<StreamReader, 2> readers = {
        StreamReader(st.out_fd, out.stdout_data, &opt.on_stdout_line, opt.capture_limit, opt),
        StreamReader(st.err_fd, out.stderr_data, &opt.on_stderr_line, opt.capture_limit, opt)};
    const bool has_deadline = opt.timeout.has_value();
    const SteadyClock::time_point deadline =
        SteadyClock::now() + opt.timeout.value_or(std::chrono::milliseconds(0));
    constexpr std::size_t kReadBudget = 1 << 20;  // per stream per wake-up, so neither starves
    bool cancel_seen = false;
    const pid_t pid = st.shared->pid;

    for (;;) {
        if (has_exited(pid)) {
            // Everything the child wrote is in the pipes now; take it and stop.
            for (StreamReader& r : readers)
                r.read_available(16 * kReadBudget);
            break;
        }

        std::array<pollfd, 3> fds{};
        nfds_t n = 0;
        for (StreamReader& r : readers) {
            if (r.open())
                fds[n++] = pollfd{r.fd(), POLLIN, 0};
        }
        if (st.pidfd >= 0)
            fds[n++] = pollfd{st.pidfd, POLLIN, 0};

        // Without a pidfd nothing wakes us when the child ends once its pipes are closed.
        int timeout_ms = st.pidfd >= 0 ? -1 : 20;
        auto lower = [&timeout_ms](long long ms) {
            const int v = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
            timeout_ms = timeout_ms < 0 ? v : std::min(timeout_ms, v);
        };
        if (has_deadline && !out.timed_out) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
            lower(left.count());
        }
        if (opt.should_cancel && !cancel_seen)
            lower(opt.cancel_poll_interval.count());

        if (::poll(fds.data(), n, timeout_ms) < 0 && errno != EINTR) {
            const int err = errno;
            kill();
            (void)reap(*st.shared);
            return fail(os_error_text(err));
        }
        for (StreamReader& r : readers) {
            if (r.open())
                r.read_available(kReadBudget);
        }
        if (has_deadline && !out.timed_out && SteadyClock::now() >= deadline) {
            out.timed_out = true;
            kill();
        }
        if (opt.should_cancel && !cancel_seen && opt.should_cancel()) {
            cancel_seen = true;
            kill();
        }
    }

    for (StreamReader& r : readers)
        r.finish();
    Result<ExitStatus> status = reap(*st.shared);
    if (!status)
        return fail(status.error().message);
    out.status = *status;
    {
        std::lock_guard lock(st.shared->mu);
        out.cancelled = st.shared->kill_requested && !out.timed_out;
    }
    return out;
}

Result<ProcessOutput> run_process(const std::filesystem::path& program,
                                  std::vector<std::string> args, ProcessOptions options) {
    Result<ChildProcess> child = ChildProcess::spawn(program, std::move(args), std::move(options));
    if (!child)
        return fail(child.error().message);
    return child->wait();
}

bool current_run_cancelled() {
    return thread_cancel_check && thread_cancel_check();
}

ChildCancelScope::ChildCancelScope(std::function<bool()> should_cancel)
    : previous_(std::exchange(thread_cancel_check, std::move(should_cancel))) {}

ChildCancelScope::~ChildCancelScope() {
    thread_cancel_check = std::move(previous_);
}

std::size_t end_child_processes_for_quit() {
    std::size_t count = 0;
    for (const std::shared_ptr<Shared>& shared : live_children().close_and_snapshot()) {
        if (kill_shared(*shared))
            ++count;
    }
    return count;
}

void reopen_child_processes() {
    live_children().reopen();
}

}  // namespace tarnwick::platform
