/*
 * Reads error bodies through read_error_detail and hands out only its status or reason field,
 * never the body text itself.
 */
#include "commands/error_handling/gemini_error_reason.h"

#include "services/gemini/gemini_errors.h"

namespace tarnwick::commands::error_handling {

std::string google_error_status(std::string_view body) {
    return services::gemini::read_error_detail(0, body).status;
}

std::optional<std::string> gemini_safe_error_reason_from_body(std::string_view body) {
    std::string reason = services::gemini::read_error_detail(0, body).reason;
    // An empty reason becomes nullopt, so append_gemini_safe_error_reason returns its message
    // without a dangling " reason=".
    if (reason.empty())
        return std::nullopt;
    return reason;
}

std::string append_gemini_safe_error_reason(std::string message, std::string_view body) {
    if (const std::optional<std::string> reason = gemini_safe_error_reason_from_body(body)) {
        message += " reason=";
        message += *reason;
    }
    return message;
}

}  // namespace tarnwick::commands::error_handling
