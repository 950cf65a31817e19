/*
 * Assembles the HTTP request for a Gemini call, with the timeouts and the cancel check that go
 * with it. build_request refuses a bad key first, then moves the caller's fields into the
 * transport's request. When two time limits are merged, zero or less counts as unset.
 */
#include "services/gemini/gemini_request.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <variant>

namespace tarnwick::services::gemini {

namespace {

// A plain minimum would let an unset limit win: earlier(0, 30s) is 30s, earlier(10s, 30s) is 10s,
// and two unset limits stay unset.
std::chrono::milliseconds earlier(std::chrono::milliseconds a, std::chrono::milliseconds b) {
    if (a.count() <= 0)
        return b;
    if (b.count() <= 0)
        return a;
    return std::min(a, b);
}

}  // namespace

platform::HttpTimeouts request_timeouts(AnswerShape answer, const RequestLimits& limits) {
    platform::HttpTimeouts t;
    t.connect = limits.connect;
    t.idle = limits.no_progress;
    // With no total and a no-progress limit of 60s, a whole answer gets a total of 60s, while the
    // other shapes keep 0.
    t.total =
        answer == AnswerShape::whole ? earlier(limits.total, limits.no_progress) : limits.total;
    return t;
}

platform::CancelCheck cleanup_cancel(platform::CancelCheck cancelled,
                                     std::chrono::milliseconds grace) {
    // Without a check there is no cancel to see, so the result stays empty too.
    if (!cancelled)
        return {};
    using Clock = std::chrono::steady_clock;
    // When the cancel was first seen; shared by the copies the transport makes of the check.
    auto seen = std::make_shared<std::atomic<Clock::rep>>(0);
    return [cancelled = std::move(cancelled), grace, seen] {
        if (!cancelled())
            return false;
        const Clock::rep now = Clock::now().time_since_epoch().count();
        Clock::rep first = 0;
        // Zero stands for "not seen yet". The first poll to see the cancel stores its time; for
        // later ones the exchange fails and loads that time into first, so all copies count from
        // one moment. With a grace of 1500 ms, a poll 1000 ms later still returns false.
        if (seen->compare_exchange_strong(first, now))
            first = now;
        return Clock::duration(now - first) >= grace;
    };
}

RequestLimits limits_from(const platform::HttpTimeouts& timeouts,
                          std::chrono::milliseconds no_progress, platform::CancelCheck cancelled) {
    return RequestLimits{.connect = timeouts.connect,
                         .no_progress = earlier(no_progress, timeouts.idle),
                         .total = timeouts.total,
                         .cancelled = std::move(cancelled)};
}

Result<platform::HttpRequest> build_request(GeminiRequest request) {
    if (platform::has_control_characters(request.api_key))
        return fail(std::string(kKeyWithControlCharacters));
    platform::HttpRequest out;
    out.timeouts = request_timeouts(request.answer, request.limits);
    out.method = std::move(request.method);
    out.url = std::move(request.url);
    // A multipart body gets no header here, since its type has to name a boundary that
    // content_type does not hold.
    const bool has_body = !std::holds_alternative<std::monostate>(request.body) &&
                          !std::holds_alternative<platform::HttpMultipart>(request.body);
    if (has_body && !request.content_type.empty())
        out.headers.push_back({"Content-Type", std::move(request.content_type)});
    if (!request.api_key.empty())
        out.headers.push_back({std::string(kKeyHeader), std::string(request.api_key)});
    for (platform::HttpHeader& h : request.headers)
        out.headers.push_back(std::move(h));
    out.body = std::move(request.body);
    out.cancelled = std::move(request.limits.cancelled);
    // A keyed request never follows a redirect: the key would travel to the new host.
    out.follow_redirects = false;
    return out;
}

}  // namespace tarnwick::services::gemini
