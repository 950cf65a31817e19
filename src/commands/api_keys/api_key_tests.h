#pragma once

// What the API-key settings show and check: whether a usable key is stored (with its masked
// form and the time of its last successful test), and a test of a key against the provider's
// model list. Failures that prevent an answer reject with their bare text; a provider's
// verdict always comes back in the envelope (success false with both data and error set for
// a status outside 200-299).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api_response/api_response.h"
#include "utils/clock.h"
#include "utils/json_text.h"
#include "utils/result.h"

namespace tarnwick::commands::api_keys {

struct ApiKeyStatus {
    bool configured = false;
    std::optional<std::int64_t> last_checked{};
    std::optional<std::string> key_prefix{};
    std::optional<std::string> key_suffix{};
    // Why a stored key is not usable when the user should know (kStoredKeyUnreadable).
    std::optional<std::string> problem{};

    // {"configured","last_checked","key_prefix","key_suffix","problem"}, absent values as null.
    utils::OrderedJson to_json() const;
};

// The verdicts of a test the service answered without refusing the key: its quota used up
// (a day's, or the account's credit), a rate limit, the service unavailable (408, 5xx), the
// user's region refused.
inline constexpr std::string_view kQuotaExceededVerdict = "QUOTA_EXCEEDED";
inline constexpr std::string_view kRateLimitedVerdict = "RATE_LIMITED";
inline constexpr std::string_view kServiceUnavailableVerdict = "SERVICE_UNAVAILABLE";
inline constexpr std::string_view kRegionUnsupportedVerdict = "REGION_UNSUPPORTED";

struct TestResult {
    bool ok = false;
    // When not ok: one of the verdicts above, else "HTTP_<status>".
    std::optional<std::string> message{};

    utils::OrderedJson to_json() const;
};

// Sent with every key test.
inline constexpr std::string_view kKeyTestUserAgent =
    "Mozilla/5.0 Tarnwick/1.0 (+https://tarnwick.invalid)";

Result<api_response::ApiResponse> get_api_key_status(const std::string& provider);

// A key that is absent, empty or holds "*" (the masked form the settings show) means "test
// the stored key"; any other is tested as clean_typed_api_key leaves it.
Result<api_response::ApiResponse> test_openai_api_key(
    const std::optional<std::string>& key, const utils::Clock& clock = utils::system_clock());
Result<api_response::ApiResponse> test_gemini_api_key(
    const std::optional<std::string>& key, const utils::Clock& clock = utils::system_clock());
Result<api_response::ApiResponse> test_groq_api_key(
    const std::optional<std::string>& key, const utils::Clock& clock = utils::system_clock());

// Records now as the provider's last-checked time, but only while `tested_key` is still the
// stored key; the read, compare and write hold the write lock (BEGIN IMMEDIATE) throughout.
// A skip is a success.
Result<void> update_last_checked_if_current(std::string_view provider, std::string_view tested_key,
                                            const utils::Clock& clock = utils::system_clock());

// A stored last-checked text as a signed 64-bit number: optional sign, digits, nothing else.
std::optional<std::int64_t> parse_last_checked(std::string_view text);

// The standard reason phrase of a status, or "<unknown status code>".
std::string_view http_reason_phrase(int status);

}  // namespace tarnwick::commands::api_keys
