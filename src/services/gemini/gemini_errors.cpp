/*
 * Turns a Gemini error answer into a ServiceDetail, then that detail into an ErrorKind and an
 * Error. Both entry points, one for a raw body and one for an already parsed error object, meet in
 * read_object, which walks the details array and keeps status and reason words only when they look
 * like codes. error_kind judges from the reason and the HTTP status alone, and service_error ties
 * text, kind and detail together. Nothing here holds state between calls.
 */
#include "services/gemini/gemini_errors.h"

#include <charconv>
#include <cmath>

#include "services/gemini/json_members.h"

namespace tarnwick::services::gemini {

namespace {

using json::member;
using json::string_member;
using utils::Json;

constexpr std::size_t kMaxWordLength = 64;
constexpr std::string_view kTypePrefix = "type.googleapis.com/google.rpc.";

// Upper-case codes only: anything else could be free text.
bool is_code_word(std::string_view word) {
    // An empty word fails too, so a missing status or reason is handled like a malformed one.
    if (word.empty() || word.size() > kMaxWordLength)
        return false;
    for (const char c : word) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Per-day wins whatever the order: the loop returns at the first PerDay id but only notes a
// PerMinute one, so PerMinute followed by PerDay still gives per_day.
QuotaScope quota_of(const Json& failure) {
    const Json* violations = member(failure, "violations");
    if (violations == nullptr || !violations->is_array())
        return QuotaScope::none;
    QuotaScope scope = QuotaScope::none;
    for (const Json& v : *violations) {
        const std::string_view id = string_member(v, "quotaId");
        // A day's quota does not clear by waiting, whatever else ran out with it.
        if (contains(id, "PerDay"))
            return QuotaScope::per_day;
        if (contains(id, "PerMinute"))
            scope = QuotaScope::per_minute;
    }
    return scope;
}

bool says_region_unsupported(const Json& error) {
    std::string lower(string_member(error, "message"));
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    // The free tier's refusal of a country is a 400 FAILED_PRECONDITION with no reason code.
    return contains(lower, "user location is not supported") ||
           contains(lower, "free tier is not available in your country");
}

ServiceDetail read_object(const Json& error, int http_status) {
    ServiceDetail detail;
    detail.provider = std::string(kProvider);
    detail.http_status = http_status;
    const std::string_view status = string_member(error, "status");
    detail.status = is_code_word(status) ? std::string(status) : std::string(kUnknownStatus);
    if (const Json* details = member(error, "details"); details != nullptr && details->is_array()) {
        for (const Json& d : *details) {
            std::string_view type = string_member(d, "@type");
            if (!type.starts_with(kTypePrefix))
                continue;
            type.remove_prefix(kTypePrefix.size());
            if (type == "ErrorInfo") {
                const std::string_view reason = string_member(d, "reason");
                // The first acceptable reason is kept, whereas a later RetryInfo or QuotaFailure
                // overwrites what an earlier one set.
                if (is_code_word(reason) && detail.reason.empty())
                    detail.reason = std::string(reason);
            } else if (type == "RetryInfo") {
                detail.retry_delay = parse_retry_delay(string_member(d, "retryDelay"));
            } else if (type == "QuotaFailure") {
                detail.quota = quota_of(d);
            }
        }
    }
    // Tried only when no ErrorInfo gave a usable reason, so a code from the service is not
    // replaced by one inferred from its message.
    if (detail.reason.empty() && says_region_unsupported(error))
        detail.reason = std::string(kRegionUnsupported);
    return detail;
}

int code_of(const Json& error) {
    if (const Json* code = member(error, "code"); code != nullptr && code->is_number_integer()) {
        const auto value = code->get<std::int64_t>();
        // Compared as 64 bits before narrowing: 4294967725 would wrap to 429 as a 32-bit int, but
        // here it falls through to 500.
        if (value >= 100 && value <= 599)
            return static_cast<int>(value);
    }
    return 500;
}

}  // namespace

std::optional<std::chrono::milliseconds> parse_retry_delay(std::string_view text) {
    // Two characters at least, so that something is left once the "s" is removed and text.front()
    // below has a character to read.
    if (text.size() < 2 || text.back() != 's')
        return std::nullopt;
    text.remove_suffix(1);
    double seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The number must use up the whole text, so "1.5xs" fails. Signs are tested apart because "-0"
    // parses to a value that is not below zero. The two-day ceiling also keeps the conversion
    // below far inside 64 bits.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
        seconds < 0 || seconds > 86400.0 * 2 || text.front() == '-' || text.front() == '+')
        return std::nullopt;
    // Rounded up so that a wait never ends before the time asked for: "0.0001s" becomes 1 ms and
    // "1.5s" becomes 1500 ms.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000.0)));
}

ServiceDetail read_error_detail(int http_status, std::string_view body) {
    // With exceptions off, malformed text parses to a discarded value, which is not an object, so
    // member() gives null and the fallback below answers.
    const Json doc = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (const Json* error = member(doc, "error"); error != nullptr && error->is_object())
        return read_object(*error, http_status);
    ServiceDetail detail;
    detail.provider = std::string(kProvider);
    detail.http_status = http_status;
    detail.status = std::string(kUnknownStatus);
    return detail;
}

ServiceDetail read_error_object(const Json& error) {
    return read_object(error, code_of(error));
}

// The reason is tested before the status because it can say more: a 400 with API_KEY_INVALID is
// invalid_key, while a bare 400 ends as other. A 404 on an address that names no model is other as
// well.
ErrorKind error_kind(const ServiceDetail& detail, Address address) {
    if (detail.reason == "API_KEY_INVALID" || detail.reason == "API_KEY_EXPIRED")
        return ErrorKind::invalid_key;
    const int status = detail.http_status;
    if (status == 401 || status == 403)
        return ErrorKind::invalid_key;
    if (status == 404 && address == Address::model)
        return ErrorKind::model_unavailable;
    if (status == 429)
        return ErrorKind::rate_limited;
    if (status == 408 || (status >= 500 && status <= 599))
        return ErrorKind::unavailable;
    return ErrorKind::other;
}

bool is_refused_key(const Error& error) {
    const ServiceDetail& detail = error.service;
    return error.is(ErrorKind::invalid_key) &&
           (detail.reason == "API_KEY_INVALID" || detail.reason == "API_KEY_EXPIRED" ||
            detail.http_status == 401);
}

std::string detail_text(const ServiceDetail& detail) {
    std::string text =
        "provider_status=" + (detail.status.empty() ? std::string(kUnknownStatus) : detail.status) +
        " http_status=" + std::to_string(detail.http_status);
    if (!detail.reason.empty())
        text += " reason=" + detail.reason;
    return text;
}

Error service_error(std::string text, ServiceDetail detail, Address address) {
    // Worked out before detail is moved into the Error below.
    const ErrorKind kind = error_kind(detail, address);
    // A key the service names as wrong says so, wherever the text is shown; a 403 may be
    // a good key without access to the model, so it keeps its own words.
    if (kind == ErrorKind::invalid_key && detail.http_status != 403)
        text += " - " + std::string(kInvalidKey);
    return Error(std::move(text), kind, std::move(detail));
}

}  // namespace tarnwick::services::gemini
