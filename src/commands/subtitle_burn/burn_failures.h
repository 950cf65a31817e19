#pragma once

// The burn-in's own failures carry their code as a reason beside their words, so that their
// record is worded by what they are.

#include <expected>
#include <string>
#include <string_view>

#include "error_handling/user_facing.h"
#include "utils/result.h"

namespace tarnwick::commands::subtitle_burn {

// `text` as a failure coded `reason` (one of error_handling's burn-in reasons).
inline std::unexpected<Error> coded_burn_failure(std::string_view text, std::string_view reason) {
    Error error{std::string(text)};
    error.service.reason = std::string(reason);
    return std::unexpected(std::move(error));
}

// A "Subtitle burn-in failed: ..." of the burn-in's own checks.
inline std::unexpected<Error> burn_failed(std::string_view text) {
    return coded_burn_failure(text, error_handling::kBurnFailedReason);
}

}  // namespace tarnwick::commands::subtitle_burn
