#pragma once

// What the kernel's /proc/<pid>/stat line tells of a process: its name, state, parent and
// start time. The one reader of that file for the whole program (and its tests).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::platform {

struct ProcStat {
    std::string comm;               // field 2, without its parentheses
    char state = '?';               // field 3; 'Z' for a zombie nobody reaped yet
    std::int64_t ppid = 0;          // field 4
    std::uint64_t start_ticks = 0;  // field 22, clock ticks after boot
};

// The fields of one stat line; absent when the line is cut short or malformed. The name may
// itself hold blanks and parentheses: it ends at the last ')'.
std::optional<ProcStat> parse_proc_stat(std::string_view line);

// The stat line of process `pid`, read and parsed; absent when there is no such process (or
// it ended while being read).
std::optional<ProcStat> read_proc_stat(std::int64_t pid);

}  // namespace tarnwick::platform
