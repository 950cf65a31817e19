#pragma once

#include <string>
#include <string_view>

namespace tarnwick::utils {

// A text in double quotes the way diagnostics show it: quotes, backslashes and control
// characters escaped ("\n", "\t", "\0", "\u{1b}"), valid UTF-8 kept as it is, and each
// byte of an invalid sequence written as "\xNN".
std::string debug_quoted(std::string_view text);

}  // namespace tarnwick::utils
