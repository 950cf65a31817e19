#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tarnwick::utils {

// Wall clock, injectable so tests can fix the time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;
};

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override {
        return std::chrono::system_clock::now();
    }
};

// The process's real clock.
const Clock& system_clock();

// Waits, injectable so tests of retries cost no time.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
    // The monotonic time waits are measured on: a wall clock set back or forward never moves
    // it. A test's sleeper may give its own, moved by what it slept.
    virtual std::chrono::steady_clock::time_point steady_now() const {
        return std::chrono::steady_clock::now();
    }
};

class RealSleeper final : public Sleeper {
public:
    void sleep_for(std::chrono::milliseconds duration) override;
};

Sleeper& real_sleeper();

// Sleeps `delay` through `sleeper` in slices of at most `slice`, looking at `cancelled` (when
// given) before each; false once cancelled. Each slice counts what actually passed on the
// sleeper's monotonic clock (at least the slice asked), so a busy machine does not stretch
// the whole wait and a sleeper that moves no clock still ends.
bool sleep_in_slices(Sleeper& sleeper, std::chrono::milliseconds delay,
                     const std::function<bool()>& cancelled, std::chrono::milliseconds slice);

// Unix seconds of a time point (floor).
std::int64_t unix_seconds(std::chrono::system_clock::time_point t);
std::int64_t unix_now();

// Local time in RFC 3339 form with whole seconds and a numeric offset,
// e.g. 2025-03-14T09:05:07+08:00 (a zero offset is "+00:00", never "Z").
std::string rfc3339_local(std::chrono::system_clock::time_point t);
// Local date as YYYY-MM-DD.
std::string local_date(std::chrono::system_clock::time_point t);
// Local time of day as HH:MM:SS.
std::string local_time_of_day(std::chrono::system_clock::time_point t);

}  // namespace tarnwick::utils
