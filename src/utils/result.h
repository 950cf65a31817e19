#pragma once

#include <expected>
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
};

// A failure with the text that describes it. The text is the system's own wording
// (or the library's, where a message says "the operating system's text").
struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::other;

    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}
    Error(std::string text, ErrorKind error_kind) : message(std::move(text)), kind(error_kind) {}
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
