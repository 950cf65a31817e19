/*
 * Checks how a speech service's refusal becomes an error and what the retry loop is then told to
 * do. The reader turns provider, status, body and headers into a detail, the kind is derived from
 * that detail, and the classifier makes both into a permanent, retryable or conditional decision.
 * Replies come from the fakes' builders and are handed over as values, so these tests send no
 * request. The last test covers the addresses and changes origins shared by the process.
 */
#include "services/whisper/whisper_errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "error_handling/classification.h"
#include "platform/service_origins.h"
#include "services/whisper/whisper_endpoints.h"
#include "support/fake_clock.h"
#include "support/fake_servers.h"

namespace tarnwick::services::whisper {
namespace TARNWICK_UNITY_ID {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeWhisper;

platform::HttpHeaders headers_of(const FakeReply& reply) {
    platform::HttpHeaders out;
    for (const auto& [name, value] : reply.headers)
        out.push_back({name, value});
    return out;
}

// The services' refusals, as the fakes send them in their documented shapes, read into the
// error's detail and kind.
TEST(WhisperErrorReader, ReadsTheServicesOwnFields) {
    struct Case {
        std::string name;
        Provider provider;
        FakeReply reply;
        ServiceDetail expected;
        ErrorKind kind;
    };
    // Fills ServiceDetail by position, so it depends on the order of its members: the service's
    // type goes third and its code fourth. A case that leaves out wait and quota thereby expects
    // that neither was read.
    const auto detail = [](std::string provider, int status, std::string type, std::string code,
                           std::optional<std::chrono::milliseconds> wait = std::nullopt,
                           QuotaScope quota = QuotaScope::none) {
        return ServiceDetail{std::move(provider), status, std::move(type), std::move(code), wait,
                             quota};
    };
    // The numbers show which source a wait came from: Groq's reset of 7.66s gives 8s through
    // retry-after and 7660ms without it. 2h59m56s is 7200 + 3540 + 56 = 10796 seconds. Groq's
    // tokens limit reads as per minute and its requests limit as per day, whereas the same type
    // from OpenAI reads as per minute.
    const std::vector<Case> cases = {
        {"OpenAI's credit used up is a quota no wait clears", Provider::openai,
         FakeWhisper::openai_insufficient_quota(),
         detail("openai", 429, "insufficient_quota", "insufficient_quota", std::nullopt,
                QuotaScope::per_day),
         ErrorKind::rate_limited},
        {"OpenAI's per-minute limit waits what retry-after says", Provider::openai,
         FakeWhisper::openai_rate_limited(20),
         detail("openai", 429, "requests", "rate_limit_exceeded", 20s, QuotaScope::per_minute),
         ErrorKind::rate_limited},
        {"without retry-after, the reset of the limit that ran out", Provider::openai,
         FakeWhisper::openai_rate_limited(),
         detail("openai", 429, "requests", "rate_limit_exceeded", 1200ms, QuotaScope::per_minute),
         ErrorKind::rate_limited},
        {"Groq's tokens per minute, the wait its retry-after asks", Provider::groq,
         FakeWhisper::groq_rate_limited("tokens", "7.66s"),
         detail("groq", 429, "tokens", "rate_limit_exceeded", 8s, QuotaScope::per_minute),
         ErrorKind::rate_limited},
        {"Groq's tokens per minute without retry-after: the reset of the tokens", Provider::groq,
         FakeWhisper::without_retry_after(FakeWhisper::groq_rate_limited("tokens", "7.66s")),
         detail("groq", 429, "tokens", "rate_limit_exceeded", 7660ms, QuotaScope::per_minute),
         ErrorKind::rate_limited},
        {"Groq's requests per day", Provider::groq,
         FakeWhisper::groq_rate_limited("requests", "2h59m56s"),
         detail("groq", 429, "requests", "rate_limit_exceeded", 10'796'000ms, QuotaScope::per_day),
         ErrorKind::rate_limited},
        {"Groq's requests per day without retry-after", Provider::groq,
         FakeWhisper::without_retry_after(FakeWhisper::groq_rate_limited("requests", "2h59m56s")),
         detail("groq", 429, "requests", "rate_limit_exceeded", 10'796'000ms, QuotaScope::per_day),
         ErrorKind::rate_limited},
        {"retry-after wins over the reset", Provider::groq,
         FakeWhisper::groq_rate_limited("tokens", "7.66s", 3),
         detail("groq", 429, "tokens", "rate_limit_exceeded", 3s, QuotaScope::per_minute),
         ErrorKind::rate_limited},
        {"an overloaded service says when to come back", Provider::groq,
         FakeWhisper::unavailable(7),
         detail("groq", 503, "internal_server_error", "service_unavailable", 7s),
         ErrorKind::unavailable},
        {"a refused key", Provider::groq, FakeWhisper::groq_invalid_key(),
         detail("groq", 401, "invalid_request_error", "invalid_api_key"), ErrorKind::invalid_key},
        {"a code of null is no code; the message is never read", Provider::openai,
         FakeWhisper::invalid_request("file is required", std::nullopt, "file"),
         detail("openai", 400, "invalid_request_error", ""), ErrorKind::other},
        {"Groq's capacity refusal is an outage", Provider::groq, FakeReply::json(498, "{}"),
         detail("groq", 498, "", ""), ErrorKind::unavailable},
        {"a retry-after on a 500 is not a wait the service asked for", Provider::openai,
         [] {
             // The 503 case above does give a wait from retry-after; on this 500 it is dropped,
             // and the detail holds just provider and status.
             FakeReply r = FakeReply::text(500, "<html></html>", "text/html");
             r.headers.emplace_back("Retry-After", "30");
             return r;
         }(),
         detail("openai", 500, "", ""), ErrorKind::unavailable},
    };
    // A set time keeps the results independent of when the test runs.
    const testing::FakeClock clock = testing::FakeClock::at_unix(1'700'000'000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ServiceDetail read = read_error_detail(c.provider, c.reply.status, c.reply.body,
                                                     headers_of(c.reply), clock);
        EXPECT_EQ(read, c.expected);
        EXPECT_EQ(error_kind(read), c.kind);
    }
}

TEST(WhisperErrorReader, ResetDurations) {
    // Parts add up: 2m59.56s is 120 + 59.56 seconds, or 179560ms. 48h would be 172800000ms and is
    // cut to 86400000ms, one day. Spaces around the text are ignored and zero is a valid wait,
    // while a missing unit, a missing number, a minus sign or an unknown unit gives no value.
    const std::vector<std::pair<std::string, std::optional<std::chrono::milliseconds>>> cases = {
        {"7.66s", 7660ms}, {"2m59.56s", 179'560ms}, {"1h2m", 3'720'000ms}, {"350ms", 350ms},
        {" 0s ", 0ms},     {"48h", 86'400'000ms},   {"", std::nullopt},    {"7.66", std::nullopt},
        {"-1s", std::nullopt}, {"1x", std::nullopt}, {"s", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parse_reset_duration(text), expected) << '"' << text << '"';
}

// What the retry loop does with each failure, decided by its kind and detail: a text that
// reads like another failure changes nothing.
TEST(WhisperRetryDecision, ByKindAndDetailNeverByText) {
    namespace eh = error_handling;
    using Kind = eh::ErrorClassification::Kind;
    struct Case {
        std::string name;
        Error error;
        Kind decision;
        std::string code;  // the permanent code, or the retry policy's retries as text
    };
    // The service's type and code stay empty too, which leaves provider, HTTP status, kind and
    // quota to decide on.
    const auto answered = [](int status, ErrorKind kind, QuotaScope quota = QuotaScope::none) {
        ServiceDetail d{"groq", status, "", "", std::nullopt, quota};
        // The text says something else entirely: it must not count.
        return Error("API error: timed out, connection reset, insufficient_quota", kind, d);
    };
    // The HTTP status is not set here: kTimedOutStatus marks the timeout, and the message names a
    // 401 that must not turn the decision into a refused key.
    const auto unanswered = [] {
        ServiceDetail d;
        d.provider = "groq";
        d.status = std::string(platform::kTimedOutStatus);
        return Error("API error (401 Unauthorized)", ErrorKind::unavailable, d);
    };
    // The kind alone does not settle the decision. Under unavailable, a 503 gets 4 retries, a 502
    // gets 3 and a 408 gets 2; under rate_limited, the quota scope chooses between giving up and 5
    // retries; under other, a 422 is conditional and a 400 permanent.
    const std::vector<Case> cases = {
        {"a refused key", answered(401, ErrorKind::invalid_key), Kind::Permanent, "UNAUTHORIZED"},
        {"a per-day quota", answered(429, ErrorKind::rate_limited, QuotaScope::per_day),
         Kind::Permanent, "QUOTA_EXCEEDED"},
        {"a per-minute limit", answered(429, ErrorKind::rate_limited, QuotaScope::per_minute),
         Kind::Retryable, "5"},
        {"an overloaded service", answered(503, ErrorKind::unavailable), Kind::Retryable, "4"},
        {"a server error", answered(502, ErrorKind::unavailable), Kind::Retryable, "3"},
        {"a request timeout", answered(408, ErrorKind::unavailable), Kind::Retryable, "2"},
        {"Groq's anomaly", answered(422, ErrorKind::other), Kind::Conditional, ""},
        {"a bad request", answered(400, ErrorKind::other), Kind::Permanent, "BAD_REQUEST"},
        {"no answer in time", unanswered(), Kind::Retryable, "3"},
        {"an unreadable answer",
         Error("Failed to parse API response: connection closed", ErrorKind::bad_answer),
         Kind::Permanent, "UNKNOWN_ERROR"},
        {"a local failure", Error("Failed to read audio file: timed out"), Kind::Permanent,
         "UNKNOWN_ERROR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const eh::ErrorClassification decided = eh::classify_service_error(c.error);
        // Checked with an ASSERT because the meaning of code depends on the decision. For a
        // conditional one neither branch below applies, so its empty code is not compared.
        ASSERT_EQ(decided.kind(), c.decision);
        if (const auto* p = decided.permanent()) {
            EXPECT_EQ(p->code, c.code);
        }
        if (const auto* r = decided.retryable()) {
            EXPECT_EQ(std::to_string(r->max_retries), c.code);
        }
    }
}

TEST(WhisperEndpoints, EveryAddressOfEitherService) {
    // There is no fixture here, so the test sets and resets the shared origins itself. Different
    // hosts and ports show that each provider reads its own origin.
    platform::ServiceOrigins origins = platform::default_service_origins();
    origins.openai = "http://127.0.0.2:81";
    origins.groq = "http://127.0.0.3:82";
    platform::set_service_origins(origins);
    EXPECT_EQ(transcriptions_url(Provider::openai), "http://127.0.0.2:81/v1/audio/transcriptions");
    EXPECT_EQ(transcriptions_url(Provider::groq),
              "http://127.0.0.3:82/openai/v1/audio/transcriptions");
    EXPECT_EQ(models_url(Provider::groq), "http://127.0.0.3:82/openai/v1/models");
    // Ids are matched by exact case, so a capital letter gives no provider.
    EXPECT_EQ(provider_from_id("groq"), Provider::groq);
    EXPECT_EQ(provider_from_id("Groq"), std::nullopt);
    // The checks above are EXPECTs, which go on after a failure, so the origins are reset even
    // when one of them fails.
    platform::reset_service_origins();
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::services::whisper
