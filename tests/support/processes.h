#pragma once

// What /proc tells of the processes on the machine. A process can end while it is being read
// (its files then fail with ESRCH or come back empty): it is then left out, never an error.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testing {

struct ProcessInfo {
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = '?';     // 'Z' for a zombie nobody reaped yet
    std::string comm;     // the name in /proc/<pid>/stat
    std::string cmdline;  // the arguments, each ended by '\0'; empty for a zombie

    // The program the process runs: the first argument.
    std::string program() const { return cmdline.substr(0, cmdline.find('\0')); }
};

// The process `pid`, if it exists (zombies included).
std::optional<ProcessInfo> process_info(pid_t pid);

// Every process that could be read.
std::vector<ProcessInfo> running_processes();

}  // namespace tarnwick::testing
