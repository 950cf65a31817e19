#pragma once

// The one way the back end starts another program: an argument vector handed to execve
// (never a shell) in a child that dies with this process (platform/tied_child.h), standard
// input from /dev/null, both output streams read
// at the same time so a chatty child can never fill a pipe and stall, and the child always
// reaped. A child can be killed from any thread (cancellation), a time limit can end it,
// and its output can be followed line by line while it runs (ffmpeg's progress).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace tarnwick::platform {

// How a child ended: by itself with an exit code, or by a signal.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;

    bool success() const { return code.has_value() && *code == 0; }
    // "exit code 1" or "signal 9", for logs.
    std::string describe() const;
};

enum class OutputMode {
    Capture,  // piped to us: kept in ProcessOutput and handed to the line callback
    Discard,  // /dev/null
    Inherit,  // the parent's own stream
};

// Called with each line of output as it arrives, without its line ending. A line ends at
// LF, CR or CRLF (ffmpeg rewrites its status line with a bare CR); a last line without an
// ending is delivered when the stream closes. Bytes are passed as they are.
using LineCallback = std::function<void(std::string_view line)>;

struct ProcessOptions {
    // Folder the child starts in; the parent's when absent.
    std::optional<std::filesystem::path> working_directory;
    // Wall-clock limit from the start of wait(); the child is killed when it passes.
    std::optional<std::chrono::milliseconds> timeout;
    // Look a bare program name up in PATH (as execvp). Off: the path is used as given.
    bool search_path = false;

    OutputMode stdout_mode = OutputMode::Capture;
    OutputMode stderr_mode = OutputMode::Capture;
    // When non-zero, only the last this-many bytes of each captured stream are kept.
    std::size_t capture_limit = 0;
    LineCallback on_stdout_line;
    LineCallback on_stderr_line;
    // Lines end at LF only (one CR before it dropped), so a run of CR-rewritten status text
    // stays one line.
    bool lines_end_at_lf_only = false;
    // When non-zero, a line longer than this reaches the callback as its last this-many bytes.
    std::size_t line_limit = 0;

    // Polled while the child runs; returning true kills it (a cancel token's hook).
    std::function<bool()> should_cancel;
    std::chrono::milliseconds cancel_poll_interval{50};
};

struct ProcessOutput {
    ExitStatus status;
    std::string stdout_data;  // raw bytes, possibly not UTF-8
    std::string stderr_data;
    bool timed_out = false;  // killed because the time limit passed
    bool cancelled = false;  // killed through kill() or the cancel hook
};

namespace detail {
struct ChildShared;
}

// A handle that can end a child from another thread. It stays safe to use after the
// child has ended or its ChildProcess is gone: it then does nothing.
class ProcessKiller {
  public:
    ProcessKiller() = default;
    void kill() const;

  private:
    friend class ChildProcess;
    explicit ProcessKiller(std::shared_ptr<detail::ChildShared> shared)
        : shared_(std::move(shared)) {}
    std::shared_ptr<detail::ChildShared> shared_;
};

class ChildProcess {
  public:
    // Starts `program` with `args` (argv[0] is the program path itself). Fails with the
    // operating system's error text (e.g. "No such file or directory") when the program
    // cannot be started.
    static Result<ChildProcess> spawn(const std::filesystem::path& program,
                                      std::vector<std::string> args, ProcessOptions options = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child still running is killed; the child is always reaped.
    ~ChildProcess();

    int pid() const;
    ProcessKiller killer() const;
    // Ends the child with SIGKILL; safe from any thread, and a no-op once it has ended.
    void kill() const;

    // Reads the captured streams until the child has ended, then reaps it. Call once.
    // Output a grandchild keeps writing after the child itself has ended is not waited for.
    Result<ProcessOutput> wait();

  private:
    struct State;
    explicit ChildProcess(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The application quits: kills every child this process started that is still running, and
// from now on spawn() fails with kQuittingError. Returns how many were signalled; their owners
// see them end as killed. Safe to call again.
inline constexpr std::string_view kQuittingError = "The application is quitting";
std::size_t end_child_processes_for_quit();
// Lets children start again after end_child_processes_for_quit (tests).
void reopen_child_processes();

// A cancel check for every child this thread starts without one of its own, for the scope's
// life: a subtask's run sets it once, so that each program the run starts (the audio
// conversion, the silence analysis, a probe) is killed by the run's cancel.
class ChildCancelScope {
  public:
    explicit ChildCancelScope(std::function<bool()> should_cancel);
    ChildCancelScope(const ChildCancelScope&) = delete;
    ChildCancelScope& operator=(const ChildCancelScope&) = delete;
    ~ChildCancelScope();

  private:
    std::function<bool()> previous_;
};

// The cancel check of the ChildCancelScope around this thread: true once the run it belongs
// to was cancelled; false when there is no such scope. Long reads of a run ask it too.
bool current_run_cancelled();

// spawn() and wait() in one go.
Result<ProcessOutput> run_process(const std::filesystem::path& program,
                                  std::vector<std::string> args, ProcessOptions options = {});

}  // namespace tarnwick::platform
