/*
 * Appends the first mark of each start phase to a file named by the environment. Marks made now
 * and marks reported by the page meet in write_mark, which takes monotonic microseconds, so
 * wall-clock times are converted first. The file name and the set of phases already seen live in
 * one process-wide object.
 */
#include "shell/start_timeline.h"

#include <time.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace tarnwick::shell {

namespace {

std::int64_t now_us(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1'000;
}

struct Timeline {
    std::mutex mu;
    std::string file;
    std::set<std::string, std::less<>> marked;
};

// The object is never freed, so a mark made late in the exit of the process still finds it.
Timeline& timeline() {
    // Read once: the phases of one start go to one file.
    static auto* t = [] {
        auto* made = new Timeline();
        if (const char* file = std::getenv(kStartTimelineVariable); file != nullptr)
            made->file = file;
        return made;
    }();
    return *t;
}

void write_mark(std::string_view phase, std::int64_t monotonic_us) {
    Timeline& t = timeline();
    if (t.file.empty())
        return;
    // The lock covers both the set and the append, so two threads can't write the same phase twice
    // or mix their lines.
    std::lock_guard lock(t.mu);
    if (!t.marked.emplace(phase).second)
        return;
    if (std::FILE* out = std::fopen(t.file.c_str(), "a")) {
        std::fprintf(out, "%.*s %lld\n", static_cast<int>(phase.size()), phase.data(),
                     static_cast<long long>(monotonic_us));
        std::fclose(out);
    }
}

}  // namespace

bool start_timeline_enabled() {
    return !timeline().file.empty();
}

void mark_start_phase(std::string_view phase) {
    if (start_timeline_enabled())
        write_mark(phase, now_us(CLOCK_MONOTONIC));
}

void mark_start_phase_at_wall_time(std::string_view phase, double epoch_ms) {
    if (!start_timeline_enabled())
        return;
    const std::int64_t monotonic = now_us(CLOCK_MONOTONIC);
    // The age of the mark carries over between the clocks: a mark at 5,000 ms, handled at 5,200
    // ms, is 200,000 µs old, so a monotonic reading of 900,000 becomes 700,000.
    const std::int64_t ago_us = now_us(CLOCK_REALTIME) - static_cast<std::int64_t>(epoch_ms * 1000);
    write_mark(phase, monotonic - ago_us);
}

bool mark_page_phase(std::string_view report) {
    // Splitting at the last blank leaves any earlier blank in the name, where the check below
    // refuses it.
    const auto space = report.rfind(' ');
    if (space == std::string_view::npos || space == 0)
        return false;
    const std::string_view name = report.substr(0, space);
    const std::string_view when = report.substr(space + 1);
    // One phase is one word on one line of the file.
    if (name.find_first_of(" \t\r\n") != std::string_view::npos)
        return false;
    double epoch_ms = 0;
    const auto [end, ec] = std::from_chars(when.data(), when.data() + when.size(), epoch_ms);
    if (ec != std::errc() || end != when.data() + when.size())
        return false;
    mark_start_phase_at_wall_time("page:" + std::string(name), epoch_ms);
    return true;
}

}  // namespace tarnwick::shell
