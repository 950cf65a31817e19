#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace tarnwick {

// What kind of failure an error is, for the callers that decide on it (fall back, retry, count
// it against a service). Decisions read the kind, never the text: the text is for the user.
enum class ErrorKind {
    other,
    cancelled,     // the user's cancel, or a transfer aborted on purpose
    invalid_key,   // the service refused the key
    rate_limited,  // quota or rate limit
    unavailable,   // the service is down, overloaded, or in its cooldown
    bad_answer,    // the service answered, but not with what was asked for
    model_unavailable,  // the service no longer serves the model asked for (404): try another
};

// Which quota a rate limit names, when the service says: a per-minute quota clears by itself
// (wait and ask again), a per-day one does not clear until the next day (ask another model).
enum class QuotaScope { none, per_minute, per_day };

// What a service's error answer said about itself, read from its structured fields (never its
// free message text, which stays out of errors, logs and rows).
struct ServiceDetail {
    std::string provider;      // "gemini", "openai", "groq"; empty when no service answered
    int http_status = 0;       // 0 when no HTTP answer came
    std::string status;        // the service's status word, e.g. "RESOURCE_EXHAUSTED"
    std::string reason;        // the ErrorInfo reason or error code, e.g. "API_KEY_INVALID"
    std::optional<std::chrono::milliseconds> retry_delay;  // the wait the service asked for
    QuotaScope quota = QuotaScope::none;

    bool operator==(const ServiceDetail&) const = default;
};

// What was wrong with an answer that read (kind bad_answer), for the callers that act on it:
// an answer that holds nothing may be asked for again; one whose content does not hold to
// what was asked (its cues do not say what their words say) is asked again at most once,
// changed, and otherwise kept for what of it holds.
enum class AnswerFault : std::uint8_t { none, empty, unfaithful };

// A failure with the text that describes it. The text is the system's own wording
// (or the library's, where a message says "the operating system's text").
struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::other;
    ServiceDetail service;
    AnswerFault fault = AnswerFault::none;

    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}
    Error(std::string text, ErrorKind error_kind) : message(std::move(text)), kind(error_kind) {}
    Error(std::string text, ErrorKind error_kind, ServiceDetail detail)
        : message(std::move(text)), kind(error_kind), service(std::move(detail)) {}
    const std::string& text() const { return message; }
    bool is(ErrorKind k) const { return kind == k; }
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected<Error>(Error(std::move(text)));
}

inline std::unexpected<Error> fail(std::string text, ErrorKind kind) {
    return std::unexpected<Error>(Error(std::move(text), kind));
}

}  // namespace tarnwick
