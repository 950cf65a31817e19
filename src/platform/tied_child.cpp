#include "platform/tied_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/proc_stat.h"
#include "platform/run_temp_dir.h"

extern char** environ;

namespace tarnwick::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChildNotePrefix = "child-";

// The candidates execve is tried with, worked out before the fork (the child may only make
// async-signal-safe calls).
std::vector<std::string> exec_candidates(const TiedChildPlan& plan) {
    const std::string program = plan.program.native();
    if (!plan.search_path || program.find('/') != std::string::npos)
        return {program};
    std::vector<std::string> out;
    const char* path = std::getenv("PATH");
    std::string_view dirs =
        path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        out.push_back(dir.empty() ? program : fmt::format("{}/{}", dir, program));
        if (colon == std::string_view::npos)
            break;
        dirs.remove_prefix(colon + 1);
    }
    return out;
}

// Closes every descriptor above standard error except the two given (-1 for none).
void close_all_but(int a, int b) {
    const int low = std::min(a, b);
    const int high = std::max(a, b);
    unsigned next = STDERR_FILENO + 1;
    for (const int keep : {low, high}) {
        if (keep < static_cast<int>(next))
            continue;
        if (static_cast<unsigned>(keep) > next)
            ::close_range(next, static_cast<unsigned>(keep) - 1, 0);
        next = static_cast<unsigned>(keep) + 1;
    }
    ::close_range(next, ~0U, 0);
}

[[noreturn]] void give_up(int report, int err) {
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls. Reports errno through `report`.
[[noreturn]] void become_child(const TiedChildPlan& plan, char* const* argv,
                               const std::vector<std::string>& candidates, pid_t parent,
                               int report) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        give_up(report, errno);
    if (::getppid() != parent)
        ::_exit(127);  // the parent died before the request took hold
    // No blocked signals and default dispositions, whatever this process has set up.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            ::sigaction(sig, &dfl, nullptr);

    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in < 0 || ::dup2(null_in, STDIN_FILENO) < 0)
        give_up(report, errno);
    const auto route = [&](int fd, int target) {
        if (fd == TiedChildPlan::kInheritStream)
            return;
        const int source = fd == TiedChildPlan::kNullStream ? ::open("/dev/null", O_WRONLY) : fd;
        if (source < 0 || ::dup2(source, target) < 0)
            give_up(report, errno);
    };
    route(plan.stdout_fd, STDOUT_FILENO);
    route(plan.stderr_fd, STDERR_FILENO);
    if (plan.working_directory && ::chdir(plan.working_directory->c_str()) != 0)
        give_up(report, errno);
    // Descriptors another library opened without close-on-exec must not leak; the report
    // pipe is close-on-exec and stays until the program starts, as does a checked image.
    close_all_but(report, plan.program_fd);
    int err = ENOENT;
    if (plan.program_fd >= 0) {
        // A script's interpreter opens it again through /dev/fd, so the descriptor must live
        // on in the program; a binary needs it only for the exec itself.
        if (plan.program_is_script && ::fcntl(plan.program_fd, F_SETFD, 0) != 0)
            give_up(report, errno);
        ::execveat(plan.program_fd, "", argv, environ, AT_EMPTY_PATH);
        give_up(report, errno);
    }
    for (const std::string& candidate : candidates) {
        ::execve(candidate.c_str(), argv, environ);
        // The first error other than "not there" is the one to report, as execvp does.
        if (errno != ENOENT && errno != ENOTDIR && err == ENOENT)
            err = errno;
    }
    give_up(report, err);
}

// The one thread that forks.
class Forker {
  public:
    pid_t fork_with(const std::function<void()>& child_body, int& err) {
        std::unique_lock lock(mu_);
        start_thread();
        idle_.wait(lock, [&] { return job_ == nullptr; });
        Job job{&child_body};
        job_ = &job;
        wake_.notify_all();
        idle_.wait(lock, [&] { return job.done; });
        err = job.err;
        return job.pid;
    }

  private:
    struct Job {
        const std::function<void()>* body;
        pid_t pid = -1;
        int err = 0;
        bool done = false;
    };

    void start_thread() {
        if (started_)
            return;
        started_ = true;
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        std::unique_lock lock(mu_);
        for (;;) {
            wake_.wait(lock, [&] { return job_ != nullptr && !job_->done; });
            Job& job = *job_;
            job.pid = ::fork();
            if (job.pid == 0)
                (*job.body)();  // never returns
            job.err = job.pid < 0 ? errno : 0;
            job.done = true;
            job_ = nullptr;
            idle_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    Job* job_ = nullptr;
    bool started_ = false;
};

Forker& forker() {
    // Never destroyed: its thread must outlive every child.
    static auto* f = new Forker();
    return *f;
}

// A zombie (or a process that is gone) has ended.
bool is_zombie(pid_t pid) {
    const auto stat = read_proc_stat(pid);
    return !stat || stat->state == 'Z';
}

}  // namespace

std::expected<pid_t, int> start_tied_child(const TiedChildPlan& plan) {
    std::vector<std::string> argv_text = plan.argv;
    std::vector<char*> argv;
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::vector<std::string> candidates = exec_candidates(plan);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return std::unexpected(errno);
    const pid_t parent = ::getpid();
    const std::function<void()> body = [&] {
        become_child(plan, argv.data(), candidates, parent, report[1]);
    };
    int err = 0;
    const pid_t pid = forker().fork_with(body, err);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return std::unexpected(err);
    }
    // Nothing to read once the program has started (the pipe closed on exec).
    int child_err = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &child_err, sizeof child_err);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_err)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(child_err);
    }
    return pid;
}

fs::path note_child(pid_t pid) {
    // Only into a folder a run already holds: a child of no run (a probe for a command) does
    // not leave a folder behind for it, and it still dies with the process.
    const auto dir = existing_run_temp_dir();
    const auto start = process_start_ticks(pid);
    if (!start || !dir)
        return {};
    fs::path note = *dir / fmt::format("{}{}-{}", kChildNotePrefix, pid, *start);
    const int fd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return {};
    ::close(fd);
    return note;
}

void forget_child(const fs::path& note) {
    if (!note.empty())
        ::unlink(note.c_str());
}

void end_noted_children(const fs::path& run_dir) {
    std::error_code ec;
    std::vector<RunTempDirOwner> killed;
    for (const fs::directory_entry& entry : fs::directory_iterator(run_dir, ec)) {
        const std::string name = entry.path().filename().native();
        if (!name.starts_with(kChildNotePrefix))
            continue;
        // "child-<pid>-<start>" reads as a run folder name with another prefix.
        const auto owner = parse_run_temp_dir_name(std::string(kRunTempDirPrefix) +
                                                   name.substr(kChildNotePrefix.size()));
        if (!owner)
            continue;
        const auto start = process_start_ticks(owner->pid);
        if (!start || *start != owner->start_ticks)
            continue;  // ended, its pid maybe taken by another process since
        if (::kill(static_cast<pid_t>(owner->pid), SIGKILL) == 0)
            killed.push_back(*owner);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    const auto gone = [](const RunTempDirOwner& child) {
        return process_start_ticks(child.pid) != child.start_ticks ||
               is_zombie(static_cast<pid_t>(child.pid));
    };
    for (const RunTempDirOwner& child : killed)
        while (!gone(child) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace tarnwick::platform
