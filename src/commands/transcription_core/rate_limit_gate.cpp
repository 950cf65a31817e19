#include "commands/transcription_core/rate_limit_gate.h"
#include "utils/ascii_text.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <string>
#include <utility>

namespace tarnwick::commands::transcription_core {

namespace {

// How often a wait looks at the cancel check.
constexpr std::chrono::milliseconds kCancelPollSlice{100};

// "Sun, 06 Nov 1994 08:49:37 GMT", the form HTTP dates are sent in.
std::optional<std::chrono::system_clock::time_point> http_date(std::string_view text) {
    const std::string copy(text);
    std::tm parts{};
    const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    if (end == nullptr || *end != '\0')
        return std::nullopt;
    const std::time_t seconds = timegm(&parts);
    if (seconds == static_cast<std::time_t>(-1))
        return std::nullopt;
    return std::chrono::system_clock::from_time_t(seconds);
}

}  // namespace

std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value,
                                                           const utils::Clock& clock) {
    value = utils::trim_ascii_blanks(value);
    if (value.empty())
        return std::nullopt;
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec == std::errc() && end == value.data() + value.size()) {
        // Anything beyond a day is capped later anyway; this keeps the product in range.
        return std::chrono::seconds(std::min<std::uint64_t>(seconds, 86'400));
    }
    if (ec == std::errc::result_out_of_range)
        return std::chrono::seconds(86'400);
    const auto when = http_date(value);
    if (!when)
        return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*when - clock.now());
    return std::clamp(left, std::chrono::milliseconds(0),
                      std::chrono::milliseconds(std::chrono::hours(24)));
}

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
    std::chrono::milliseconds left{0};
    {
        std::lock_guard lock(mu_);
        if (resume_deadline_) {
            left = std::chrono::duration_cast<std::chrono::milliseconds>(*resume_deadline_ -
                                                                         sleeper_.steady_now());
        }
    }
    if (left.count() > 0 && !sleep_unless_cancelled(sleeper_, left, cancelled))
        return false;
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
