/*
 * These tests cover how Gemini's error bodies and answers are turned into the program's own terms.
 * An error body is read into a ServiceDetail, from which error_kind picks the kind and detail_text
 * writes a short text without the service's own message. An error object may also arrive inside a
 * successful answer and goes through the same fields. The last tests read retry delays, join the
 * text parts of an answer and tell when its content was withheld.
 */
#include "services/gemini/gemini_errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/gemini/gemini_answers.h"
#include "support/fake_servers.h"
#include "utils/json_text.h"

namespace tarnwick::services::gemini {
namespace TARNWICK_UNITY_ID {

using std::chrono::milliseconds;

using testing::FakeGemini;

std::string quota_429(std::string_view quota_id, std::string_view delay) {
    return FakeGemini::quota_error_body(
        "You exceeded your current quota ... Please retry in 38.2s.", quota_id, delay);
}

TEST(GeminiErrorReader, ReadsTheDocumentedDetailsIntoFieldsAndKind) {
    struct Case {
        std::string name;
        int status;
        std::string body;
        // Says whether the request was addressed to a model. It decides what a 404 means:
        // model_unavailable for a model, other for anything else.
        Address address;
        // The status word as read, "UNKNOWN" when the body has none that is acceptable.
        std::string word;
        std::string reason;
        std::optional<milliseconds> delay;
        QuotaScope quota;
        ErrorKind kind;
    };
    // The kind does not follow from the HTTP status alone. A 400 is an invalid key only with one
    // of the API key reasons, and a plain INVALID_ARGUMENT stays other. A 403 counts as an invalid
    // key even when its words are unusable, and a 502 with an HTML body is still unavailable. The
    // quota scope is taken from the quota's name, where PerMinute or PerDay may stand in different
    // places, and "0.250s" becomes 250 ms.
    const std::vector<Case> cases = {
        {"per-minute quota", 429,
         quota_429("GenerateRequestsPerMinutePerProjectPerModel-FreeTier", "38s"), Address::model,
         "RESOURCE_EXHAUSTED", "", milliseconds(38000), QuotaScope::per_minute,
         ErrorKind::rate_limited},
        {"per-day quota", 429,
         quota_429("GenerateRequestsPerDayPerProjectPerModel-FreeTier", "1.5s"), Address::model,
         "RESOURCE_EXHAUSTED", "", milliseconds(1500), QuotaScope::per_day,
         ErrorKind::rate_limited},
        {"token quota per minute", 429,
         quota_429("GenerateContentInputTokensPerModelPerMinute-FreeTier", "0.250s"),
         Address::model, "RESOURCE_EXHAUSTED", "", milliseconds(250), QuotaScope::per_minute,
         ErrorKind::rate_limited},
        {"wrong key", 400, FakeGemini::refused_key().body, Address::model, "INVALID_ARGUMENT",
         "API_KEY_INVALID", std::nullopt, QuotaScope::none, ErrorKind::invalid_key},
        {"expired key", 400, FakeGemini::expired_key().body, Address::other, "INVALID_ARGUMENT",
         "API_KEY_EXPIRED", std::nullopt, QuotaScope::none, ErrorKind::invalid_key},
        {"a plain bad request", 400,
         R"({"error":{"code":400,"message":"x","status":"INVALID_ARGUMENT"}})", Address::model,
         "INVALID_ARGUMENT", "", std::nullopt, QuotaScope::none, ErrorKind::other},
        {"region refused (no reason of its own)", 400,
         R"({"error":{"code":400,"message":"User location is not supported for the API use.","status":"FAILED_PRECONDITION"}})",
         Address::model, "FAILED_PRECONDITION", "GEMINI_REGION_UNSUPPORTED", std::nullopt,
         QuotaScope::none, ErrorKind::other},
        {"region refused as a bad request", 400, FakeGemini::location_unsupported().body,
         Address::model, "INVALID_ARGUMENT", "GEMINI_REGION_UNSUPPORTED", std::nullopt,
         QuotaScope::none, ErrorKind::other},
        {"a gone model", 404, FakeGemini::gone_model("gemini-2.5-flash").body, Address::model,
         "NOT_FOUND", "", std::nullopt, QuotaScope::none, ErrorKind::model_unavailable},
        {"404 of something else", 404, FakeGemini::not_found().body, Address::other, "NOT_FOUND",
         "", std::nullopt, QuotaScope::none, ErrorKind::other},
        {"overloaded, with a wait", 503, FakeGemini::overloaded("7s").body, Address::model,
         "UNAVAILABLE", "", milliseconds(7000), QuotaScope::none, ErrorKind::unavailable},
        {"not JSON", 502, "<html>Bad Gateway</html>", Address::model, "UNKNOWN", "", std::nullopt,
         QuotaScope::none, ErrorKind::unavailable},
        {"free text where a code belongs", 403,
         R"({"error":{"code":403,"status":"no such word","details":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"see https://x"}]}})",
         Address::model, "UNKNOWN", "", std::nullopt, QuotaScope::none, ErrorKind::invalid_key},
        {"a detail of a foreign type is ignored", 429,
         R"({"error":{"code":429,"status":"RESOURCE_EXHAUSTED","details":[{"@type":"example.com/RetryInfo","retryDelay":"9s"}]}})",
         Address::model, "RESOURCE_EXHAUSTED", "", std::nullopt, QuotaScope::none,
         ErrorKind::rate_limited},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ServiceDetail d = read_error_detail(c.status, c.body);
        EXPECT_EQ(d.provider, "gemini");
        EXPECT_EQ(d.http_status, c.status);
        EXPECT_EQ(d.status, c.word);
        EXPECT_EQ(d.reason, c.reason);
        // Both sides are optional, so a delay that is absent differs from one of 0 ms.
        EXPECT_EQ(d.retry_delay, c.delay);
        EXPECT_EQ(d.quota, c.quota);
        EXPECT_EQ(error_kind(d, c.address), c.kind);
        // Nothing of the service's message reaches the text.
        const std::string text = detail_text(d);
        // This phrase stands in the message built by quota_429, so finding it would mean that the
        // message had been copied.
        EXPECT_EQ(text.find("quota ..."), std::string::npos);
        EXPECT_EQ(text.find("not valid"), std::string::npos);
    }
}

// Only a short upper-case word of the error object passes as the status; everything else,
// free text included, reads "UNKNOWN".
TEST(GeminiErrorReader, StatusIsAShortCodeWordOfTheErrorObjectOrUnknown) {
    // The longest word that passes: 64 characters are accepted, and the row with one more "A"
    // makes 65 and reads "UNKNOWN".
    const std::string longest(64, 'A');
    // The row with INTERNAL holds a JSON escape, which decodes to a real line break. Accepted as
    // it stands, it would let the body start a line of its own in the text made by detail_text.
    // Digits and underscores are allowed, as in HTTP_2_0, but not lower case, blanks or an empty
    // word. A status outside the error object does not count.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"error":{"code":429,"status":"RESOURCE_EXHAUSTED","message":"m"}})", "RESOURCE_EXHAUSTED"},
        {R"({"error":{"status":"HTTP_2_0"}})", "HTTP_2_0"},
        {R"({"error":{"status":")" + longest + R"("}})", longest},
        {R"({"error":{"status":")" + longest + R"(A"}})", "UNKNOWN"},
        {R"({"error":{"status":"resource_exhausted"}})", "UNKNOWN"},
        {R"({"error":{"status":"NOT FOUND"}})", "UNKNOWN"},
        {R"({"error":{"status":"INTERNAL\nforged=1"}})", "UNKNOWN"},
        {R"({"error":{"status":""}})", "UNKNOWN"},
        {R"({"error":{"status":7}})", "UNKNOWN"},
        {R"({"error":{"status":null}})", "UNKNOWN"},
        {R"({"error":"x"})", "UNKNOWN"},
        {R"({"status":"OK"})", "UNKNOWN"},
        {"[]", "UNKNOWN"},
        {"", "UNKNOWN"},
        {"Unknown error", "UNKNOWN"},
        {"Forbidden", "UNKNOWN"},
    };
    for (const auto& [body, status] : cases)
        EXPECT_EQ(read_error_detail(400, body).status, status) << body;
}

// The region refusal has no reason code of its own: only an error object's string message
// saying so yields one, and a body in any other shape yields none.
TEST(GeminiErrorReader, OnlyTheRegionRefusalsMessageYieldsTheRegionReason) {
    // The body and whether it should yield the region reason. The HTTP status is 400 for each row,
    // so only the body makes the difference.
    struct Case {
        const char* body;
        bool region;
    };
    for (const Case& c : {
             // The comparison ignores letter case, and an odd neighbour such as a "details" string
             // does not spoil it. The same sentence as the error itself, at the top level, in an
             // array or as plain text yields nothing. Neither does JSON cut short, which shows
             // that the raw body is not searched for the phrase.
             Case{R"({"error":{"code":400,"message":"User location is not supported for the API use.","status":"FAILED_PRECONDITION"}})",
                  true},
             Case{R"({"error":{"message":"USER LOCATION IS NOT SUPPORTED FOR THE API USE"}})", true},
             Case{R"({"error":{"message":"User location is not supported for the API use.","details":"secret"}})",
                  true},
             // The free tier refused in a country it does not serve.
             Case{R"({"error":{"code":400,"message":"Gemini API free tier is not available in your country. Please enable billing on your project in Google AI Studio.","status":"FAILED_PRECONDITION"}})",
                  true},
             Case{R"({"error":{"message":"API key not valid","status":"INVALID_ARGUMENT"}})", false},
             Case{R"({"error":{"message":42}})", false},
             Case{R"({"error":{"message":"other"}})", false},
             Case{R"({"error":"User location is not supported for the API use."})", false},
             Case{R"({"message":"User location is not supported for the API use."})", false},
             Case{R"(["User location is not supported for the API use."])", false},
             Case{"User location is not supported for the API use.", false},
             Case{R"({"error":{"message":"User location is not supported for the API use."})",
                  false},  // cut short
             Case{"<html>oops</html>", false},
             Case{"", false},
         }) {
        const ServiceDetail d = read_error_detail(400, c.body);
        // An empty reason stands for none, and detail_text then leaves out the "reason=" part
        // altogether.
        EXPECT_EQ(d.reason, c.region ? std::string(kRegionUnsupported) : std::string()) << c.body;
        // The reason is all of the body that reaches the text.
        EXPECT_EQ(detail_text(d), c.region ? "provider_status=" + d.status +
                                                 " http_status=400 reason=GEMINI_REGION_UNSUPPORTED"
                                           : "provider_status=" + d.status + " http_status=400")
            << c.body;
    }
}

TEST(GeminiErrorReader, AnErrorInsideA200AnswerReadsLikeItsStatus) {
    // The same body as a real 429, but read as an answer, as it would be when the HTTP status said
    // 200.
    const auto doc = utils::Json::parse(quota_429("GenerateRequestsPerDayPerProjectPerModel-FreeTier", "5s"));
    const AnswerPiece piece = read_answer(doc);
    // Must hold before the lines below look into the optional.
    ASSERT_TRUE(piece.error.has_value());
    // The status comes from the code inside the error object, as read_answer is given no HTTP
    // status.
    EXPECT_EQ(piece.error->http_status, 429);
    EXPECT_EQ(piece.error->quota, QuotaScope::per_day);
    // Takes the inner object itself, without the "error" wrapper that read_error_detail expects.
    // With no code to go by, it counts as a 500, which makes its kind unavailable.
    const ServiceDetail no_code = read_error_object(utils::Json::parse(R"({"status":"INTERNAL"})"));
    EXPECT_EQ(no_code.http_status, 500);
    EXPECT_EQ(error_kind(no_code), ErrorKind::unavailable);
}

TEST(GeminiErrorReader, AWrongKeyReadsInvalidApiKeyWithGeminiNamed) {
    // Filled in by hand, so this test depends only on how the error is built and not on how a body
    // is read.
    ServiceDetail d;
    d.provider = "gemini";
    d.http_status = 400;
    d.status = "INVALID_ARGUMENT";
    d.reason = "API_KEY_INVALID";
    // The caller supplies the sentence and the detail text, and service_error derives the kind
    // from the detail and adds the closing hint about the key with the service's name.
    const Error e = service_error("Gemini API error (400 Bad Request): " + detail_text(d), d);
    EXPECT_EQ(e.kind, ErrorKind::invalid_key);
    EXPECT_EQ(e.message,
              "Gemini API error (400 Bad Request): provider_status=INVALID_ARGUMENT http_status=400 "
              "reason=API_KEY_INVALID - Invalid API key (Gemini)");
    // The detail travels with the error, so later code can use its fields without taking the
    // message apart.
    EXPECT_EQ(e.service, d);
}

TEST(GeminiRetryDelay, ReadsTheServicesDurationsOnly) {
    // The number may have a fraction but must be followed by exactly "s". A wait too short for a
    // whole millisecond is rounded up, so 0.0001 s gives 1 ms and not 0, while "0s" stays 0. A
    // sign, a leading blank, another unit or no unit gives nothing, and so does 999999s, which is
    // well formed but beyond what is accepted.
    const std::vector<std::pair<std::string, std::optional<milliseconds>>> cases = {
        {"38s", milliseconds(38000)}, {"1.5s", milliseconds(1500)}, {"0s", milliseconds(0)},
        {"0.0001s", milliseconds(1)}, {"38", std::nullopt},         {"s", std::nullopt},
        {"-3s", std::nullopt},        {"3ms", std::nullopt},
        {"999999s", std::nullopt},    {" 3s", std::nullopt},        {"", std::nullopt},
    };
    for (const auto& [text, delay] : cases)
        EXPECT_EQ(parse_retry_delay(text), delay) << text;
}

// The text and the reason for withholding are read separately, so an answer can have both, as the
// recitation row does with its "x".
TEST(GeminiAnswerReader, JoinsEveryPartButThoughtsAndTellsWithheldContent) {
    struct Case {
        std::string name;
        std::string answer;
        std::string text;
        // Empty when the answer counts as delivered, otherwise the service's own word for the
        // refusal.
        std::optional<std::string> withheld;
    };
    // The first row splits one JSON text across two parts: [{"a": and 1}] must be joined with
    // nothing in between. A part marked as a thought is dropped, but a signature on a part does
    // not exclude its text. MAX_TOKENS only means that the answer was cut off, so it is not a
    // refusal.
    const std::vector<Case> cases = {
        {"two parts", R"({"candidates":[{"content":{"parts":[{"text":"[{\"a\":"},{"text":"1}]"}]},"finishReason":"STOP"}]})",
         R"([{"a":1}])", std::nullopt},
        {"thought and signature parts",
         R"({"candidates":[{"content":{"parts":[{"text":"hmm","thought":true},{"text":"","thoughtSignature":"c2ln"},{"text":"ok","thoughtSignature":"c2ln"}]}}]})",
         "ok", std::nullopt},
        {"cut off is not withheld", R"({"candidates":[{"content":{"parts":[{"text":"par"}]},"finishReason":"MAX_TOKENS"}]})",
         "par", std::nullopt},
        {"prohibited content", R"({"candidates":[{"finishReason":"PROHIBITED_CONTENT"}]})", "",
         "PROHIBITED_CONTENT"},
        {"recitation", R"({"candidates":[{"content":{"parts":[{"text":"x"}]},"finishReason":"RECITATION"}]})", "x",
         "RECITATION"},
        {"blocklist", R"({"candidates":[{"finishReason":"BLOCKLIST"}]})", "", "BLOCKLIST"},
        {"spii", R"({"candidates":[{"finishReason":"SPII"}]})", "", "SPII"},
        {"the prompt refused", R"({"promptFeedback":{"blockReason":"OTHER"}})", "", "OTHER"},
        {"the prompt's reason goes first",
         R"({"promptFeedback":{"blockReason":"SAFETY"},"candidates":[{"finishReason":"OTHER"}]})", "",
         "SAFETY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AnswerPiece piece = read_answer(utils::Json::parse(c.answer));
        EXPECT_EQ(piece.text, c.text);
        // The prompt's block reason takes precedence over the finish reason, which is why the last
        // row gives SAFETY and not OTHER.
        EXPECT_EQ(withheld_reason(piece.block_reason, piece.finish_reason), c.withheld);
    }
    const Error blocked = blocked_error("PROHIBITED_CONTENT");
    EXPECT_EQ(blocked.message,
              "Gemini blocked the request: blocked by the model's safety filter (PROHIBITED_CONTENT)");
    // A refusal by the safety filter is filed as a bad answer, apart from kinds such as
    // invalid_key or unavailable.
    EXPECT_EQ(blocked.kind, ErrorKind::bad_answer);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::services::gemini
