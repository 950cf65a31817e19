/*
 * Runs real programs to check how children are started, read, stopped and reaped. run_process
 * starts a program and returns its captured output and status, while ChildProcess::spawn gives a
 * handle that can be waited on, killed or simply dropped. Most tests use short shell scripts whose
 * output shows what the child saw, and some look in /proc, so they need Linux. The kept program
 * images and the refusal to start children after a quit outlast a single call, so the tests that
 * set them must undo them before the next test starts a program.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/verified_programs.h"
#include "support/processes.h"
#include "support/temp_data_dir.h"
#include "support/time_scale.h"

namespace tarnwick::platform {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An absolute path, because a bare name is not looked up in PATH by default.
const fs::path kSh = "/bin/sh";

Result<ProcessOutput> sh(const std::string& script, ProcessOptions options = {}) {
    return run_process(kSh, {"-c", script}, std::move(options));
}

// True while `pid` is still a child of this process, zombie or not.
bool is_our_child(int pid) {
    // The parent is compared as well, so a process id that was reaped and then reused by a
    // stranger does not count as our child.
    const auto p = tarnwick::testing::process_info(pid);
    return p && p->ppid == ::getpid();
}

// A child ends either with an exit code or by a signal, and just one of the two is set. In the
// scripts $$ is the shell's own process id, so the shell itself dies by the signal.
TEST(ChildProcess, TellsExitCodesFromSignals) {
    struct Case {
        std::string script;
        std::optional<int> code;
        std::optional<int> signal;
    };
    for (const Case& c : {Case{"exit 0", 0, std::nullopt}, Case{"exit 3", 3, std::nullopt},
                          Case{"kill -TERM $$", std::nullopt, SIGTERM},
                          Case{"kill -KILL $$", std::nullopt, SIGKILL}}) {
        Result<ProcessOutput> out = sh(c.script);
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(out->status.code, c.code) << c.script;
        EXPECT_EQ(out->status.signal, c.signal) << c.script;
        // An empty code does not equal 0, so the signal cases expect no success.
        EXPECT_EQ(out->status.success(), c.code == 0) << c.script;
        EXPECT_FALSE(out->cancelled);
        EXPECT_FALSE(out->timed_out);
    }
}

TEST(ChildProcess, PassesArgumentsVerbatimWithoutAShell) {
    const std::vector<std::string> args = {"a b", "$HOME", "; echo no", "*", "", "'\"\\"};
    // The last "sh" fills $0. Without it the shell would take "a b" as $0 and leave it out of
    // "$@". printf repeats its format for each argument, so each one gets a line, the empty one
    // included.
    std::vector<std::string> argv = {"-c", "printf '%s\\n' \"$@\"", "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    Result<ProcessOutput> out = run_process(kSh, argv);
    ASSERT_TRUE(out) << out.error().message;
    std::string expected;
    for (const std::string& a : args)
        expected += a + "\n";
    EXPECT_EQ(out->stdout_data, expected);
    EXPECT_EQ(out->stderr_data, "");
}

TEST(ChildProcess, KeepsTheStreamsApartAndReadsStdinFromDevNull) {
    // The final cat ends at once only because /dev/null gives end of file; with an inherited
    // terminal or pipe it could wait for ever.
    Result<ProcessOutput> out = sh("echo out; echo err >&2; readlink /proc/self/fd/0; cat");
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->stdout_data, "out\n/dev/null\n");
    EXPECT_EQ(out->stderr_data, "err\n");
}

TEST(ChildProcess, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Each order fills one pipe while the other is still empty: a reader that drains one
    // stream to its end before the other stalls on one of them.
    constexpr int kBytes = 2 * 1024 * 1024;
    const std::string n = std::to_string(kBytes);
    // The amount is far beyond what a pipe holds, so a writer stalls unless someone reads. The
    // third script writes to both streams at once, and its wait keeps the shell alive until the
    // background half is done.
    for (const std::string& script :
         {"head -c " + n + " /dev/zero | tr '\\0' e >&2; head -c " + n + " /dev/zero | tr '\\0' o",
          "head -c " + n + " /dev/zero | tr '\\0' o; head -c " + n + " /dev/zero | tr '\\0' e >&2",
          "head -c " + n + " /dev/zero | tr '\\0' o & head -c " + n +
              " /dev/zero | tr '\\0' e >&2; wait"}) {
        Result<ProcessOutput> out = sh(script);
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_TRUE(out->status.success());
        ASSERT_EQ(out->stdout_data.size(), static_cast<std::size_t>(kBytes)) << script;
        ASSERT_EQ(out->stderr_data.size(), static_cast<std::size_t>(kBytes)) << script;
        // Each stream has a letter of its own, so a byte that strayed into the other one would be
        // found.
        EXPECT_EQ(out->stdout_data.find_first_not_of('o'), std::string::npos);
        EXPECT_EQ(out->stderr_data.find_first_not_of('e'), std::string::npos);
    }
}

// A program that cannot be started must give an error from spawn, not a child that exits with some
// code.
TEST(ChildProcess, StartFailuresCarryTheSystemText) {
    testing::TempFolder dir;
    const fs::path not_executable = dir.path() / "plain.txt";
    std::ofstream(not_executable) << "hello";

    struct Case {
        fs::path program;
        ProcessOptions options;
        std::string error;
    };
    // The shell itself exists here; only the folder to start in is missing, and that has to reach
    // the caller too.
    ProcessOptions bad_cwd;
    bad_cwd.working_directory = dir.path() / "missing";
    for (const Case& c : {Case{dir.path() / "no-such-program", {}, "No such file or directory"},
                          Case{not_executable, {}, "Permission denied"},
                          Case{kSh, bad_cwd, "No such file or directory"}}) {
        Result<ChildProcess> child = ChildProcess::spawn(c.program, {"-c", "true"}, c.options);
        ASSERT_FALSE(child) << c.program;
        EXPECT_EQ(child.error().message, c.error) << c.program;
    }
}

TEST(ChildProcess, BarePathIsNotSearchedUnlessAsked) {
    // With default options "true" is taken as a path in the current folder; the same name works
    // below once search_path is set.
    EXPECT_FALSE(run_process("true", {}));
    ProcessOptions opts;
    opts.search_path = true;
    Result<ProcessOutput> out = run_process("true", {}, opts);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(out->status.success());
}

TEST(ChildProcess, StartsInTheGivenWorkingDirectory) {
    testing::TempFolder dir;
    ProcessOptions opts;
    opts.working_directory = dir.path();
    Result<ProcessOutput> out = run_process("/bin/pwd", {"-P"}, opts);
    ASSERT_TRUE(out) << out.error().message;
    // pwd -P prints the path with links resolved, so the expected one is resolved as well.
    EXPECT_EQ(out->stdout_data, fs::canonical(dir.path()).string() + "\n");
}

TEST(ChildProcess, DoesNotLeakDescriptorsIntoTheChild) {
    // Opened without close-on-exec, as a careless library might.
    const int fd = ::open("/dev/null", O_RDONLY);
    // Numbers 0 to 2 are the standard streams, which a child has in any case, so only a higher
    // number can show a leak.
    ASSERT_GE(fd, 3);
    // $$ is expanded by the child shell, so the look-up is made in the child's descriptor table
    // and not in this process's.
    const std::string path = "/proc/$$/fd/" + std::to_string(fd);
    Result<ProcessOutput> out = sh("if [ -e " + path + " ]; then echo leaked; fi");
    ::close(fd);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->stdout_data, "");
}

TEST(ChildProcess, AKeptImageRunsWhateverNowLiesAtItsPath) {
    // A program (a real binary) and a script, each checked and then replaced by the other.
    testing::TempFolder dir;
    const fs::path binary = dir.path() / "binary";
    const fs::path script = dir.path() / "script";
    const fs::path intruder = dir.path() / "intruder-ran";
    fs::copy_file("/bin/echo", binary);
    { std::ofstream(script) << "#!/bin/sh\necho script \"$@\"\n"; }
    // The stream was closed by its block: Linux refuses to execute a file that is still open for
    // writing.
    fs::permissions(script, fs::perms::owner_all);
    for (const fs::path& p : {binary, script}) {
        int err = 0;
        const int fd = open_program_for_check(p, err);
        ASSERT_GE(fd, 0) << err;
        // The open descriptor, not the path, now stands for the checked program.
        remember_verified_program(p, fd);
        // Removing the file first gives the path a new file while the descriptor still refers to
        // the old one. Writing over it in place would change the very image that was checked.
        fs::remove(p);
        { std::ofstream(p) << "#!/bin/sh\ntouch '" << intruder.string() << "'\n"; }
        fs::permissions(p, fs::perms::owner_all);
    }
    Result<ProcessOutput> from_binary = run_process(binary, {"hello"});
    Result<ProcessOutput> from_script = run_process(script, {"hello"});
    // Done before the assertions, so a failing one cannot leave the kept images to later tests.
    forget_verified_programs();
    ASSERT_TRUE(from_binary) << from_binary.error().message;
    ASSERT_TRUE(from_script) << from_script.error().message;
    EXPECT_EQ(from_binary->stdout_data, "hello\n");
    EXPECT_EQ(from_script->stdout_data, "script hello\n");
    // Either replacement would have created this file had it run.
    EXPECT_FALSE(fs::exists(intruder));

    // A FIFO or a folder is never taken for a program, and the open does not wait.
    const fs::path fifo = dir.path() / "fifo";
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0700), 0);
    for (const fs::path& p : {fifo, dir.path()}) {
        int err = 0;
        EXPECT_LT(open_program_for_check(p, err), 0);
        EXPECT_EQ(err, EINVAL);
    }
}

TEST(ChildProcess, DiscardedStreamsAreNotCaptured) {
    ProcessOptions opts;
    // Only stdout is set; stderr keeps its default and is still captured.
    opts.stdout_mode = OutputMode::Discard;
    Result<ProcessOutput> out = sh("echo out; echo err >&2", opts);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->stdout_data, "");
    EXPECT_EQ(out->stderr_data, "err\n");
}

TEST(ChildProcess, CaptureLimitKeepsTheTail) {
    ProcessOptions opts;
    // The child writes 200010 bytes, and the ten kept must be the digits that came last.
    opts.capture_limit = 10;
    Result<ProcessOutput> out =
        sh("head -c 200000 /dev/zero | tr '\\0' x; printf 0123456789", opts);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->stdout_data, "0123456789");

    // Output below the limit is kept whole.
    opts.capture_limit = 64 * 1024;
    out = sh("printf small; printf tail >&2", opts);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->stdout_data, "small");
    EXPECT_EQ(out->stderr_data, "tail");
}

TEST(ChildProcess, DeliversLinesAtEachKindOfLineEnd) {
    std::vector<std::string> out_lines;
    std::vector<std::string> err_lines;
    ProcessOptions opts;
    opts.on_stdout_line = [&](std::string_view l) { out_lines.emplace_back(l); };
    opts.on_stderr_line = [&](std::string_view l) { err_lines.emplace_back(l); };
    // The CR of a CRLF arrives in a separate write from its LF.
    Result<ProcessOutput> out =
        sh("printf 'a\\nb\\r\\nc\\rd\\n\\nlast'; printf 'frame=1\\r' >&2; sleep 0; "
           "printf '\\nframe=2\\r' >&2",
           opts);
    ASSERT_TRUE(out) << out.error().message;
    // LF, CRLF and a lone CR each end one line. The two LFs after "d" give one empty line, and
    // "last" is delivered at the end of the stream although nothing ends it.
    EXPECT_EQ(out_lines, (std::vector<std::string>{"a", "b", "c", "d", "", "last"}));
    // The LF that opens the second write belongs to the CR before it, so no empty line appears
    // between the frames.
    EXPECT_EQ(err_lines, (std::vector<std::string>{"frame=1", "frame=2"}));
    // The captured text stays byte for byte.
    EXPECT_EQ(out->stdout_data, "a\nb\r\nc\rd\n\nlast");
}

TEST(ChildProcess, LfOnlyLinesKeepCrRunsTogetherAndLongLinesKeepTheirTail) {
    std::vector<std::string> lines;
    ProcessOptions opts;
    opts.lines_end_at_lf_only = true;
    opts.line_limit = 8;
    opts.on_stderr_line = [&](std::string_view l) { lines.emplace_back(l); };
    // The CR of a CRLF arrives in a separate write from its LF.
    Result<ProcessOutput> out =
        sh("printf 'a\\r\\nframe=1\\rframe=2\\r\\n' >&2; printf 'b\\r' >&2; sleep 0; "
           "printf '\\n0123456789abcdef\\nx\\ry' >&2",
           opts);
    ASSERT_TRUE(out) << out.error().message;
    // The second line is "frame=1", a CR and "frame=2", 15 bytes; its last 8 are the CR and
    // "frame=2". The CR of the line end is removed without counting towards the limit, or that
    // inner CR would have been cut off. The 16 characters from 0 to f shrink to "89abcdef" in the
    // same way.
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "\rframe=2", "b", "89abcdef", "x\ry"}));
    // The line limit applies to the callback only; the captured text is whole.
    EXPECT_EQ(out->stderr_data, "a\r\nframe=1\rframe=2\r\nb\r\n0123456789abcdef\nx\ry");
}

TEST(ChildProcess, KillFromAnotherThreadIsReportedAsASignal) {
    Result<ChildProcess> child = ChildProcess::spawn("/bin/sleep", {"30"});
    ASSERT_TRUE(child) << child.error().message;
    const int pid = child->pid();
    // The thread holds its own killer object, not the child handle, so it can act while this
    // thread is blocked in wait. The kill may land before or during the wait, and both must end
    // the same way.
    std::thread killer([k = child->killer()] { k.kill(); });
    Result<ProcessOutput> out = child->wait();
    killer.join();
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->status.signal, SIGKILL);
    EXPECT_FALSE(out->status.code.has_value());
    // A kill asked for through the handle counts as a cancel, which sets it apart from a signal
    // sent by others.
    EXPECT_TRUE(out->cancelled);
    // wait has collected the child, so not even a zombie is left.
    EXPECT_FALSE(is_our_child(pid));
    // Killing after the end is harmless.
    child->kill();
}

// At quit every child still running is ended, whoever started it, and no new one starts;
// children that already ended are left be.
TEST(ChildProcess, AQuitEndsEveryRunningChildAndStartsNoMore) {
    Result<ProcessOutput> done = run_process("/bin/true", {});
    ASSERT_TRUE(done) << done.error().message;
    Result<ChildProcess> first = ChildProcess::spawn("/bin/sleep", {"30"});
    Result<ChildProcess> second = ChildProcess::spawn("/bin/sleep", {"30"});
    ASSERT_TRUE(first && second);
    // The count covers the two sleeps and not the finished program. The call only ends the
    // children; their handles stay usable and are still waited on below.
    EXPECT_EQ(end_child_processes_for_quit(), 2u);
    for (Result<ChildProcess>* child : {&first, &second}) {
        Result<ProcessOutput> out = (*child)->wait();
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(out->status.signal, SIGKILL);
        EXPECT_TRUE(out->cancelled);
    }
    Result<ProcessOutput> late = run_process("/bin/true", {});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, kQuittingError);
    // Both children have been waited on by now, so a second quit finds nothing to end.
    EXPECT_EQ(end_child_processes_for_quit(), 0u);

    // The refusal holds for the whole process; without this, later tests in the same run could
    // start no program.
    reopen_child_processes();
    EXPECT_TRUE(run_process("/bin/true", {}));
}

TEST(ChildProcess, CancelHookAndTimeoutEndAHangingChild) {
    {
        ProcessOptions opts;
        int polls = 0;
        // The hook says no the first time, so the child ends only if it is asked again while the
        // child runs.
        opts.should_cancel = [&polls] { return ++polls >= 2; };
        opts.cancel_poll_interval = 1ms;
        Result<ProcessOutput> out = run_process("/bin/sleep", {"30"}, opts);
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(out->status.signal, SIGKILL);
        EXPECT_TRUE(out->cancelled);
        EXPECT_FALSE(out->timed_out);
    }
    {
        ProcessOptions opts;
        // Running out of time kills in the same way as a cancel but sets its own flag, so callers
        // can tell the two apart.
        opts.timeout = 1ms;
        Result<ProcessOutput> out = run_process("/bin/sleep", {"30"}, opts);
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(out->status.signal, SIGKILL);
        EXPECT_TRUE(out->timed_out);
        EXPECT_FALSE(out->cancelled);
    }
}

// A run's cancel reaches every program started on its thread that brings no hook of its own
// (the audio conversion, the silence analysis); one with its own hook keeps it, and other
// threads and later runs are not touched.
TEST(ChildProcess, TheThreadsCancelCheckEndsChildrenWithoutAHookOfTheirOwn) {
    std::atomic<bool> cancelled = false;
    {
        // The check holds for this thread until the block closes.
        const ChildCancelScope scope([&cancelled] { return cancelled.load(); });
        std::thread other([] {
            Result<ProcessOutput> out = run_process("/bin/sh", {"-c", "exit 3"});
            ASSERT_TRUE(out);
            EXPECT_EQ(out->status.code, 3);
        });
        other.join();
        std::thread canceller([&cancelled] {
            std::this_thread::sleep_for(50ms);
            cancelled = true;
        });
        const auto began = std::chrono::steady_clock::now();
        // The child lasts as long as the test is willing to wait. If the cancel never arrives, the
        // sleep ends by itself and the test fails instead of hanging.
        const long long hold = testing::must_happen_seconds();
        Result<ProcessOutput> out = run_process("/bin/sleep", {std::to_string(hold)});
        canceller.join();
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(out->status.signal, SIGKILL);
        EXPECT_TRUE(out->cancelled);
        // Ended by the cancel, before the child would have ended on its own.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(hold));

        ProcessOptions own;
        // The cancel flag is still true at this point, so the program can succeed only if its own
        // hook takes the place of the thread's check.
        own.should_cancel = [] { return false; };
        Result<ProcessOutput> kept = run_process("/bin/sh", {"-c", "exit 0"}, own);
        ASSERT_TRUE(kept);
        EXPECT_TRUE(kept->status.success());
    }
    // The flag is still true, but the scope has ended, so nothing asks it any more.
    Result<ProcessOutput> after = run_process("/bin/sh", {"-c", "exit 0"});
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->status.success());
    EXPECT_FALSE(after->cancelled);
}

TEST(ChildProcess, OutputOfAGrandchildThatOutlivesTheChildIsNotAwaited) {
    // The background sleep keeps both pipes open long after sh has exited.
    Result<ProcessOutput> out = sh("sleep 30 & echo $!; exit 0");
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->status.code, 0);
    const int grandchild = std::stoi(out->stdout_data);
    // kill treats 0 and negative numbers as process groups, so a bad id could hit this test run
    // itself.
    ASSERT_GT(grandchild, 1);
    ::kill(grandchild, SIGKILL);
}

// Covers the three ways a handle can end: after a wait, dropped while its child runs, and dropped
// without a wait on a child that ends by itself.
TEST(ChildProcess, NeverLeavesAZombie) {
    int finished_pid = 0;
    {
        Result<ChildProcess> child = ChildProcess::spawn(kSh, {"-c", "exit 0"});
        ASSERT_TRUE(child);
        finished_pid = child->pid();
        ASSERT_TRUE(child->wait());
        EXPECT_FALSE(is_our_child(finished_pid));
    }
    // The ids are kept outside the block, since the handles are gone when they are checked.
    int running_pid = 0;
    int unwaited_pid = 0;
    {
        Result<ChildProcess> running = ChildProcess::spawn("/bin/sleep", {"30"});
        Result<ChildProcess> unwaited = ChildProcess::spawn(kSh, {"-c", "exit 0"});
        ASSERT_TRUE(running);
        ASSERT_TRUE(unwaited);
        running_pid = running->pid();
        unwaited_pid = unwaited->pid();
        // Shows that the check can see the child while it lives, which gives the later "not our
        // child" its meaning.
        EXPECT_TRUE(is_our_child(running_pid));
        // Moving the handle keeps one owner; the moved-from one owns nothing.
        ChildProcess moved = std::move(*running);
        EXPECT_EQ(moved.pid(), running_pid);
    }
    // Both handles are gone: the running child was killed and both were reaped.
    EXPECT_FALSE(is_our_child(running_pid));
    EXPECT_FALSE(is_our_child(unwaited_pid));
}

TEST(ChildProcess, WaitTwiceFails) {
    Result<ChildProcess> child = ChildProcess::spawn(kSh, {"-c", "exit 0"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait());
    // The first wait has already collected the child and its output, so a second one must report
    // an error instead of blocking or waiting on an id that may belong to another process.
    EXPECT_FALSE(child->wait());
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::platform
