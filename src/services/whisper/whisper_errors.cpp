/*
 * Turns failed replies and failed transfers into structured error details and kinds. For a reply,
 * read_error_detail gathers the codes, the quota scope and the wait from the JSON body and the
 * headers, and error_kind picks a kind from the HTTP status held in that detail. A transfer that
 * broke goes through transport_error instead, which sets no HTTP status, and is_unanswered relies
 * on that. Parsed waits lie between zero and 24 hours, and unreadable text gives no wait rather
 * than a zero one.
 */
#include "services/whisper/whisper_errors.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <utility>

#include "utils/ascii_text.h"
#include "utils/strict_json.h"

namespace tarnwick::services::whisper {

namespace {

// The cap of both wait parsers; the 86,400 seconds in parse_retry_after are the same day and must
// change with it.
constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24);

// "Sun, 06 Nov 1994 08:49:37 GMT", the form HTTP dates are sent in.
std::optional<std::chrono::system_clock::time_point> http_date(std::string_view text) {
    // strptime needs a terminated string, which a string_view does not promise.
    const std::string copy(text);
    std::tm parts{};
    const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    if (end == nullptr || *end != '\0')
        return std::nullopt;
    // timegm reads the fields as UTC, where mktime would shift them by the machine's time zone.
    const std::time_t seconds = timegm(&parts);
    if (seconds == static_cast<std::time_t>(-1))
        return std::nullopt;
    return std::chrono::system_clock::from_time_t(seconds);
}

const utils::JsonNode* member(const utils::JsonNode& node, std::string_view key) {
    return node.is_object() ? node.find(key) : nullptr;
}

std::string string_member(const utils::JsonNode* node, std::string_view key) {
    const utils::JsonNode* value = node != nullptr ? member(*node, key) : nullptr;
    return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// A missing header does not count as zero, so a limit the service did not mention is never taken
// as used up.
bool header_is_zero(const platform::HttpHeaders& headers, std::string_view name) {
    const auto value = platform::find_header(headers, name);
    return value && utils::trim_ascii_blanks(*value) == "0";
}

std::optional<std::chrono::milliseconds> reset_of(const platform::HttpHeaders& headers,
                                                  std::string_view name) {
    const auto value = platform::find_header(headers, name);
    return value ? parse_reset_duration(*value) : std::nullopt;
}

}  // namespace

std::string error_code(std::string_view body) {
    auto parsed = utils::parse_json_node(body);
    if (!parsed)
        return "UNKNOWN";
    const utils::JsonNode* decisive = nullptr;
    if (const utils::JsonNode* error = member(*parsed, "error")) {
        for (std::string_view key : {"code", "type", "status"}) {
            if ((decisive = member(*error, key)) != nullptr)
                break;
        }
    }
    if (decisive == nullptr)
        decisive = member(*parsed, "code");
    if (decisive == nullptr)
        decisive = member(*parsed, "status");
    // The first key present decides, even when its value is not a string:
    // {"error":{"code":42,"type":"x"}} gives "UNKNOWN", not "x".
    if (decisive == nullptr || !decisive->is_string())
        return "UNKNOWN";
    return decisive->as_string();
}

std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value,
                                                           const utils::Clock& clock) {
    value = utils::trim_ascii_blanks(value);
    if (value.empty())
        return std::nullopt;
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // The number must fill the whole value: "90000" is cut to 86,400 seconds, while "1.5" falls
    // through to the date form and ends as none.
    if (ec == std::errc() && end == value.data() + value.size())
        return std::chrono::seconds(std::min<std::uint64_t>(seconds, 86'400));
    // Digits too large for 64 bits are still a wait, so they get the cap instead of being tried as
    // a date.
    if (ec == std::errc::result_out_of_range)
        return kLongestWait;
    const auto when = http_date(value);
    if (!when)
        return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*when - clock.now());
    // A date already past gives zero, meaning no wait is left, which differs from none.
    return std::clamp(left, std::chrono::milliseconds(0), kLongestWait);
}

// Adds up pairs of number and unit: "1m30.5s" is 60,000 + 30,500 = 90,500 ms. A number without a
// unit, such as "20", makes the whole value none.
std::optional<std::chrono::milliseconds> parse_reset_duration(std::string_view value) {
    value = utils::trim_ascii_blanks(value);
    if (value.empty())
        return std::nullopt;
    double total_ms = 0.0;
    while (!value.empty()) {
        double number = 0.0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number,
                                               std::chars_format::fixed);
        // from_chars accepts the text "nan", and the negated comparison refuses it where number <
        // 0.0 would let it through.
        if (ec != std::errc() || !(number >= 0.0))
            return std::nullopt;
        value.remove_prefix(static_cast<std::size_t>(end - value.data()));
        double unit_ms = 0.0;
        // "ms" must be tried before "m", or "250ms" would be read as 250 minutes followed by a
        // stray "s".
        if (value.starts_with("ms")) {
            unit_ms = 1.0;
            value.remove_prefix(2);
        } else if (value.starts_with("h")) {
            unit_ms = 3'600'000.0;
            value.remove_prefix(1);
        } else if (value.starts_with("m")) {
            unit_ms = 60'000.0;
            value.remove_prefix(1);
        } else if (value.starts_with("s")) {
            unit_ms = 1000.0;
            value.remove_prefix(1);
        } else {
            return std::nullopt;
        }
        total_ms += number * unit_ms;
        // Leaving inside the loop keeps the sum small enough for the integer conversion below; the
        // rest of the text is then not read.
        if (total_ms > static_cast<double>(kLongestWait.count()))
            return kLongestWait;
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(total_ms + 0.5));
}

ServiceDetail read_error_detail(Provider provider, int http_status, std::string_view body,
                                const platform::HttpHeaders& headers, const utils::Clock& clock) {
    ServiceDetail detail;
    detail.provider = std::string(provider_id(provider));
    detail.http_status = http_status;
    auto parsed = utils::parse_json_node(body);
    const utils::JsonNode* error = parsed ? member(*parsed, "error") : nullptr;
    detail.status = string_member(error, "type");
    if (std::string code = error_code(body); code != "UNKNOWN")
        detail.reason = std::move(code);

    if (http_status == 429 || http_status == 503) {
        if (const auto value = platform::find_header(headers, "retry-after"))
            detail.retry_delay = parse_retry_after(*value, clock);
    }
    if (http_status != 429)
        return detail;

    // The reason holds just the deciding key, so the type is tested as well: with another code
    // beside it, "insufficient_quota" may stand there alone.
    const bool out_of_credit = detail.reason == "insufficient_quota" ||
                               string_member(error, "code") == "insufficient_quota" ||
                               detail.status == "insufficient_quota";
    // Groq's request limit is the day's; its token limit the minute's.
    const bool day_used_up =
        provider == Provider::groq && header_is_zero(headers, "x-ratelimit-remaining-requests");
    detail.quota = out_of_credit || day_used_up ? QuotaScope::per_day : QuotaScope::per_minute;
    // Used-up credit comes back by no wait, whatever the answer says of waiting.
    if (out_of_credit) {
        detail.retry_delay.reset();
        return detail;
    }
    // The request limit resets when its own header says; a retry-after sooner than that would
    // only meet the same refusal.
    if (day_used_up) {
        // When the reset header is missing or unreadable, the retry-after read above stays in
        // force.
        if (auto reset = reset_of(headers, "x-ratelimit-reset-requests"))
            detail.retry_delay = reset;
    }
    // Reached with no wait when retry-after is missing or unreadable. A limit's reset counts just
    // when nothing of it remains, since one with room left did not cause the refusal; tokens are
    // looked at first.
    if (!detail.retry_delay) {
        if (header_is_zero(headers, "x-ratelimit-remaining-tokens"))
            detail.retry_delay = reset_of(headers, "x-ratelimit-reset-tokens");
        else if (header_is_zero(headers, "x-ratelimit-remaining-requests"))
            detail.retry_delay = reset_of(headers, "x-ratelimit-reset-requests");
    }
    return detail;
}

// The quota scope plays no part here: used-up credit is rate_limited like a per-minute limit, so
// callers must read detail.quota to tell them apart.
ErrorKind error_kind(const ServiceDetail& detail) {
    const int status = detail.http_status;
    if (status == 401)
        return ErrorKind::invalid_key;
    if (status == 429)
        return ErrorKind::rate_limited;
    if (status == 408 || status == 498 || status >= 500)
        return ErrorKind::unavailable;
    return ErrorKind::other;
}

// Every kind but cancelled becomes unavailable. The transport's status and reason are carried
// over, since is_unanswered finds a timeout by that status.
Error transport_error(Provider provider, std::string text, const Error& transport) {
    ServiceDetail detail;
    detail.provider = std::string(provider_id(provider));
    detail.status = transport.service.status;
    detail.reason = transport.service.reason;
    const ErrorKind kind =
        transport.is(ErrorKind::cancelled) ? ErrorKind::cancelled : ErrorKind::unavailable;
    return Error(std::move(text), kind, std::move(detail));
}

bool is_unanswered(const Error& error) {
    // A 408 reply is unavailable too, but its non-zero HTTP status shows that the service did
    // answer.
    return error.is(ErrorKind::unavailable) && error.service.http_status == 0 &&
           error.service.status == platform::kTimedOutStatus;
}

}  // namespace tarnwick::services::whisper
