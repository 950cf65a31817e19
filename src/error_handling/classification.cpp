/*
 * Turns a failed provider call into a retry policy, a permanent error or a conditional retry. The
 * most telling evidence is asked first: a key reason, then an HTTP status outside 2xx, then the
 * error's kind. classify_service_error keeps that order and passes a usable status to
 * classify_by_status, and both build their results with the helpers at the top. The functions at
 * the end work one step earlier, giving a status or a broken transfer the kind that a later
 * classification reads. Nothing here holds state.
 */
#include "error_handling/classification.h"

#include "error_handling/user_facing.h"
#include "services/gemini/gemini_errors.h"
#include "utils/utf8.h"

namespace tarnwick::error_handling {

namespace {

// Only Groq changes a decision, in the 422 case. An empty or unmatched name stays Unknown and
// loses nothing else.
enum class ApiProvider { OpenAI, Gemini, Groq, Unknown };

PermanentErrorInfo permanent(std::string code, std::string message,
                             std::vector<std::string> actions) {
    return PermanentErrorInfo{std::move(code), std::move(message), std::move(actions)};
}

// kind() casts the variant's index, so the alternative stored here is what makes the result
// Retryable. The order of the variant's types and of Kind must stay the same.
ErrorClassification retryable(const RetryPolicy& policy) {
    return ErrorClassification{policy};
}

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

ErrorClassification quota_exhausted(std::string_view upgrade_action) {
    return {permanent("QUOTA_EXCEEDED", "API quota exhausted",
                      {"Try again later", std::string(upgrade_action)})};
}

// `key_refused`: a 400 that says the key is not valid; `out_of_quota`: a 429 that waiting does
// not clear.
ErrorClassification classify_by_status(std::uint16_t status, bool key_refused, bool out_of_quota,
                                       ApiProvider provider) {
    // The listed cases return before the range test below the switch, which is how 503 gets its
    // slower linear policy (10 s base) instead of kServerError (2 s base).
    switch (status) {
        case 400:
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
            // For Groq this allows one retry, with UseOriginal as the fallback. From another
            // provider the same status is permanent.
            if (provider == ApiProvider::Groq) {
                return {ConditionalErrorInfo{"Processing anomaly detected; retrying", UseOriginal{},
                                             1, true}};
            }
            return {permanent("UNPROCESSABLE", "Request cannot be processed",
                              {"Check input parameters"})};
        case 429:
            // A spent daily quota would outlast the policy's waits: kRateLimited caps a backoff at
            // 60 s and stops after 5 retries.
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
    // What remains is below 500 and not listed above. A 418, for example, becomes the permanent
    // code HTTP_418.
    const std::string n = std::to_string(status);
    return {permanent("HTTP_" + n, "Request failed (HTTP " + n + ")", {"Retry task"})};
}

}  // namespace

std::string truncate_error_message(std::string_view error_text) {
    constexpr std::size_t kMaxBytes = 100;
    if (error_text.size() <= kMaxBytes)
        return std::string(error_text);
    // Cut before a character that straddles the limit, so the text stays valid UTF-8.
    std::string out(error_text.substr(0, utils::floor_char_boundary(error_text, kMaxBytes)));
    // The marker comes on top of the limit, so a cut text can be up to 103 bytes long.
    out += "...";
    return out;
}

ErrorClassification classify_service_error(const Error& error) {
    const ServiceDetail& detail = error.service;
    // A key that cannot be had is the user's to set up; no service was asked.
    if (detail.reason == kApiKeyNotConfiguredReason)
        return key_not_configured();
    if (detail.reason == kApiKeyUnreadableReason)
        return key_unreadable();
    ApiProvider provider = ApiProvider::Unknown;
    if (detail.provider == "openai")
        provider = ApiProvider::OpenAI;
    else if (detail.provider == "groq")
        provider = ApiProvider::Groq;
    else if (detail.provider == "gemini")
        provider = ApiProvider::Gemini;
    // A 2xx answer that still failed (content withheld, an answer that does not read) is
    // judged by its kind and reason: its status says only that the service answered.
    const bool answered_ok = detail.http_status >= 200 && detail.http_status <= 299;
    // A status of 0, where no answer came, falls through to the kind. The upper bound also keeps
    // the cast below lossless: 65936 would otherwise wrap to 400 and be read as a bad request.
    if (detail.http_status >= 100 && detail.http_status <= 599 && !answered_ok) {
        return classify_by_status(static_cast<std::uint16_t>(detail.http_status),
                                  error.is(ErrorKind::invalid_key),
                                  detail.quota == QuotaScope::per_day, provider);
    }
    switch (error.kind) {
        // Reached only without a failing status, so this is the transport policy (1 s base, 3
        // retries). An error that carries a 503 has already returned above.
        case ErrorKind::unavailable:
            return retryable(retry_policies::kTransport);
        case ErrorKind::rate_limited:
            return detail.quota == QuotaScope::per_day ? quota_exhausted("Upgrade plan")
                                                       : retryable(retry_policies::kRateLimited);
        case ErrorKind::invalid_key:
            return invalid_key();
        // Permanent, so that a cancelled call is not started again by a retry.
        case ErrorKind::cancelled:
            return {permanent("CANCELLED", "Cancelled", {})};
        case ErrorKind::model_unavailable:
            return {permanent("NOT_FOUND", "Requested resource not found",
                              {"Check model configuration"})};
        // Naming these kinds instead of writing a default lets the compiler warn when ErrorKind
        // gains a value that this switch does not handle.
        case ErrorKind::bad_answer:
        case ErrorKind::other:
            break;
    }
    return {permanent("UNKNOWN_ERROR", "Processing failed: " + truncate_error_message(error.message),
                      {"Retry task"})};
}

// A 400 comes out as other, because the status alone cannot tell a refused key. The invalid_key
// kind that classify_service_error looks for on a 400 has to be set from something else.
ErrorKind error_kind_for_status(int status) {
    if (status == 401 || status == 403)
        return ErrorKind::invalid_key;
    if (status == 429)
        return ErrorKind::rate_limited;
    if (status == 408 || (status >= 500 && status <= 599))
        return ErrorKind::unavailable;
    return ErrorKind::other;
}

// A cancel must keep its kind: as unavailable it would pass is_retryable_kind and be tried again.
ErrorKind transport_error_kind(const Error& transport) {
    return transport.is(ErrorKind::cancelled) ? ErrorKind::cancelled : ErrorKind::unavailable;
}

Error gemini_transport_failure(std::string text, const Error& transport) {
    // Only the provider is replaced in this copy. The transfer's status and reason must survive,
    // since retry_wording in user_facing.cpp reads them to tell a timeout from a broken transfer.
    ServiceDetail detail = transport.service;
    detail.provider = std::string(services::gemini::kProvider);
    return Error(std::move(text), transport_error_kind(transport), std::move(detail));
}

// Judges the kind alone and so is coarser than classify_service_error: a rate_limited error with a
// per_day quota is true here but permanent there.
bool is_retryable_kind(ErrorKind kind) {
    return kind == ErrorKind::unavailable || kind == ErrorKind::rate_limited;
}

}  // namespace tarnwick::error_handling
