#include "services/gemini/gemini_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarnwick::services::gemini {
namespace TARNWICK_UNITY_ID {

using namespace std::chrono_literals;

// The key travels once, in its header, and only where there is one to send; a key that could
// end its header early builds nothing.
TEST(GeminiRequestBuilder, TheKeyGoesOnceInItsHeaderOrNothingIsBuilt) {
    auto keyed = build_request({.url = "http://127.0.0.1:1/v1beta/models",
                                .api_key = "AIza-key",
                                .body = std::string("{}"),
                                .headers = {{"X-Goog-Upload-Command", "start"}}});
    ASSERT_TRUE(keyed.has_value()) << keyed.error().message;
    EXPECT_EQ(platform::find_header(keyed->headers, "x-goog-api-key"), "AIza-key");
    EXPECT_EQ(platform::find_header(keyed->headers, "content-type"), "application/json");
    EXPECT_EQ(platform::find_header(keyed->headers, "x-goog-upload-command"), "start");
    EXPECT_EQ(keyed->headers.size(), 3U);
    EXPECT_FALSE(keyed->follow_redirects);

    auto bare = build_request({.method = "GET", .url = "http://127.0.0.1:1/upload"});
    ASSERT_TRUE(bare.has_value());
    EXPECT_TRUE(bare->headers.empty());

    for (const char* key : {"AIza\r\nHost: elsewhere", "AIza\tkey", "AIza\x7f"}) {
        auto refused = build_request({.url = "http://127.0.0.1:1/", .api_key = key});
        ASSERT_FALSE(refused.has_value()) << key;
        EXPECT_EQ(refused.error().message, kKeyWithControlCharacters);
    }
}

// An answer read whole shows progress only at its end, so the no-progress limit bounds it from
// the start; a stream or an upload may run long as long as it keeps moving.
TEST(GeminiRequestBuilder, EachAnswerShapeKeepsItsOwnBound) {
    struct Case {
        AnswerShape shape;
        std::chrono::milliseconds total_asked;
        std::chrono::milliseconds total;
    };
    for (const Case& c : std::vector<Case>{
             {AnswerShape::whole, 0ms, 300ms},
             {AnswerShape::whole, 100ms, 100ms},
             {AnswerShape::whole, 900ms, 300ms},
             {AnswerShape::streamed, 0ms, 0ms},
             {AnswerShape::streamed, 900ms, 900ms},
             {AnswerShape::transfer, 0ms, 0ms},
         }) {
        const platform::HttpTimeouts t =
            request_timeouts(c.shape, {.no_progress = 300ms, .total = c.total_asked});
        EXPECT_EQ(t.total, c.total) << static_cast<int>(c.shape) << " " << c.total_asked.count();
        EXPECT_EQ(t.idle, 300ms);
    }
    // A caller's shorter idle limit is kept; a longer one gives way to the no-progress limit.
    EXPECT_EQ(limits_from({.connect = 5s, .total = 0ms, .idle = 200ms}, 300ms, {}).no_progress,
              200ms);
    EXPECT_EQ(limits_from({.connect = 5s, .total = 0ms, .idle = 900s}, 300ms, {}).no_progress,
              300ms);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::services::gemini
