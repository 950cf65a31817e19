/*
 * Turns a failure into a retry policy, a permanent error with suggested actions, or a conditional
 * outcome such as using the original subtitles. Plain texts enter through classify_error, which
 * works out the provider and looks for an HTTP status, judging by wording only when there is none.
 * Structured errors enter through classify_service_error, which reads the same facts from fields.
 * Both routes share classify_by_status, so equal status, provider and flags give equal verdicts.
 * The last functions assign error kinds to statuses and transport failures.
 */
#include "commands/error_handling/classification.h"

#include <pcre2.h>

#include <array>
#include <memory>

#include "commands/api_keys/api_key_store.h"
#include "commands/error_handling/text_match.h"
#include "platform/service_origins.h"
#include "services/gemini/gemini_errors.h"
#include "utils/utf8.h"

namespace tarnwick::commands::error_handling {

namespace {

// PCRE2 objects must go back through the library's own free functions; the default delete of
// unique_ptr would be wrong for them.
struct CodeDeleter {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeDeleter>;
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// A pattern that does not compile gives a null pointer, which leftmost_capture treats as no match.
// PCRE2_MATCH_INVALID_UTF lets a search go on in text with broken UTF-8 instead of failing, and
// PCRE2_UCP is what widens \d beyond ASCII.
CodePtr compile(std::string_view pattern) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error_code,
                                     &error_offset, nullptr);
    return CodePtr(code);
}

// The status patterns, tried in this order; each captures three digits.
const std::array<CodePtr, 5>& status_patterns() {
    // The services' error texts carry the status as "http_status=NNN" after a status line such as
    // "(422 Unprocessable Entity)", which none of the looser patterns read; it goes first.
    static const std::array<CodePtr, 5> patterns{
        compile(R"(http_status=(\d{3}))"), compile(R"(status[:\s]+(\d{3}))"),
        compile(R"(http[:\s]+(\d{3}))"),   compile(R"(\((\d{3})\))"),
        compile(R"(error[:\s]+(\d{3}))"),
    };
    // Compiled once, on the first call, and only read afterwards.
    return patterns;
}

// Three ASCII digits as a number; \d also matches other scripts' digits, which do not
// read as a status.
std::optional<std::uint16_t> three_digits(std::string_view s) {
    if (s.size() != 3)
        return std::nullopt;
    // "429" builds up as 4, 42, 429. Leading zeros are accepted, so "099" gives 99, which the
    // caller's range check then rejects.
    std::uint16_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = static_cast<std::uint16_t>(n * 10 + (c - '0'));
    }
    return n;
}

// The captured digits of the pattern's leftmost match.
std::optional<std::uint16_t> leftmost_capture(const pcre2_code* code, std::string_view text) {
    if (code == nullptr)
        return std::nullopt;
    // Each call has its own match data, so threads can share the compiled patterns.
    MatchDataPtr md(pcre2_match_data_create_from_pattern(code, nullptr));
    if (!md)
        return std::nullopt;
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                               md.get(), nullptr);
    // A match returns one more than the highest group that was set, so 2 means the digits were
    // captured. No match and errors are negative.
    if (rc < 2)
        return std::nullopt;
    // Offsets come in pairs: entries 0 and 1 bound the whole match, 2 and 3 the first group.
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    if (ov[2] == PCRE2_UNSET || ov[3] < ov[2])
        return std::nullopt;
    return three_digits(text.substr(ov[2], ov[3] - ov[2]));
}

PermanentErrorInfo permanent(std::string code, std::string message,
                             std::vector<std::string> actions) {
    return PermanentErrorInfo{std::move(code), std::move(message), std::move(actions)};
}

ErrorClassification retryable(const RetryPolicy& policy) {
    return ErrorClassification{policy};
}

// Shared by status 401, a 400 that refuses the key, and the invalid_key kind, so all three look
// the same to the user.
ErrorClassification invalid_key() {
    return {permanent("UNAUTHORIZED", "Invalid API key", {"Check API key settings"})};
}

ErrorClassification key_not_configured() {
    return {permanent("API_KEY_NOT_CONFIGURED", "API key not configured",
                      {"Set up API key in Settings"})};
}

ErrorClassification key_unreadable() {
    return {permanent("API_KEY_UNREADABLE", "The stored API key could not be read",
                      {"Set up API key in Settings"})};
}

// The code and message stay the same on each route; only the wording of the upgrade advice
// differs.
ErrorClassification quota_exhausted(std::string_view upgrade_action) {
    return {permanent("QUOTA_EXCEEDED", "API quota exhausted",
                      {"Try again later", std::string(upgrade_action)})};
}

// `key_refused`: a 400 that says the key is not valid; `out_of_quota`: a 429 that waiting does
// not clear.
ErrorClassification classify_by_status(std::uint16_t status, bool key_refused, bool out_of_quota,
                                       ApiProvider provider) {
    switch (status) {
        case 400:
            // Some services answer a bad key with 400 instead of 401; without the flag the user
            // would be told to check the input file.
            if (key_refused)
                return invalid_key();
            return {permanent("BAD_REQUEST", "Invalid request parameters", {"Check input file"})};
        case 401:
            return invalid_key();
        case 403:
            return {permanent("FORBIDDEN", "API key does not have access to this model",
                              {"Check model access permissions", "Try a different model"})};
        case 404:
            return {permanent("NOT_FOUND", "Requested resource not found",
                              {"Check model configuration"})};
        case 408:
            return retryable(retry_policies::kRequestTimeout);
        case 413:
            return {permanent("PAYLOAD_TOO_LARGE", "File too large",
                              {"Try a shorter or smaller file"})};
        case 422:
            // For Groq alone a 422 is taken as a passing anomaly and gets a conditional retry;
            // elsewhere it is permanent.
            if (provider == ApiProvider::Groq) {
                return {ConditionalErrorInfo{"Processing anomaly detected; retrying", UseOriginal{},
                                             1, true}};
            }
            return {permanent("UNPROCESSABLE", "Request cannot be processed",
                              {"Check input parameters"})};
        case 429:
            // A used-up quota must not reach the retry policy, since further attempts would fail
            // until the quota is renewed or raised.
            if (out_of_quota)
                return quota_exhausted("Upgrade plan");
            return retryable(retry_policies::kRateLimited);
        case 498:
            return retryable(retry_policies::kStatus498);
        case 503:
            return retryable(retry_policies::kServiceUnavailable);
        default:
            break;
    }
    // 500, 502, 504 and every other status from 500 up (501 included).
    if (status >= 500)
        return retryable(retry_policies::kServerError);
    // Reached by statuses below 500 without a case of their own: 418 gives the code HTTP_418 and
    // the message "Request failed (HTTP 418)".
    const std::string n = std::to_string(status);
    return {permanent("HTTP_" + n, "Request failed (HTTP " + n + ")", {"Retry task"})};
}

// Runs when no status was found. The first group that hits decides, so the order of the tests is
// part of the result; lower is what gets searched, while text keeps its letter case for the
// message shown to the user.
ErrorClassification classify_by_words(std::string_view text, std::string_view lower,
                                      ApiProvider provider) {
    // A stored key that no longer decrypts (another machine's, a damaged store) is set up
    // again; retrying cannot read it.
    if (contains_any(lower, {"the stored api key could not be read: failed to decrypt"}))
        return key_unreadable();
    // "curl" and "nghttp2" name our HTTP client library and its HTTP/2 layer, whose own
    // texts describe transport failures.
    if (contains_any(lower, {"timeout", "timed out", "connection", "connect", "reset by peer",
                             "broken pipe", "network", "dns", "resolve", "socket",
                             "unexpected end of file", "connection closed unexpectedly", "closed",
                             "error sending request", "failed to send", "curl", "nghttp2"})) {
        // Tested ahead of the key wording, so "connection closed during authentication" is retried
        // and not reported as a bad key.
        return retryable(retry_policies::kTransport);
    }
    if (contains_any(lower, {"api key not configured", "no api key configured", "missing api key",
                             "api key is not configured", "api key not set"})) {
        return key_not_configured();
    }
    if (contains_any(lower, {"unauthorized", "invalid api key", "api key invalid", "authentication",
                             "auth failed", "invalid_api_key", "incorrect api key"})) {
        return {permanent("AUTH_ERROR", "Invalid or expired API key",
                          {"Check API key settings", "Set API key again"})};
    }
    if (is_quota_exceeded(lower))
        return quota_exhausted("Upgrade API plan");
    // These words count only for Gemini; from another provider, "blocked" falls through to the
    // general tests below.
    if (provider == ApiProvider::Gemini) {
        if (contains_any(lower, {"safety", "blocked"})) {
            return {
                ConditionalErrorInfo{"Content blocked by safety filters; using original subtitles",
                                     UseOriginal{}, 0, false}};
        }
        if (contains_any(lower, {"recitation"})) {
            return {
                ConditionalErrorInfo{"Recitation issue detected; retrying with adjusted parameters",
                                     AdjustParameter{"temperature", "+0.2"}, 1, true}};
        }
    }
    // A looser net for request failures the transport list does not name: "error while sending
    // data" hits through "error" and "send". It comes last so that key, quota and Gemini wording
    // are judged first.
    if (contains_any(lower, {"error"}) && contains_any(lower, {"request", "send"})) {
        return retryable(retry_policies::kTransport);
    }
    return {permanent("UNKNOWN_ERROR", "Processing failed: " + truncate_error_message(text),
                      {"Retry task"})};
}

bool contains_host(std::string_view lower, const std::string& origin) {
    // An unreadable origin has no host; an empty one would match every text.
    const std::string host = platform::url_host(origin);
    return !host.empty() && lower.find(host) != std::string_view::npos;
}

// The first hit decides, so a text naming both Gemini and Groq counts as Gemini. The text must
// already be lowercase, because the search words are.
ApiProvider provider_of_lower(std::string_view lower) {
    const platform::ServiceOrigins& origins = platform::service_origins();
    if (contains_host(lower, origins.openai) || contains_any(lower, {"whisper"})) {
        return ApiProvider::OpenAI;
    }
    if (contains_host(lower, origins.gemini) || contains_any(lower, {"gemini"})) {
        return ApiProvider::Gemini;
    }
    if (contains_any(lower, {"groq"}))
        return ApiProvider::Groq;
    return ApiProvider::Unknown;
}

}  // namespace

ApiProvider api_provider_from_error(std::string_view error_text) {
    return provider_of_lower(unicode_lower(error_text));
}

// Needs lowercased text, as the patterns are written in lower case. For "http_status=422" the
// first pattern gives 422 at once.
std::optional<std::uint16_t> extract_status_code_from_error(std::string_view lower_text) {
    for (const CodePtr& pattern : status_patterns()) {
        const std::optional<std::uint16_t> n = leftmost_capture(pattern.get(), lower_text);
        // A number outside the range, such as the 999 in "(999)", does not end the search; the
        // next pattern gets its turn.
        if (n && *n >= 100 && *n <= 599)
            return n;
    }
    // Last resort: a bare number anywhere in the text. The order settles ties, so a text holding
    // both 503 and 429 gives 429.
    for (std::uint16_t code : {429, 500, 502, 503, 504, 401, 403, 400}) {
        if (lower_text.find(std::to_string(code)) != std::string_view::npos)
            return code;
    }
    return std::nullopt;
}

// Expects lowercased text. It settles whether a 429 is permanent or worth retrying.
bool is_quota_exceeded(std::string_view lower_text) {
    if (contains_any(lower_text, {"quota exceeded", "quota has been exceeded", "insufficient_quota",
                                  "billing", "exceeded your current quota"})) {
        return true;
    }
    // "daily" or "monthly" alone proves nothing about a limit, so the text must also contain 429.
    return contains_any(lower_text, {"daily", "monthly"}) && contains_any(lower_text, {"429"});
}

std::string truncate_error_message(std::string_view error_text) {
    // The limit excludes the dots, so the result can reach 103 bytes. If a three-byte character
    // starts at offset 99, the cut falls at 99 and the result is 102 bytes.
    constexpr std::size_t kMaxBytes = 100;
    if (error_text.size() <= kMaxBytes)
        return std::string(error_text);
    // Cut before a character that straddles the limit, so the text stays valid UTF-8.
    std::string out(error_text.substr(0, utils::floor_char_boundary(error_text, kMaxBytes)));
    out += "...";
    return out;
}

ErrorClassification classify_error(std::string_view error_text,
                                   std::optional<std::uint16_t> status) {
    // Lowercased once here; every search below relies on it.
    const std::string lower = unicode_lower(error_text);
    const ApiProvider provider = provider_of_lower(lower);
    // A status the caller already knows wins over any number in the text.
    if (!status)
        status = extract_status_code_from_error(lower);
    if (status) {
        // "HTTP 429: insufficient_quota" without a given status yields 429 through the "http"
        // pattern, then counts as out of quota and becomes QUOTA_EXCEEDED instead of a retry.
        return classify_by_status(
            *status, contains_any(lower, {"api_key_invalid", "api key not valid"}),
            is_quota_exceeded(lower), provider);
    }
    return classify_by_words(error_text, lower, provider);
}

// Decides from fields in a fixed order: the local key reasons, then a usable HTTP status, then the
// error kind. The message is not searched; it only appears, shortened, in the final UNKNOWN_ERROR.
ErrorClassification classify_service_error(const Error& error) {
    const ServiceDetail& detail = error.service;
    // A key that cannot be had is the user's to set up; no service was asked.
    if (detail.reason == api_keys::kApiKeyNotConfiguredReason)
        return key_not_configured();
    if (detail.reason == api_keys::kApiKeyUnreadableReason)
        return key_unreadable();
    // An unrecognised provider name stays Unknown, which matters for 422, where only Groq gets the
    // conditional retry.
    ApiProvider provider = ApiProvider::Unknown;
    if (detail.provider == "openai")
        provider = ApiProvider::OpenAI;
    else if (detail.provider == "groq")
        provider = ApiProvider::Groq;
    else if (detail.provider == "gemini")
        provider = ApiProvider::Gemini;
    // A value outside this range means there is no status to judge by, and the kind decides below.
    // The check also makes the narrowing cast lossless.
    if (detail.http_status >= 100 && detail.http_status <= 599) {
        return classify_by_status(static_cast<std::uint16_t>(detail.http_status),
                                  error.is(ErrorKind::invalid_key),
                                  detail.quota == QuotaScope::per_day, provider);
    }
    switch (error.kind) {
        case ErrorKind::unavailable:
            return retryable(retry_policies::kTransport);
        case ErrorKind::rate_limited:
            // The same split as for status 429: a per-day quota is permanent, any other limit is
            // retried.
            return detail.quota == QuotaScope::per_day ? quota_exhausted("Upgrade plan")
                                                       : retryable(retry_policies::kRateLimited);
        case ErrorKind::invalid_key:
            return invalid_key();
        case ErrorKind::cancelled:
            // No actions are suggested, because a cancelled task leaves nothing for the user to
            // repair.
            return {permanent("CANCELLED", "Cancelled", {})};
        case ErrorKind::model_unavailable:
            return {permanent("NOT_FOUND", "Requested resource not found",
                              {"Check model configuration"})};
        // Listed without a default label, so a compiler that warns about unhandled enum values can
        // point out a newly added kind.
        case ErrorKind::bad_answer:
        case ErrorKind::other:
            break;
    }
    return {permanent("UNKNOWN_ERROR", "Processing failed: " + truncate_error_message(error.message),
                      {"Retry task"})};
}

// 401 and 403 share one kind here, although classify_by_status tells them apart. Statuses such as
// 400 and 404 become other, so the kind alone does not make them retryable.
ErrorKind error_kind_for_status(int status) {
    if (status == 401 || status == 403)
        return ErrorKind::invalid_key;
    if (status == 429)
        return ErrorKind::rate_limited;
    if (status == 408 || (status >= 500 && status <= 599))
        return ErrorKind::unavailable;
    return ErrorKind::other;
}

// Cancellation must survive, or a task the user stopped would look retryable; whatever other kind
// the transport gave becomes unavailable.
ErrorKind transport_error_kind(const Error& transport) {
    return transport.is(ErrorKind::cancelled) ? ErrorKind::cancelled : ErrorKind::unavailable;
}

Error gemini_transport_failure(std::string text, const Error& transport) {
    // Copies the transport's details and replaces only the provider, so the remaining fields still
    // reach classify_service_error.
    ServiceDetail detail = transport.service;
    detail.provider = std::string(services::gemini::kProvider);
    return Error(std::move(text), transport_error_kind(transport), std::move(detail));
}

// Looks at the kind alone and not at the quota scope; classify_service_error is the one that
// separates a spent daily quota from a short rate limit.
bool is_retryable_kind(ErrorKind kind) {
    return kind == ErrorKind::unavailable || kind == ErrorKind::rate_limited;
}

}  // namespace tarnwick::commands::error_handling
