#pragma once

// What a Whisper-style service says when it wants to be left alone for a while (a 429 or 503
// with Retry-After), and the gate through which the chunk requests of one run honour it: while
// one chunk sits out the service's wait, the others start no new request to it either.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "services/whisper/whisper_errors.h"
#include "platform/http_client.h"
#include "utils/clock.h"

namespace tarnwick::commands::transcription_core {

// The most one chunk waits on Retry-After values in all, its budget; a single value is
// honoured whole while it fits. A wait beyond what is left ends the chunk: asking before the
// service's time only spends a try.
inline constexpr std::chrono::minutes kMaxRetryAfterPerChunk{15};

// A Retry-After value: whole seconds, or an HTTP date (then measured from `clock`). A date
// in the past gives zero; anything else unreadable gives none.
using services::whisper::parse_retry_after;

class RateLimitGate {
  public:
    // Told when a hold starts or grows (with when it ends) and when the first waiter resumes
    // after it (nothing). Called from the chunk threads, outside the gate's lock.
    using Notice =
        std::function<void(std::optional<std::chrono::system_clock::time_point> resume_at)>;

    RateLimitGate(utils::Sleeper& sleeper, const utils::Clock& clock, Notice notice = {})
        : sleeper_(sleeper), clock_(clock), notice_(std::move(notice)) {}

    // Nobody asks the service again before `wait` from now (an earlier hold that ends later
    // stays).
    void hold_for(std::chrono::milliseconds wait);

    // Waits out the hold, if any, looking at the cancel check between short slices; false
    // once cancelled (without a hold it returns true at once, cancelled or not). After each
    // sleep the hold is read again: one moved later meanwhile is waited out to its new end.
    bool wait_turn(const platform::CancelCheck& cancelled);

  private:
    utils::Sleeper& sleeper_;
    const utils::Clock& clock_;
    Notice notice_;
    std::mutex mu_;
    // On the sleeper's monotonic clock, so a wall clock moved back does not stretch the hold.
    std::optional<std::chrono::steady_clock::time_point> resume_deadline_;
    bool announced_ = false;  // a hold was told and its end not yet
};

// Sleeps `delay` through the sleeper, in short slices when a cancel check is given; false once
// cancelled.
bool sleep_unless_cancelled(utils::Sleeper& sleeper, std::chrono::milliseconds delay,
                            const platform::CancelCheck& cancelled);

}  // namespace tarnwick::commands::transcription_core
