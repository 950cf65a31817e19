#pragma once

// Starting a child that cannot outlive this process: it is forked by one thread that lives
// as long as the process and asks the kernel for SIGKILL when that thread's process dies
// (PR_SET_PDEATHSIG fires on the death of the forking thread, so no short-lived thread may
// fork). Each running child is also noted in the run folder, so that the next start can end
// one that escaped (a kill between the fork and the request) before removing the folder.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::platform {

struct TiedChildPlan {
    std::filesystem::path program;
    std::vector<std::string> argv;  // argv[0] included
    bool search_path = false;       // a bare name is looked up in PATH
    // When set, the program is started from this descriptor (a checked image) and `program`
    // only names it; `program_is_script` lets its interpreter read it through /dev/fd.
    int program_fd = -1;
    bool program_is_script = false;
    // Descriptor for the child's standard output and error: kNullStream for /dev/null,
    // kInheritStream to keep this process's own.
    static constexpr int kNullStream = -1;
    static constexpr int kInheritStream = -2;
    int stdout_fd = kInheritStream;
    int stderr_fd = kInheritStream;
    std::optional<std::filesystem::path> working_directory;
};

// The child's pid, or the errno of what failed (the fork, or the program's start).
std::expected<pid_t, int> start_tied_child(const TiedChildPlan& plan);

// Notes a started child in this process's run folder when one exists; the note's path (empty
// otherwise), for forget_child once the child is reaped.
std::filesystem::path note_child(pid_t pid);
void forget_child(const std::filesystem::path& note);

// Kills the children a dead process noted in its run folder that still run, and waits up to
// 2 s for each to end.
void end_noted_children(const std::filesystem::path& run_dir);

}  // namespace tarnwick::platform
