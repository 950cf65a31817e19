#include "services/gemini/gemini_request.h"

#include <algorithm>
#include <utility>
#include <variant>

namespace tarnwick::services::gemini {

namespace {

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
    t.total =
        answer == AnswerShape::whole ? earlier(limits.total, limits.no_progress) : limits.total;
    return t;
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
