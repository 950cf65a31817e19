#pragma once

// Words put before a failure's text by a caller that passes it on.

#include <string_view>

#include "utils/result.h"

namespace tarnwick {

// The failure with `prefix` before its text, its kind, service detail and fault kept: a wrapper
// adds words, never changes what the failure is.
inline Error prefixed(std::string_view prefix, Error failure) {
    failure.message.insert(0, prefix);
    return failure;
}

}  // namespace tarnwick
