/*
 * Tests a provider's key against its model list and reports what is stored for it. A test takes
 * the typed key or falls back to the stored one, sends one GET request and turns the HTTP status
 * and error body into a verdict. A success also writes the last-checked time, provided the stored
 * key is still the one tested. The status command sends no request: it reads the two preference
 * rows and masks the key. A refusal by the service is returned as an answer with success set to
 * false, while a missing key or a failed connection rejects the call.
 */
#include "commands/api_keys/api_key_tests.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "commands/api_keys/api_key_store.h"
#include "database/database.h"
#include "database/transaction.h"
#include "logger/log.h"
#include "platform/http_client.h"
#include "platform/service_origins.h"
#include "services/gemini/gemini_errors.h"
#include "services/gemini/gemini_request.h"
#include "services/gemini/gemini_urls.h"
#include "services/whisper/whisper_endpoints.h"
#include "services/whisper/whisper_errors.h"

namespace tarnwick::commands::api_keys {

namespace {

using namespace std::chrono_literals;

// Where each provider's model list lives and how its key travels.
struct KeyTestTarget {
    // Has to be the normalized lower-case name, as it goes straight into the preference row names
    // and the speech provider lookup.
    std::string_view provider;
    std::string_view display;
    bool bearer;  // "Authorization: Bearer <key>"; otherwise the Gemini client's key header
    // A function instead of a string, so the address is worked out at each test and not while
    // static objects are being initialized.
    std::string (*url)();
};

const KeyTestTarget kOpenAi{"openai", "OpenAI", true,
                            [] { return platform::service_origins().openai + "/v1/models"; }};
const KeyTestTarget kGemini{"gemini", "Gemini", false,
                            [] { return services::gemini::models_url(); }};
const KeyTestTarget kGroq{"groq", "Groq", true,
                          [] { return platform::service_origins().groq + "/openai/v1/models"; }};

// Connect and answer both well within what a user waits for in a settings screen.
constexpr platform::HttpTimeouts kKeyTestTimeouts{.connect = 30s, .total = 30s, .idle = 0ms};

// The stored key, telling a key that no longer decrypts from one that is not there: "not
// configured" would send the user looking for a key they did enter.
StoredApiKey stored_key_for_test(std::string_view provider) {
    // A failing pool, query or column read gives the same empty answer as a missing row, which
    // run_key_test words as no key configured. The unreadable error is set only for a value that
    // was found but could not be decrypted.
    auto pool = database::get_db();
    if (!pool)
        return {};
    auto row = pool->query_optional("SELECT value FROM preferences WHERE key = ?",
                                    pref_key_for_provider(provider, "key"));
    if (!row || !*row)
        return {};
    auto value = (*row)->get<std::string>(0);
    if (!value)
        return {};
    return read_stored_api_key(std::move(*value), provider);
}

// The code becomes both the result's message and the error's code; the text opens the error's
// message, followed by the HTTP status.
struct OtherVerdict {
    std::string_view code;
    std::string_view text;
};

// What a refused test said beyond the key: its quota used up (for the day, or the account's
// credit), a rate limit, the service out of order, or the user's region refused.
std::optional<OtherVerdict> verdict_beyond_the_key(int status, const ServiceDetail& detail) {
    // Tested ahead of the status, so a refused region is named as such whatever status carried it.
    if (detail.reason == services::gemini::kRegionUnsupported ||
        detail.reason == "unsupported_country_region_territory")
        return OtherVerdict{kRegionUnsupportedVerdict, "The service does not serve this region"};
    // Only an explicit daily quota or "insufficient_quota" counts as used up; any other 429,
    // including one whose details could not be read, is taken as a rate limit.
    if (status == 429) {
        if (detail.quota == QuotaScope::per_day || detail.reason == "insufficient_quota")
            return OtherVerdict{kQuotaExceededVerdict, "The key works; its quota is used up"};
        return OtherVerdict{kRateLimitedVerdict, "The key works; its rate limit is reached"};
    }
    // Statuses not matched here, such as 401 or 404, get no special verdict and end as
    // "HTTP_<status>" in run_key_test.
    if (status == 408 || status >= 500)
        return OtherVerdict{kServiceUnavailableVerdict,
                            "The service is unavailable; the key was not tested"};
    return std::nullopt;
}

// Runs in four steps: choose the key, build the request, read the response, form the verdict. The
// three public test commands differ only in the target they pass.
Result<api_response::ApiResponse> run_key_test(const KeyTestTarget& target,
                                               const std::optional<std::string>& key,
                                               const utils::Clock& clock) {
    std::string tested;
    // An asterisk marks a masked key as shown on screen, not one to send. A form that hands back
    // "abcd****" therefore tests the stored key, just as an absent or empty key does.
    if (key && !key->empty() && key->find('*') == std::string::npos) {
        logger::info(kLogTarget,
                     fmt::format("[API:Test] Testing {} with provided key", target.display));
        auto cleaned = clean_typed_api_key(*key);
        if (!cleaned)
            return std::unexpected(cleaned.error());
        tested = std::move(*cleaned);
    } else {
        logger::info(kLogTarget, fmt::format("[API:Test] Testing {} with stored key from database",
                                             target.display));
        const StoredApiKey stored = stored_key_for_test(target.provider);
        // Has to come before the check for a missing value, because an unreadable key has no value
        // either and would be reported as not configured.
        if (stored.unreadable) {
            return fail(fmt::format("The stored {} API key cannot be read. Please enter it again",
                                    target.display));
        }
        if (!stored.value)
            return fail(fmt::format("No {} API key configured", target.display));
        tested = *stored.value;
    }
    // Not a repeat of the cleaning step: a stored key has not been checked on this path, and
    // clean_typed_api_key returns text that is not UTF-8 before its own check.
    if (auto ok = check_api_key_for_header(tested); !ok)
        return std::unexpected(ok.error());

    // The client serves a single request and goes away on return, so there is no connection worth
    // keeping.
    auto client = platform::HttpClient::create({.user_agent = std::string(kKeyTestUserAgent),
                                                .timeouts = kKeyTestTimeouts,
                                                .reuse_connections = false});
    if (!client)
        return std::unexpected(client.error());
    platform::HttpRequest request{.method = "GET", .url = target.url()};
    if (target.bearer) {
        request.headers.push_back({"Authorization", "Bearer " + tested});
        request.headers.push_back({"Accept", "application/json"});
    } else {
        // The Gemini builder takes over the address and places the key itself; its result then
        // replaces the whole request, so anything added to the earlier one would be lost.
        auto built = services::gemini::build_request(
            {.method = "GET",
             .url = request.url,
             .api_key = tested,
             .headers = {{"Accept", "application/json"}},
             .limits = services::gemini::limits_from(kKeyTestTimeouts,
                                                     services::gemini::no_progress_limit(), {})});
        if (!built)
            return std::unexpected(built.error());
        request = std::move(*built);
    }

    // These three carry the outcome out of the block below. After a success the detail stays empty
    // and refused_key false.
    int status = 0;
    bool refused_key = false;
    ServiceDetail detail;
    {
        // The block ends the response's life before the database is written and the verdict is
        // built.
        auto response = client->open(request);
        if (!response)
            return std::unexpected(response.error());
        status = response->status();
        // Gemini names a wrong key in its error's details (a 400, not a 401); the other
        // providers' status says it. Every refusal's body is read for what it names beyond the
        // key: a used-up quota, a refused region.
        if (status < 200 || status > 299) {
            auto body = response->read_to_end();
            // A body that cannot be read counts as empty, so the verdict then rests on the status
            // and, for the speech services, the headers.
            const std::string text = body ? std::move(*body) : std::string();
            const auto speech = services::whisper::provider_from_id(target.provider);
            if (target.bearer && speech) {
                // The speech services tell a day's limit by their headers, not the body.
                detail = services::whisper::read_error_detail(*speech, status, text,
                                                              response->headers(), clock);
            } else {
                detail = services::gemini::read_error_detail(status, text);
                // A 403 is left out even when its details classify as an invalid key; it goes on
                // to the region check and otherwise ends as "HTTP_403". The bearer branch never
                // sets this flag: a 401 from those services becomes "HTTP_401" through the general
                // case at the end.
                refused_key =
                    services::gemini::error_kind(detail, services::gemini::Address::other) ==
                        ErrorKind::invalid_key &&
                    status != 403;
            }
        }
    }
    // Only 2xx counts as success; a redirect status that arrives here is a failed test.
    const bool ok = status >= 200 && status <= 299;
    logger::info(kLogTarget, fmt::format("[API:Test] {} test result: {} (HTTP {})", target.display,
                                         ok ? "success" : "failed", status));
    if (ok) {
        // The tested key goes along because it may be typed and not yet saved; the time is then
        // recorded only if it equals the stored key. An error while recording rejects the call
        // even though the service accepted the key.
        if (auto r = update_last_checked_if_current(target.provider, tested, clock); !r) {
            return std::unexpected(r.error());
        }
        return api_response::ApiResponse::ok(
            TestResult{.ok = true, .message = std::nullopt}.to_json());
    }
    // Built by hand instead of through ok(), since a failed test carries both data and an error.
    // The order of the checks below matters: a refused key first, then causes beyond the key, then
    // the bare status.
    api_response::ApiResponse verdict;
    verdict.success = false;
    if (refused_key) {
        // The interface words "HTTP_401" as the refused key it is, whatever status carried it.
        verdict.data = TestResult{.ok = false, .message = "HTTP_401"}.to_json();
        verdict.error =
            api_response::ApiError("HTTP_401", std::string(services::gemini::kInvalidKey));
        return verdict;
    }
    // A key the service took, whose test met something else: the verdict says what, so that
    // it never reads as a wrong key.
    if (const auto other = verdict_beyond_the_key(status, detail)) {
        verdict.data = TestResult{.ok = false, .message = std::string(other->code)}.to_json();
        verdict.error = api_response::ApiError(
            std::string(other->code),
            fmt::format("{} (HTTP {} {})", other->text, status, http_reason_phrase(status)));
        return verdict;
    }
    // For a 404 the code is "HTTP_404" and the message "HTTP 404 Not Found".
    const std::string code = fmt::format("HTTP_{}", status);
    verdict.data = TestResult{.ok = false, .message = code}.to_json();
    verdict.error =
        api_response::ApiError(code, fmt::format("HTTP {} {}", status, http_reason_phrase(status)));
    return verdict;
}

}  // namespace

// Absent values are written as null instead of being left out, so the object has the same five
// members whether or not a key is stored.
utils::OrderedJson ApiKeyStatus::to_json() const {
    utils::OrderedJson j = utils::OrderedJson::object();
    j["configured"] = configured;
    j["last_checked"] =
        last_checked ? utils::OrderedJson(*last_checked) : utils::OrderedJson(nullptr);
    j["key_prefix"] = key_prefix ? utils::OrderedJson(*key_prefix) : utils::OrderedJson(nullptr);
    j["key_suffix"] = key_suffix ? utils::OrderedJson(*key_suffix) : utils::OrderedJson(nullptr);
    j["problem"] = problem ? utils::OrderedJson(*problem) : utils::OrderedJson(nullptr);
    return j;
}

utils::OrderedJson TestResult::to_json() const {
    utils::OrderedJson j = utils::OrderedJson::object();
    j["ok"] = ok;
    j["message"] = message ? utils::OrderedJson(*message) : utils::OrderedJson(nullptr);
    return j;
}

// Accepts a whole decimal number with an optional sign and nothing around it. std::from_chars
// takes a minus sign but not a plus, hence the plus is removed by hand.
std::optional<std::int64_t> parse_last_checked(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        // "+-5" is not a number.
        if (digits.starts_with('-'))
            return std::nullopt;
    }
    if (digits.empty())
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The end has to be reached as well: "12a" parses as 12 but stops at the "a" and is refused. A
    // number too large for 64 bits sets the error code and is refused too.
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

// Unlike get_api_key_value, this rejects the call when the database cannot be read, so a database
// failure does not appear as "not configured".
Result<api_response::ApiResponse> get_api_key_status(const std::string& provider) {
    auto normalized = normalize_provider(provider);
    if (!normalized)
        return std::unexpected(normalized.error());
    auto pool = database::get_db();
    if (!pool)
        return std::unexpected(pool.error());

    // An error means the query or the column read failed; an empty optional means there is no such
    // row.
    auto read = [&](std::string_view field) -> Result<std::optional<std::string>> {
        auto row = pool->query_optional("SELECT value FROM preferences WHERE key = ?",
                                        pref_key_for_provider(*normalized, field));
        if (!row)
            return std::unexpected(row.error());
        if (!*row)
            return std::optional<std::string>();
        auto value = (*row)->get<std::string>(0);
        if (!value)
            return std::unexpected(value.error());
        return std::optional<std::string>(std::move(*value));
    };
    auto key_row = read("key");
    if (!key_row)
        return std::unexpected(key_row.error());
    auto checked_row = read("last_checked");
    if (!checked_row)
        return std::unexpected(checked_row.error());

    ApiKeyStatus status;
    // A time that does not parse is shown as never checked; it does not fail the whole status.
    if (*checked_row)
        status.last_checked = parse_last_checked(**checked_row);
    // There are three outcomes: a usable key sets configured and the masked parts, an
    // undecryptable one sets only the problem, and a blank or refused plaintext value changes
    // nothing and reads as not configured.
    if (*key_row) {
        auto stored = read_stored_api_key(std::move(**key_row), *normalized);
        if (stored.value) {
            status.configured = true;
            // A key of up to 4 characters has neither part, so configured can be true while prefix
            // and suffix are both null.
            auto [prefix, suffix] = api_key_display_parts(*stored.value);
            status.key_prefix = std::move(prefix);
            status.key_suffix = std::move(suffix);
        } else if (stored.unreadable) {
            status.problem = std::string(kStoredKeyUnreadable);
        }
    }
    return api_response::ApiResponse::ok(status.to_json());
}

Result<api_response::ApiResponse> test_openai_api_key(const std::optional<std::string>& key,
                                                      const utils::Clock& clock) {
    return run_key_test(kOpenAi, key, clock);
}

Result<api_response::ApiResponse> test_gemini_api_key(const std::optional<std::string>& key,
                                                      const utils::Clock& clock) {
    return run_key_test(kGemini, key, clock);
}

Result<api_response::ApiResponse> test_groq_api_key(const std::optional<std::string>& key,
                                                    const utils::Clock& clock) {
    return run_key_test(kGroq, key, clock);
}

// Compares and writes inside one transaction, because the key may have been replaced or deleted
// while the request was under way. The provider has to be normalized already, since it goes into
// the row names as given.
Result<void> update_last_checked_if_current(std::string_view provider, std::string_view tested_key,
                                            const utils::Clock& clock) {
    auto pool = database::get_db();
    if (!pool)
        return std::unexpected(pool.error());
    auto lease = pool->acquire();
    if (!lease)
        return std::unexpected(lease.error());
    // Immediate takes the write lock at the start, so no other connection can change the key
    // between the comparison and the write. A deferred transaction would leave that gap open until
    // its first write.
    auto tx = database::Transaction::begin(std::move(*lease), database::TransactionMode::Immediate);
    if (!tx)
        return std::unexpected(tx.error());

    // Only logs; the caller returns success itself, as a skipped update is not a failed test.
    auto skip = [&](std::string_view why) {
        logger::info(
            kLogTarget,
            fmt::format("[API:Test] Skipping {} last_checked update because {}", provider, why));
    };
    // The outcome inside the transaction; a skip is a success and still commits.
    auto outcome = [&]() -> Result<void> {
        auto row = (*tx)->query_optional("SELECT value FROM preferences WHERE key = ?",
                                         pref_key_for_provider(provider, "key"));
        if (!row)
            return std::unexpected(row.error());
        if (!*row) {
            skip("key is no longer configured");
            return {};
        }
        auto value = (*row)->get<std::string>(0);
        if (!value)
            return std::unexpected(value.error());
        // Decrypted first, because tested_key is plain text and cannot be compared with the stored
        // form.
        auto stored = resolve_stored_api_key_value(std::move(*value), provider);
        if (!stored) {
            skip("stored key could not be read");
            return {};
        }
        // Suppose key A is being tested while the user saves key B. The save has removed the old
        // last-checked row; without this check, A's success would put a time beside B, which was
        // never tested.
        if (*stored != tested_key) {
            skip("stored key changed");
            return {};
        }
        // The first reading is stored as text in the value column, where get_api_key_status parses
        // it back; the second fills the row's own updated_at. As separate readings, they can
        // differ.
        const std::int64_t value_time = utils::unix_seconds(clock.now());
        const std::int64_t updated_at = utils::unix_seconds(clock.now());
        auto written = (*tx)->execute(
            "INSERT OR REPLACE INTO preferences (key, value, updated_at) VALUES (?, ?, ?)",
            pref_key_for_provider(provider, "last_checked"), std::to_string(value_time),
            updated_at);
        if (!written)
            return std::unexpected(written.error());
        return {};
    }();
    // Reached for a skip as well, where the commit has no changes to write and simply ends the
    // transaction.
    if (outcome)
        return tx->commit();
    // If the rollback fails too, its error is returned in place of the one that led here.
    if (auto rolled = tx->rollback(); !rolled)
        return rolled;
    return outcome;
}

// The phrase comes from the number alone and ignores any wording the server sent. The views point
// to string literals, so callers may keep them.
std::string_view http_reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        // Covers any number not listed. A 599, for instance, gives a message ending in "(HTTP 599
        // <unknown status code>)".
        default:
            return "<unknown status code>";
    }
}

}  // namespace tarnwick::commands::api_keys
