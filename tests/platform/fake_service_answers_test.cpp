// The provider fakes answer what no route serves, and Groq's rate limits, as the services do.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "support/fake_servers.h"
#include "utils/json_text.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

using utils::Json;

// Sends real requests to each fake and checks status, content type and body, so the server's
// fallback is tested and not just the helpers that build the replies.
TEST(FakeServiceAnswers, APathNoRouteServesIsRefusedInTheServicesOwnWords) {
    FakeProviders fakes;
    // Belongs to no provider and so gives the control case: a plain text 404 with no service's
    // wording.
    FakeServer plain("127.0.0.5");
    auto client = platform::HttpClient::create();
    ASSERT_TRUE(client.has_value());
    // The expected body comes from the fake's own helper, so the Gemini case shows that the server
    // falls back to that reply, not that its wording is right.
    const Json google_not_found = Json::parse(FakeGemini::not_found().body);
    // The two nullptr members become JSON null. The comparison below needs them present with that
    // value; a reply that left them out would not be equal.
    const auto openai_invalid_url = [](const std::string& what) {
        return Json{{"error",
                     {{"message", "Invalid URL (" + what + ")"},
                      {"type", "invalid_request_error"},
                      {"param", nullptr},
                      {"code", nullptr}}}};
    };
    struct Case {
        std::string name;
        // A reference, so the servers must outlive the table; they are declared before it for that
        // reason.
        const FakeServer& server;
        std::string method;
        std::string path;
        std::string content_type;
        std::optional<Json> json;  // else the plain body "not found"
    };
    const std::vector<Case> cases = {
        {"Gemini", fakes.gemini, "GET", "/v1beta/tunedModels", "application/json",
         google_not_found},
        {"OpenAI", fakes.openai, "POST", "/v1/audio/translations", "application/json",
         openai_invalid_url("POST /v1/audio/translations")},
        {"Groq names the method and path it was asked", fakes.groq, "GET",
         "/openai/v1/audio/transcriptions", "application/json",
         openai_invalid_url("GET /openai/v1/audio/transcriptions")},
        {"Groq, a path without its /openai prefix", fakes.groq, "POST", "/v1/audio/transcriptions",
         "application/json", openai_invalid_url("POST /v1/audio/transcriptions")},
        {"a server of no service", plain, "GET", "/anything", "text/plain", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::HttpRequest r;
        r.method = c.method;
        // Every request carries a query, while the expected messages name the bare path. A fake
        // that echoed the whole target would fail here.
        r.url = c.server.origin() + c.path + "?x=1";
        if (c.method == "POST")
            r.body = std::string("{}");
        auto response = client->send(r);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 404);
        // Only the start is compared, which leaves room for a parameter such as a charset after
        // the media type.
        EXPECT_TRUE(response->header("content-type").value_or("").starts_with(c.content_type))
            << response->header("content-type").value_or("");
        // Parsed values are compared, so spacing in the served body makes no difference.
        if (c.json)
            EXPECT_EQ(Json::parse(response->body), *c.json) << response->body;
        else
            EXPECT_EQ(response->body, "not found");
    }
}

// The header holds whole seconds, rounded up so that a client never returns too early: 2m59.56s is
// 179.56 seconds and gives 180, 350ms gives 1, and 0s stays 0.
TEST(FakeServiceAnswers, GroqsRateLimitSaysInRetryAfterWhenItsLimitResets) {
    struct Case {
        std::string limit;
        std::string reset;
        // Takes the place of the value worked out from reset when present. Zero counts as present,
        // so the last row gives 0 and not 10796.
        std::optional<int> asked;
        std::string retry_after;
    };
    for (const Case& c : std::vector<Case>{
             {"tokens", "7.66s", std::nullopt, "8"},
             {"tokens", "3s", std::nullopt, "3"},
             {"tokens", "0s", std::nullopt, "0"},
             {"tokens", "350ms", std::nullopt, "1"},
             {"tokens", "2m59.56s", std::nullopt, "180"},
             {"requests", "2h59m56s", std::nullopt, "10796"},
             {"requests", "1h0m0.5s", std::nullopt, "3601"},
             {"tokens", "7.66s", 3, "3"},
             {"requests", "2h59m56s", 0, "0"},
         }) {
        SCOPED_TRACE(c.limit + " " + c.reset);
        const FakeReply reply = FakeWhisper::groq_rate_limited(c.limit, c.reset, c.asked);
        EXPECT_EQ(reply.status, 429);
        // Collected in a list so that a header sent twice fails the comparison, which keeping only
        // the last value would hide.
        std::vector<std::string> retry_afters;
        std::optional<std::string> reset;
        for (const auto& [name, value] : reply.headers) {
            if (name == "retry-after")
                retry_afters.push_back(value);
            // The header name depends on which limit was hit, and its value must be the reset text
            // unrounded, unlike retry-after.
            if (name == "x-ratelimit-reset-" + c.limit)
                reset = value;
        }
        EXPECT_EQ(retry_afters, std::vector<std::string>{c.retry_after});
        EXPECT_EQ(reset, c.reset);

        const FakeReply bare = FakeWhisper::without_retry_after(reply);
        EXPECT_EQ(bare.body, reply.body);
        // One header fewer, together with the loop below, shows that retry-after was removed and
        // nothing else was.
        EXPECT_EQ(bare.headers.size(), reply.headers.size() - 1);
        for (const auto& header : bare.headers)
            EXPECT_NE(header.first, "retry-after");
    }
    // Whatever its case, as a test may have written it.
    FakeReply shouted = FakeWhisper::unavailable(7);
    // Replaces whatever headers the helper set, leaving one to be removed and one that must
    // survive. HTTP header names ignore case, so the removal has to as well.
    shouted.headers = {{"Retry-After", "7"}, {"x-request-id", "req_1"}};
    EXPECT_EQ(FakeWhisper::without_retry_after(shouted).headers,
              (std::vector<std::pair<std::string, std::string>>{{"x-request-id", "req_1"}}));
}

// Leading units that are zero are left out, but once a larger unit is written the smaller ones
// follow even at zero: 60 gives 1m0s and 3600 gives 1h0m0s. The last row is 2 * 3600 + 59 * 60 +
// 56 = 10796.
TEST(FakeServiceAnswers, GroqDurationsAreWrittenAsGroqWritesThem) {
    using std::chrono::seconds;
    for (const auto& [d, text] : std::vector<std::pair<seconds, std::string>>{
             {seconds(0), "0s"},
             {seconds(3), "3s"},
             {seconds(59), "59s"},
             {seconds(60), "1m0s"},
             {seconds(179), "2m59s"},
             {seconds(3600), "1h0m0s"},
             {seconds(10796), "2h59m56s"},
         }) {
        EXPECT_EQ(FakeWhisper::groq_duration(d), text) << d.count();
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
