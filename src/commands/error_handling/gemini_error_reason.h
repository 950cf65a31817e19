#pragma once

// Reduces a Gemini error reply to a reason code that is safe to show and log. The reply
// body itself never goes into an error text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::commands::error_handling {

inline constexpr std::string_view kGeminiRegionUnsupported = "GEMINI_REGION_UNSUPPORTED";

inline constexpr std::string_view kUnknownGoogleStatus = "UNKNOWN";
inline constexpr std::size_t kMaxGoogleStatusLength = 64;

// The service's status word of an error body ("error"."status", e.g. "RESOURCE_EXHAUSTED"),
// kept only when it is 1 to 64 of A-Z, 0-9 and "_"; "UNKNOWN" for anything else, so that no
// free text of a body travels on into errors, logs or the interface.
std::string google_error_status(std::string_view body);

// The body's ErrorInfo reason (e.g. "API_KEY_INVALID"), or "GEMINI_REGION_UNSUPPORTED" when
// its error.message says the user's location is not supported; none for any other body.
std::optional<std::string> gemini_safe_error_reason_from_body(std::string_view body);

// The message with " reason=" and the body's safe reason appended, or unchanged.
std::string append_gemini_safe_error_reason(std::string message, std::string_view body);

}  // namespace tarnwick::commands::error_handling
