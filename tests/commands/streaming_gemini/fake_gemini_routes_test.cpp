// The Gemini fake's routes that later features build on answer in the service's shapes.

#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "support/fake_servers.h"
#include "utils/json_text.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

using utils::Json;

TEST(FakeGeminiRoutes, GenerationTokensCachesAndKeys) {
    FakeGemini gemini;
    gemini.accept_only_key("good");
    gemini.set_generation({"Hal", "lo"}, "MAX_TOKENS");
    auto client = platform::HttpClient::create();
    ASSERT_TRUE(client.has_value());

    // The lambda returns a value, so it cannot use ASSERT, which returns without one. A failed
    // send is noted by EXPECT and yields a default response, so nothing dereferences a missing
    // one.
    auto post = [&](const std::string& method, const std::string& path, const std::string& body,
                    const std::string& key = "good") {
        platform::HttpRequest r;
        r.method = method;
        r.url = gemini.origin() + path;
        r.headers = {{"Content-Type", "application/json"}, {"x-goog-api-key", key}};
        // An empty string leaves the body unset, so the DELETE calls below carry none.
        if (!body.empty())
            r.body = body;
        auto response = client->send(r);
        EXPECT_TRUE(response.has_value());
        return response ? *response : platform::HttpResponse{};
    };

    const auto generated = post("POST", "/v1beta/models/gemini-2.5-flash:generateContent", "{}");
    ASSERT_EQ(generated.status, 200);
    const Json answer = Json::parse(generated.body);
    // The pieces "Hal" and "lo" come joined here, while the streaming route below sends one event
    // for each.
    EXPECT_EQ(answer["candidates"][0]["content"]["parts"][0]["text"], "Hallo");
    EXPECT_EQ(answer["candidates"][0]["finishReason"], "MAX_TOKENS");

    const auto streamed =
        post("POST", "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse", "{}");
    EXPECT_EQ(streamed.header("content-type"), "text/event-stream");
    // The finish reason and the usage belong to the last event only.
    EXPECT_EQ(streamed.body, FakeGemini::sse_event("Hal") +
                                 FakeGemini::sse_event("lo", "MAX_TOKENS", /*with_usage=*/true));

    gemini.set_token_count(1234);
    const auto counted = post("POST", "/v1beta/models/gemini-2.5-flash:countTokens", "{}");
    EXPECT_EQ(Json::parse(counted.body)["totalTokens"], 1234);

    const auto created =
        post("POST", "/v1beta/cachedContents", R"({"model":"models/gemini-2.5-flash"})");
    const Json cache = Json::parse(created.body);
    EXPECT_EQ(cache["model"], "models/gemini-2.5-flash");
    // The name is chosen by the server and forms the rest of the path after /v1beta/ when the
    // cache is deleted.
    const std::string name = cache["name"];
    EXPECT_EQ(gemini.live_caches(), std::vector<std::string>{name});
    EXPECT_EQ(post("DELETE", "/v1beta/" + name, "").status, 200);
    // Deleting the same name twice shows that the first call really removed the entry.
    EXPECT_EQ(post("DELETE", "/v1beta/" + name, "").status, 404);
    EXPECT_TRUE(gemini.live_caches().empty());

    // A wrong key is answered with 400, so callers have to tell it from other bad requests by the
    // API_KEY_INVALID in the body.
    const auto refused = post("POST", "/v1beta/cachedContents", "{}", "bad");
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("API_KEY_INVALID"), std::string::npos);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
