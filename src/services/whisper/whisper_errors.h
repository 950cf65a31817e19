#pragma once

// How OpenAI and Groq say that a request failed, read from the answer's own fields: the body
// `{"error": {"message", "type", "code"}}`, the `retry-after` header (seconds or an HTTP
// date) and the `x-ratelimit-*` headers. The message is never read: it stays out of errors,
// logs and rows, and nothing decides on it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.h"
#include "services/whisper/whisper_endpoints.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace tarnwick::services::whisper {

// The error code of an error body: error.code, error.type, error.status, code, status, the
// first present key deciding; "UNKNOWN" when that is not a string, or for a body that is not
// JSON or names none of them.
std::string error_code(std::string_view body);

// A retry-after value: whole seconds, or an HTTP date (then measured from `clock`). A date
// in the past gives zero; anything else unreadable gives none. At most a day.
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value,
                                                           const utils::Clock& clock);

// An x-ratelimit-reset-* value: a duration such as "7.66s", "2m59.56s", "1h2m" or "350ms";
// none when unreadable. At most a day.
std::optional<std::chrono::milliseconds> parse_reset_duration(std::string_view value);

// What an answer outside 200..299 says of itself:
// - provider, the HTTP status; `status` the body's error.type, `reason` its error code (as
//   error_code, empty when there is none);
// - retry_delay, for a 429 or 503: retry-after, else (429) the reset of the limit that ran out;
//   for Groq's request limit its own reset first; none for used-up credit, which no wait
//   brings back;
// - quota, for a 429: per_day when waiting does not clear it (OpenAI's "insufficient_quota",
//   the credit or billing limit; Groq's requests-per-day limit, whose remaining count its
//   headers give as 0), else per_minute.
ServiceDetail read_error_detail(Provider provider, int http_status, std::string_view body,
                                const platform::HttpHeaders& headers, const utils::Clock& clock);

// What the answer means for its callers: 401 a refused key, 429 a rate limit or quota, 408,
// 498 (Groq's capacity) and 5xx an unavailable service, anything else other.
ErrorKind error_kind(const ServiceDetail& detail);

// A transfer that failed before or while the answer came, as an error of the service: a
// cancel stays one; anything else is the service out of reach (its status word and reason
// kept, so a timed-out request reads platform::kTimedOutStatus and the reason tells whether
// the request went out whole).
Error transport_error(Provider provider, std::string text, const Error& transport);

// Whether the error is a request the service took and never answered within its time.
bool is_unanswered(const Error& error);

}  // namespace tarnwick::services::whisper
