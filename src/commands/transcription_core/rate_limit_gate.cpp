#include "commands/transcription_core/rate_limit_gate.h"
#include "utils/ascii_text.h"

#include <algorithm>
#include <string>
#include <utility>

namespace tarnwick::commands::transcription_core {

namespace {

// How often a wait looks at the cancel check.
constexpr std::chrono::milliseconds kCancelPollSlice{100};

}  // namespace

void RateLimitGate::hold_for(std::chrono::milliseconds wait) {
    // The hold ends on the monotonic clock; the wall clock only names its end to the user.
    const auto until = sleeper_.steady_now() + wait;
    const auto resume_at = clock_.now() + wait;
    {
        std::lock_guard lock(mu_);
        if (resume_deadline_ && *resume_deadline_ >= until)
            return;
        resume_deadline_ = until;
        announced_ = true;
    }
    if (notice_)
        notice_(resume_at);
}

bool RateLimitGate::wait_turn(const platform::CancelCheck& cancelled) {
    std::optional<std::chrono::steady_clock::time_point> waited_until;
    for (;;) {
        std::chrono::milliseconds left{0};
        {
            std::lock_guard lock(mu_);
            if (!resume_deadline_ || (waited_until && *resume_deadline_ <= *waited_until))
                break;
            // The first wait runs from now; a later one only for what a longer hold, told
            // while this one slept, added: measured between the two ends, so a sleeper that
            // moves no clock still comes back.
            const auto from = waited_until ? *waited_until : sleeper_.steady_now();
            left = std::chrono::ceil<std::chrono::milliseconds>(*resume_deadline_ - from);
            waited_until = *resume_deadline_;
        }
        if (left.count() > 0 && !sleep_unless_cancelled(sleeper_, left, cancelled))
            return false;
    }
    bool resumed = false;
    {
        std::lock_guard lock(mu_);
        resumed = std::exchange(announced_, false);
    }
    if (resumed && notice_)
        notice_(std::nullopt);
    return true;
}

bool sleep_unless_cancelled(utils::Sleeper& sleeper, std::chrono::milliseconds delay,
                            const platform::CancelCheck& cancelled) {
    if (!cancelled) {
        sleeper.sleep_for(delay);
        return true;
    }
    return utils::sleep_in_slices(sleeper, delay, cancelled, kCancelPollSlice);
}

}  // namespace tarnwick::commands::transcription_core
