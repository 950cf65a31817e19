#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tarnwick {

// A failure with the text that describes it. The text is the system's own wording
// (or the library's, where a message says "the operating system's text").
struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}
    const std::string& text() const { return message; }
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace tarnwick
