/*
 * Checks how Gemini addresses are built from the origin in force, and which resource names and
 * handed-out addresses are refused. The origin is state shared by the process, so the fixture
 * points it at a loopback address before each test and resets it afterwards. Builders for fixed
 * paths return a plain string, while those for a file or a cache return an optional that is empty
 * for a refused name.
 */
#include "services/gemini/gemini_urls.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "platform/service_origins.h"

namespace tarnwick::services::gemini {
namespace TARNWICK_UNITY_ID {

class GeminiUrls : public ::testing::Test {
  protected:
    // Starts from the defaults and replaces the Gemini origin alone, so the other services keep
    // their usual ones.
    void SetUp() override {
        auto origins = platform::default_service_origins();
        origins.gemini = "http://127.0.0.1:8123";
        platform::set_service_origins(origins);
    }
    void TearDown() override { platform::reset_service_origins(); }
};

TEST_F(GeminiUrls, EveryAddressStartsAtTheOriginInForce) {
    const std::string o = "http://127.0.0.1:8123";
    EXPECT_EQ(generate_url("gemini-3.5-flash"),
              o + "/v1beta/models/gemini-3.5-flash:generateContent");
    EXPECT_EQ(stream_url("m"), o + "/v1beta/models/m:streamGenerateContent?alt=sse");
    EXPECT_EQ(count_tokens_url("m"), o + "/v1beta/models/m:countTokens");
    EXPECT_EQ(caches_url(), o + "/v1beta/cachedContents");
    EXPECT_EQ(models_url(), o + "/v1beta/models");
    EXPECT_EQ(upload_start_url(), o + "/upload/v1beta/files");
    EXPECT_EQ(file_url("files/abc-1_2"), std::optional<std::string>(o + "/v1beta/files/abc-1_2"));
    EXPECT_EQ(cache_url("cachedContents/x9"),
              std::optional<std::string>(o + "/v1beta/cachedContents/x9"));
}

TEST_F(GeminiUrls, NamesNotInTheServicesFormGiveNoAddress) {
    // The id after files/ may not be empty, hold a further path segment or open a query. The last
    // entry's id has 129 characters and is refused, while 128 are taken below, which pins the
    // limit from both sides.
    const std::vector<std::string> refused{"",
                                           "files/",
                                           "files/../models",
                                           "files/a/b",
                                           "files/a?key=1",
                                           "cachedContents/x",
                                           "models/gemini",
                                           "files/" + std::string(129, 'a')};
    for (const std::string& name : refused)
        EXPECT_EQ(file_url(name), std::nullopt) << name;
    EXPECT_TRUE(file_url("files/" + std::string(128, 'a')).has_value());
    for (const std::string_view name : {"cachedContents/", "files/x", "cachedContents/a b"})
        EXPECT_EQ(cache_url(name), std::nullopt) << name;
}

// Only an address on the origin in force gets the user's bytes, however the service wrote it.
TEST_F(GeminiUrls, AHandedOutAddressMustBeOnTheOriginInForce) {
    const std::string o = "http://127.0.0.1:8123";
    // The 9 and @ entries begin with the origin's exact text and still leave it: the port becomes
    // 81239, and the origin turns into user information before the host 127.0.0.2. A bare prefix
    // match would take both. The scheme may be in capitals, but a path is required.
    const std::vector<std::pair<std::string, bool>> cases{
        {o + "/upload/v1beta/files?upload_id=1", true},
        {"HTTP://127.0.0.1:8123/upload?upload_id=1", true},
        {o, false},
        {o + "9/upload", false},
        {o + "@127.0.0.2/upload", false},
        {"https://127.0.0.1:8123/upload", false},
        {"http://127.0.0.2:8123/upload", false},
        {o + "/upload?id=1\r\nX-Injected: 1", false},
        {o + "/up load", false},
        {o + "/upload\x7f", false},
    };
    for (const auto& [url, ok] : cases)
        EXPECT_EQ(is_service_address(url), ok) << url;
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::services::gemini
