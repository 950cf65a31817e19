/*
 * Builds process descriptions from /proc, one process at a time or for every numeric entry. The
 * stat data decides whether a process counts as present; the command line is an extra that may be
 * missing.
 */
#include "support/processes.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "engine/output_files.h"
#include "platform/proc_stat.h"

namespace tarnwick::testing {

namespace {

namespace fs = std::filesystem;

// The whole file, or nothing once a read fails (std::ifstream throws from its buffer when a
// read of a vanishing process fails with ESRCH).
std::optional<std::string> read_whole(const std::string& path) {
    auto bytes = engine::read_whole_file(path);
    return bytes ? std::optional(std::move(*bytes)) : std::nullopt;
}

}  // namespace

std::optional<ProcessInfo> process_info(pid_t pid) {
    const auto stat = platform::read_proc_stat(pid);
    if (!stat)
        return std::nullopt;
    ProcessInfo info;
    info.pid = pid;
    info.comm = stat->comm;
    info.state = stat->state;
    info.ppid = static_cast<pid_t>(stat->ppid);
    // The process can end after its stat was read; the command line is then left empty.
    info.cmdline = read_whole("/proc/" + std::to_string(pid) + "/cmdline").value_or(std::string());
    return info;
}

std::vector<ProcessInfo> running_processes() {
    std::vector<ProcessInfo> out;
    std::error_code ec;
    // An error ends the walk and keeps what was found so far.
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // /proc also holds entries such as "self" and "meminfo"; only names made wholly of digits
        // are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (auto info = process_info(static_cast<pid_t>(std::atol(name.c_str()))))
            out.push_back(std::move(*info));
    }
    return out;
}

}  // namespace tarnwick::testing
