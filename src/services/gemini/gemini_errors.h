#pragma once

// Reading the service's documented error answer: {"error": {"code", "message", "status",
// "details": [ErrorInfo, RetryInfo, QuotaFailure, ...]}} into the error value's ServiceDetail
// and kind. Only structured fields are kept; the free "message" is read for one thing the
// service gives no reason code for (an unsupported region) and never copied anywhere.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json_text.h"
#include "utils/result.h"

namespace tarnwick::services::gemini {

inline constexpr std::string_view kProvider = "gemini";
// The reason given to a refusal of the user's region (the service names none of its own).
inline constexpr std::string_view kRegionUnsupported = "GEMINI_REGION_UNSUPPORTED";
inline constexpr std::string_view kUnknownStatus = "UNKNOWN";
// The reasons of a model chain's refusal for models whose daily quota is used up, and for
// models the service no longer serves: the chain's own sentence names the models, and it is
// what the user is shown.
inline constexpr std::string_view kDailyQuotaUsedUp = "DAILY_QUOTA_USED_UP";
inline constexpr std::string_view kModelGone = "MODEL_GONE";

// Whether the request named a model (generate, stream, count tokens): there a 404 means the
// service no longer serves that model.
enum class Address : std::uint8_t { model, other };

// A duration as the service writes it ("38s", "1.5s", "0.250s"); nothing for any other text.
std::optional<std::chrono::milliseconds> parse_retry_delay(std::string_view text);

// The detail of an error answer's body; `http_status` is the answer's own. A body that is not
// the documented shape gives the status alone (status word "UNKNOWN").
ServiceDetail read_error_detail(int http_status, std::string_view body);
// The same, of an "error" object met inside a 200 answer or stream; its "code" is the status
// (500 when it names none).
ServiceDetail read_error_object(const utils::Json& error);

// The kind a detail calls for: a refused key (API_KEY_INVALID, API_KEY_EXPIRED, 401, 403),
// a gone model (404 on a model address), a rate limit (429), an unavailable service (408,
// 5xx), else other.
ErrorKind error_kind(const ServiceDetail& detail, Address address = Address::model);

// Whether the service refused the key itself (its ErrorInfo says so, or a 401): every model
// meets the same refusal. A 403 may be one model's or one feature's permission, so it is not.
bool is_refused_key(const Error& error);

// "provider_status=<word> http_status=<n>", with " reason=<code>" when the detail has one.
std::string detail_text(const ServiceDetail& detail);

// The error of a refused request: `text` as the caller words it (ending in detail_text), of
// the detail's kind, with the detail attached.
Error service_error(std::string text, ServiceDetail detail, Address address = Address::model);

// "Invalid API key (Gemini)": how a refused key reads wherever the user meets it.
inline constexpr std::string_view kInvalidKey = "Invalid API key (Gemini)";

}  // namespace tarnwick::services::gemini
