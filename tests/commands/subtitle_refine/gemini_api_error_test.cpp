/*
 * Checks that a failed or unreadable Gemini reply yields an error text and a log line holding
 * nothing the service wrote beyond a status word. The first test feeds HTTP statuses and bodies to
 * the error builder, then compares both the returned text and the single warning logged on the
 * way. The second gives broken JSON to the answer reader and expects the parser's position and
 * complaint without the input. Both plant the same marker string in bodies and rely on exact
 * comparison, so a change of wording in either function has to be made here too.
 */
#include "commands/subtitle_refine/gemini_api_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "commands/subtitle_refine/refine_types.h"
#include "support/fake_servers.h"
#include "support/log_capture.h"

namespace tarnwick::commands::subtitle_refine {
namespace TARNWICK_UNITY_ID {

// Stands for whatever a service or proxy may write into an error body.
constexpr std::string_view kSecret = "violet-otter-4411";

// Cases that need another shape of body write their JSON or HTML out themselves.
std::string google_error(int code, std::string_view status, std::string_view message) {
    return tarnwick::testing::FakeGemini::bare_error_body(code, status, message);
}

// The provider status is UNKNOWN unless the body is JSON whose error object has a string status
// that reads as a status word: free text and a run of 65 letters are both refused. The region
// reason is a fixed word set by the error's own message, so the message itself is never copied.
TEST(SanitizedGeminiApiError, KeepsTheStatusWordAndTheSafeReasonOnly) {
    const std::string secret(kSecret);
    // Mixed case shows that the region wording is matched whatever its case; the marker at the end
    // shows that a match does not let the rest of the message through.
    const std::string region = "User LOCATION is not Supported for the API use. " + secret;
    struct Case {
        const char* name;
        std::uint16_t status;
        std::string body;
        // The whole returned text, compared exactly, so an extra field fails the case as well as a
        // missing one.
        std::string text;
        std::string google_status;  // as logged
    };
    // Near misses matter most here. An error that is a plain string starting with UNAVAILABLE
    // still gives UNKNOWN, and the region words give no reason when they stand in details, in a
    // top-level message or inside an array. Status 599 has no standard phrase, so it takes the
    // placeholder, yet its number is still reported.
    const std::vector<Case> cases = {
        {"quota", 429, google_error(429, "RESOURCE_EXHAUSTED", "Quota " + secret),
         "Gemini API error (429 Too Many Requests): provider_status=RESOURCE_EXHAUSTED "
         "http_status=429",
         "RESOURCE_EXHAUSTED"},
        {"a proxy's page", 502, "<html><body>" + secret + "</body></html>",
         "Gemini API error (502 Bad Gateway): provider_status=UNKNOWN http_status=502", "UNKNOWN"},
        {"empty body", 500, "",
         "Gemini API error (500 Internal Server Error): provider_status=UNKNOWN http_status=500",
         "UNKNOWN"},
        {"error is not an object", 503, R"({"error":"UNAVAILABLE )" + secret + R"("})",
         "Gemini API error (503 Service Unavailable): provider_status=UNKNOWN http_status=503",
         "UNKNOWN"},
        {"status is a number", 500, R"({"error":{"status":500,"message":")" + secret + R"("}})",
         "Gemini API error (500 Internal Server Error): provider_status=UNKNOWN http_status=500",
         "UNKNOWN"},
        {"status is free text", 400, google_error(400, "invalid " + secret, "m"),
         "Gemini API error (400 Bad Request): provider_status=UNKNOWN http_status=400", "UNKNOWN"},
        {"status is longer than a status word", 400,
         google_error(400, std::string(65, 'X'), secret),
         "Gemini API error (400 Bad Request): provider_status=UNKNOWN http_status=400", "UNKNOWN"},
        {"region refusal in mixed case", 400, google_error(400, "FAILED_PRECONDITION", region),
         "Gemini API error (400 Bad Request): provider_status=FAILED_PRECONDITION "
         "http_status=400 reason=GEMINI_REGION_UNSUPPORTED",
         "FAILED_PRECONDITION"},
        {"region words under another member", 400,
         utils::dump_json(
             utils::Json{{"error", {{"details", region}, {"status", "X"}}}, {"message", region}}),
         "Gemini API error (400 Bad Request): provider_status=X http_status=400", "X"},
        {"message is not a text", 400, R"({"error":{"message":[")" + region + R"("]}})",
         "Gemini API error (400 Bad Request): provider_status=UNKNOWN http_status=400", "UNKNOWN"},
        {"no standard phrase", 599, "",
         "Gemini API error (599 <unknown status code>): provider_status=UNKNOWN http_status=599",
         "UNKNOWN"},
        {"teapot", 418, "",
         "Gemini API error (418 I'm a teapot): provider_status=UNKNOWN http_status=418", "UNKNOWN"},
        {"too large", 413, google_error(413, "INVALID_ARGUMENT", secret),
         "Gemini API error (413 Payload Too Large): provider_status=INVALID_ARGUMENT "
         "http_status=413",
         "INVALID_ARGUMENT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the count of one record below covers this call alone.
        tarnwick::testing::LogCapture logs("debug");

        const std::string text = sanitized_gemini_api_error(
            "implicit_cache_generate", "gemini-2.5-flash-lite", c.status, c.body);

        EXPECT_EQ(text, c.text);
        const auto records = logs.records();
        // Must stop the test on failure, as the lines after it index the first record.
        ASSERT_EQ(records.size(), 1U);
        EXPECT_EQ(records[0].level, logger::Level::Warn);
        EXPECT_EQ(records[0].target, kLogTarget);
        EXPECT_EQ(records[0].message,
                  "[Sub:Refine] Gemini API request failed provider=gemini "
                  "model=gemini-2.5-flash-lite http_status=" +
                      std::to_string(c.status) + " google_status=" + c.google_status +
                      " status=implicit_cache_generate");
        // States the rule apart from the exact texts, so it still holds if an expected text is
        // edited carelessly. The log check looks at whole lines, not just the message field.
        EXPECT_EQ(text.find(secret), std::string::npos);
        EXPECT_FALSE(logs.any_line_contains(secret));
    }
}

// A 2xx answer that does not read: the reader's words, none of the answer's.
TEST(GeminiAnswerJson, ReadErrorsQuoteNothingOfTheAnswer) {
    const std::string secret(kSecret);
    struct Case {
        std::string body;
        std::string error;
    };
    // Columns count from 1. The unclosed string is a quote and the 17-character marker, 18
    // characters in all, so the error falls at column 19, just past the end. The object takes 7
    // characters, so the stray text after it is reported at column 8. The overflow message leaves
    // out the number that caused it.
    for (const Case& c : std::vector<Case>{
             {"<html>" + secret,
              "parse error at line 1, column 1: syntax error while parsing value - invalid "
              "literal"},
             {"\"" + secret,
              "parse error at line 1, column 19: syntax error while parsing value - invalid "
              "string: missing closing quote"},
             {"",
              "parse error at line 1, column 1: syntax error while parsing value - unexpected end "
              "of input; expected '[', '{', or a literal"},
             {R"({"a":1})" + secret,
              "parse error at line 1, column 8: syntax error while parsing value - invalid "
              "literal"},
             {"1e99999", "number overflow parsing"},
         }) {
        auto read = read_gemini_answer_json(c.body);
        // Comes before the error is read, since only a failed result holds one.
        ASSERT_FALSE(read.has_value()) << c.body;
        EXPECT_EQ(read.error().message, c.error) << c.body;
    }
    // Valid JSON with blanks around it must still be read, which a reader refusing everything
    // would fail.
    auto read = read_gemini_answer_json(R"( {"totalTokens": 7} )");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->at("totalTokens"), 7);
}

}  // namespace
}  // namespace tarnwick::commands::subtitle_refine
