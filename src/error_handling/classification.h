#pragma once

// Turns a failed provider call into a decision: retry with a delay, give up with a code, or
// retry conditionally with a fallback. Pure functions: no state, no log, no failure.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/result.h"

namespace tarnwick::error_handling {

enum class BackoffKind { Exponential, Linear, ServerHint };

struct RetryPolicy {
    std::uint64_t base_delay_ms = 0;
    std::uint64_t max_delay_ms = 0;  // cap of every computed delay
    double multiplier = 1.0;         // growth factor of the exponential backoff
    std::uint32_t max_retries = 0;
    BackoffKind backoff = BackoffKind::Exponential;

    bool operator==(const RetryPolicy&) const = default;
};

// The retry policies a retryable classification can carry.
namespace retry_policies {
inline constexpr RetryPolicy kTransport{1000, 10000, 2.0, 3, BackoffKind::Exponential};
inline constexpr RetryPolicy kRequestTimeout{1000, 5000, 2.0, 2, BackoffKind::Exponential};
inline constexpr RetryPolicy kRateLimited{5000, 60000, 1.5, 5, BackoffKind::ServerHint};
inline constexpr RetryPolicy kStatus498{10000, 60000, 1.2, 5, BackoffKind::Linear};
inline constexpr RetryPolicy kServerError{2000, 30000, 2.0, 3, BackoffKind::Exponential};
inline constexpr RetryPolicy kServiceUnavailable{10000, 60000, 1.2, 4, BackoffKind::Linear};
}  // namespace retry_policies

struct PermanentErrorInfo {
    std::string code;  // upper-case snake case
    std::string message;
    std::vector<std::string> user_actions;  // in display order

    bool operator==(const PermanentErrorInfo&) const = default;
};

// Keep what the failed attempt had (the unrefined subtitles, the chunk as it was).
struct UseOriginal {
    bool operator==(const UseOriginal&) const = default;
};
using FallbackAction = std::variant<UseOriginal>;

struct ConditionalErrorInfo {
    std::string reason;
    FallbackAction fallback;
    std::uint32_t max_retries = 0;
    bool should_retry = false;

    bool operator==(const ConditionalErrorInfo&) const = default;
};

// Exactly one of: retryable (a policy), permanent, conditional.
struct ErrorClassification {
    enum class Kind { Retryable, Permanent, Conditional };
    std::variant<RetryPolicy, PermanentErrorInfo, ConditionalErrorInfo> value;

    Kind kind() const { return static_cast<Kind>(value.index()); }
    const RetryPolicy* retryable() const { return std::get_if<RetryPolicy>(&value); }
    const PermanentErrorInfo* permanent() const { return std::get_if<PermanentErrorInfo>(&value); }
    const ConditionalErrorInfo* conditional() const {
        return std::get_if<ConditionalErrorInfo>(&value);
    }

    bool operator==(const ErrorClassification&) const = default;
};

// At most 100 bytes of the text (cut on a character boundary), "..." marking a cut.
std::string truncate_error_message(std::string_view error_text);

// The decision for a failure by what it is, never by its text: a key that cannot be had (its
// reason: none stored, or one that does not decrypt), the service's HTTP status (with the kind
// telling a refused key, the quota scope a quota that waiting does not clear, and the service
// whether a 422 is Groq's passing anomaly), else the kind (a service out of reach is retried as
// a transport failure; a bad answer or a local failure is not).
ErrorClassification classify_service_error(const Error& error);

// The kind of a service's answer outside 200..299: 401/403 a refused key, 429 a rate limit,
// 408 and 5xx an unavailable service, anything else other.
ErrorKind error_kind_for_status(int status);

// The kind of a transfer that failed before or while the answer came: a cancel stays one,
// anything else means the service could not be reached.
ErrorKind transport_error_kind(const Error& transport);

// A Gemini request whose transfer failed, passed on as `text`: of that kind, with the
// transfer's detail (a deadline, which half failed), naming Gemini.
Error gemini_transport_failure(std::string text, const Error& transport);

// Whether a failure of this kind is worth another attempt later (an unavailable service, a
// rate limit).
bool is_retryable_kind(ErrorKind kind);

}  // namespace tarnwick::error_handling
