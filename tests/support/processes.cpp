#include "support/processes.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "commands/transcription_core/output_files.h"

namespace tarnwick::testing {

namespace {

namespace fs = std::filesystem;

// The whole file, or nothing once a read fails (std::ifstream throws from its buffer when a
// read of a vanishing process fails with ESRCH).
std::optional<std::string> read_whole(const std::string& path) {
    auto bytes = commands::transcription_core::read_whole_file(path);
    return bytes ? std::optional(std::move(*bytes)) : std::nullopt;
}

}  // namespace

std::optional<ProcessInfo> process_info(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const auto stat = read_whole(dir + "/stat");
    if (!stat)
        return std::nullopt;
    // "pid (comm) state ppid ...": the name may itself hold blanks or ')'.
    const auto open = stat->find('(');
    const auto close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat->size())
        return std::nullopt;
    ProcessInfo info;
    info.pid = pid;
    info.comm = stat->substr(open + 1, close - open - 1);
    info.state = (*stat)[close + 2];
    info.ppid = static_cast<pid_t>(std::atol(stat->c_str() + close + 4));
    info.cmdline = read_whole(dir + "/cmdline").value_or(std::string());
    return info;
}

std::vector<ProcessInfo> running_processes() {
    std::vector<ProcessInfo> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (auto info = process_info(static_cast<pid_t>(std::atol(name.c_str()))))
            out.push_back(std::move(*info));
    }
    return out;
}

}  // namespace tarnwick::testing
