#pragma once

// What a Whisper-style service says when it wants to be left alone for a while (a 429 or 503
// with Retry-After), and the gate through which the chunk requests of one run honour it: while
// one chunk sits out the service's wait, the others start no new request to it either.

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "utils/clock.h"
#include "utils/http_client.h"

namespace tarnwick::commands::transcription_core {

// Longest single wait a Retry-After gets, and the most one chunk waits on them in all; past
// that a rate limit is retried like any other retryable failure.
inline constexpr std::chrono::seconds kMaxRetryAfterWait{120};
inline constexpr std::chrono::minutes kMaxRetryAfterPerChunk{15};

// A Retry-After value: whole seconds, or an HTTP date (then measured from `clock`). A date
// in the past gives zero; anything else unreadable gives none.
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value,
                                                           const utils::Clock& clock);

class RateLimitGate {
  public:
    RateLimitGate(utils::Sleeper& sleeper, const utils::Clock& clock)
        : sleeper_(sleeper), clock_(clock) {}

    // Nobody asks the service again before `wait` from now (an earlier hold that ends later
    // stays).
    void hold_for(std::chrono::milliseconds wait);

    // Waits out the hold, if any, looking at the cancel check between short slices; false
    // once cancelled (without a hold it returns true at once, cancelled or not). The wait is
    // measured once and then slept, so a test's sleeper that moves no clock still returns.
    bool wait_turn(const utils::CancelCheck& cancelled);

  private:
    utils::Sleeper& sleeper_;
    const utils::Clock& clock_;
    std::mutex mu_;
    std::optional<std::chrono::system_clock::time_point> resume_at_;
};

// Sleeps `delay` through the sleeper, in short slices when a cancel check is given; false once
// cancelled.
bool sleep_unless_cancelled(utils::Sleeper& sleeper, std::chrono::milliseconds delay,
                            const utils::CancelCheck& cancelled);

}  // namespace tarnwick::commands::transcription_core
