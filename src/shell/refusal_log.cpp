/*
 * Counts refusals under a mutex and folds those that come too soon into the next logged line.
 */
#include "shell/refusal_log.h"

#include <utility>

#include "logger/log.h"

namespace tarnwick::shell {

RefusalLog::RefusalLog(std::string message, std::chrono::steady_clock::duration interval,
                       Clock clock)
    : message_(std::move(message)), interval_(interval), clock_(std::move(clock)) {}

void RefusalLog::refused() {
    std::int64_t count = 0;
    {
        std::lock_guard lock(mu_);
        ++unlogged_;
        const auto now = clock_();
        if (logged_ && now - last_line_ < interval_)
            return;
        logged_ = true;
        last_line_ = now;
        // With a one-minute interval, refusals at 0, 10, 20 and 70 seconds give two lines,
        // counting 1 and 3.
        count = static_cast<std::int64_t>(std::exchange(unlogged_, 0));
    }
    logger::warn(logger::targets::kApp, message_, {{"count", count}});
}

}  // namespace tarnwick::shell
