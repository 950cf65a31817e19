#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::utils {

// A text in double quotes the way diagnostics show it: quotes, backslashes and control
// characters escaped ("\n", "\t", "\0", "\u{1b}"), valid UTF-8 kept as it is, and each
// byte of an invalid sequence written as "\xNN".
std::string debug_quoted(std::string_view text);

// The debug form log lines give an optional: "Some(" + show(value) + ")", or "None".
template <typename T, typename Show>
std::string debug_optional(const std::optional<T>& value, Show&& show) {
    if (!value)
        return "None";
    return "Some(" + std::string(std::forward<Show>(show)(*value)) + ")";
}

}  // namespace tarnwick::utils
