#pragma once

// Limits every Gemini call keeps. A streamed answer must make progress (text, a finish, a
// block) within the no-progress limit; an answer that is not streamed shows progress only
// once it is whole, so the same limit bounds it from the request's start: a peer trickling a
// blank now and then keeps the transport's idle limit from ever firing, but not this one.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.h"
#include "utils/result.h"

namespace tarnwick::services::gemini {

inline constexpr std::chrono::milliseconds kNoProgressLimit = std::chrono::minutes(5);

// The suites shorten the limit with this variable (whole seconds, 1 up to the limit; read
// once, on first use), as they shorten the breaker's cooldown.
inline constexpr std::string_view kNoProgressVariable = "TARNWICK_GEMINI_NO_PROGRESS_SECONDS";

// The limit that variable's value asks for; none for anything but 1 to 300 whole seconds.
inline std::optional<std::chrono::milliseconds> no_progress_from_environment(const char* value) {
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    const auto most = std::chrono::duration_cast<std::chrono::seconds>(kNoProgressLimit).count();
    std::int64_t secs = 0;
    for (const char* c = value; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || secs > most)
            return std::nullopt;
        secs = secs * 10 + (*c - '0');
    }
    if (secs < 1 || secs > most)
        return std::nullopt;
    return std::chrono::seconds(secs);
}

// kNoProgressLimit, or what the environment asks for.
inline std::chrono::milliseconds no_progress_limit() {
    static const std::chrono::milliseconds limit =
        no_progress_from_environment(std::getenv(kNoProgressVariable.data()))
            .value_or(kNoProgressLimit);
    return limit;
}

// "300 s", or "250 ms" for a limit that is not whole seconds.
inline std::string limit_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0)
        return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

// "timed out: the answer made no progress for 300 s": how a call that ran into the limit
// ends, streamed or not.
inline std::string no_progress_text(std::chrono::milliseconds limit) {
    return "timed out: the answer made no progress for " + limit_text(limit);
}

// Whether a transfer that failed ran into the no-progress limit of an answer that is not
// streamed: it timed out once the limit had passed since `began`. The transport's timer can
// end a millisecond or so before the limit by this clock, which is not a shorter limit.
inline bool ran_past_no_progress(const Error& transport, std::chrono::steady_clock::time_point began,
                                 std::chrono::milliseconds limit) {
    const auto slack = std::min(limit / 100, std::chrono::milliseconds(50));
    return transport.service.status == platform::kTimedOutStatus &&
           std::chrono::steady_clock::now() - began >= limit - slack;
}

}  // namespace tarnwick::services::gemini
