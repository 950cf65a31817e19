/*
 * Supplies the process's clock and sleeper, waits that can be cancelled, and local time texts. The
 * texts all go through local_tm, which rounds down to whole seconds before the zone is applied.
 */
#include "utils/clock.h"

#include <algorithm>

#include <fmt/format.h>

#include <ctime>
#include <thread>

namespace tarnwick::utils {

namespace {
std::tm local_tm(std::chrono::system_clock::time_point t) {
    const std::time_t secs = static_cast<std::time_t>(unix_seconds(t));
    std::tm tm{};
    localtime_r(&secs, &tm);
    return tm;
}
}  // namespace

const Clock& system_clock() {
    // Created on the first call, which is thread-safe, and kept until the process ends.
    static const SystemClock clock;
    return clock;
}

void RealSleeper::sleep_for(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

Sleeper& real_sleeper() {
    static RealSleeper sleeper;
    return sleeper;
}

bool sleep_in_slices(Sleeper& sleeper, std::chrono::milliseconds delay,
                     const std::function<bool()>& cancelled, std::chrono::milliseconds slice) {
    using std::chrono::milliseconds;
    // An empty function means the wait cannot be cancelled; calling it would throw.
    const auto is_cancelled = [&] { return cancelled && cancelled(); };
    milliseconds left = delay;
    while (left > milliseconds::zero()) {
        if (is_cancelled())
            return false;
        const milliseconds step = std::min(left, slice);
        const auto before = sleeper.steady_now();
        sleeper.sleep_for(step);
        const auto passed = std::chrono::duration_cast<milliseconds>(sleeper.steady_now() - before);
        // With 1000 ms left, a 100 ms slice that really took 250 ms leaves 750. If the sleeper's
        // clock stands still, 100 are taken off, so the loop ends as long as the slice is
        // positive.
        left -= std::max(step, passed);
    }
    // Catches a cancellation during the last slice, and is the only look when the delay is zero or
    // less.
    return !is_cancelled();
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t unix_now() { return unix_seconds(system_clock().now()); }

std::string rfc3339_local(std::chrono::system_clock::time_point t) {
    const std::tm tm = local_tm(t);
    const long offset = tm.tm_gmtoff;
    // The sign is written apart, so -12600 s gives "-03:30" with no minus inside the numbers.
    const long abs_off = offset < 0 ? -offset : offset;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       offset < 0 ? '-' : '+', abs_off / 3600, (abs_off % 3600) / 60);
}

std::string local_date(std::chrono::system_clock::time_point t) {
    const std::tm tm = local_tm(t);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string local_time_of_day(std::chrono::system_clock::time_point t) {
    const std::tm tm = local_tm(t);
    return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace tarnwick::utils
