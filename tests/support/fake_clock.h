#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "utils/clock.h"

namespace tarnwick::testing {

// A clock that stands still until moved.
class FakeClock final : public utils::Clock {
public:
    explicit FakeClock(std::chrono::system_clock::time_point start = {}) : now_(start) {}
    static FakeClock at_unix(std::int64_t secs) {
        return FakeClock(std::chrono::system_clock::time_point(std::chrono::seconds(secs)));
    }
    std::chrono::system_clock::time_point now() const override {
        std::lock_guard lock(mu_);
        return now_;
    }
    void set(std::chrono::system_clock::time_point t) {
        std::lock_guard lock(mu_);
        now_ = t;
    }
    void advance(std::chrono::system_clock::duration d) {
        std::lock_guard lock(mu_);
        now_ += d;
    }

private:
    mutable std::mutex mu_;
    std::chrono::system_clock::time_point now_;
};

// A sleeper that returns at once and remembers what it was asked to wait; when given a
// clock it moves that clock forward by each wait.
class FakeSleeper final : public utils::Sleeper {
public:
    explicit FakeSleeper(FakeClock* clock = nullptr) : clock_(clock) {}
    void sleep_for(std::chrono::milliseconds d) override {
        std::lock_guard lock(mu_);
        waits_.push_back(d);
        slept_ += d;
        if (clock_ != nullptr) clock_->advance(d);
    }
    // Moves by what was slept, never by the wall clock.
    std::chrono::steady_clock::time_point steady_now() const override {
        std::lock_guard lock(mu_);
        return std::chrono::steady_clock::time_point() + slept_;
    }
    std::vector<std::chrono::milliseconds> waits() const {
        std::lock_guard lock(mu_);
        return waits_;
    }

private:
    mutable std::mutex mu_;
    FakeClock* clock_;
    std::vector<std::chrono::milliseconds> waits_;
    std::chrono::milliseconds slept_{0};
};

// Sets TZ for the fixture's life (and calls tzset), restoring it afterwards.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool had_ = false;
    std::string saved_;
};

}  // namespace tarnwick::testing
