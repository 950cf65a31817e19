#pragma once

// Reduces a Gemini error reply to a reason code that is safe to show and log. The reply
// body itself never goes into an error text.

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::commands::error_handling {

inline constexpr std::string_view kGeminiRegionUnsupported = "GEMINI_REGION_UNSUPPORTED";

// "GEMINI_REGION_UNSUPPORTED" when the body's error.message says the user's location is
// not supported; none for any other body, JSON or not.
std::optional<std::string> gemini_safe_error_reason_from_body(std::string_view body);

// The message with " reason=" and the body's safe reason appended, or unchanged.
std::string append_gemini_safe_error_reason(std::string message, std::string_view body);

}  // namespace tarnwick::commands::error_handling
