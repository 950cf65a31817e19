#pragma once

// Marks of a start's phases on the monotonic clock, for the cold-start benchmark: when
// TARNWICK_START_TIMELINE names a file, each phase's first mark is appended to it as one line,
// "<phase> <microseconds on CLOCK_MONOTONIC>", which the benchmark holds against its own clock
// (the same one) from the moment it started the program. Unset, marking costs one check.

#include <cstdint>
#include <string_view>

#include "shell/start_timeline_script.h"

namespace tarnwick::shell {

inline constexpr const char* kStartTimelineVariable = TARNWICK_START_TIMELINE_VARIABLE;

// Whether the variable named a file when the process started.
bool start_timeline_enabled();

// The phase's first mark, now; later marks of the same phase are ignored.
void mark_start_phase(std::string_view phase);

// A mark the page reported: `epoch_ms` is its wall-clock time in milliseconds (the page's time
// origin plus the entry's start time), turned here into monotonic time.
void mark_start_phase_at_wall_time(std::string_view phase, double epoch_ms);

// One report from the page's observer script: "<phase> <epoch milliseconds>", the phase one
// word. False when it is not one.
bool mark_page_phase(std::string_view report);

}  // namespace tarnwick::shell
