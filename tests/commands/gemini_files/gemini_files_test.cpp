#include "commands/gemini_files/gemini_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "platform/service_origins.h"
#include "platform/temp_path.h"
#include "support/fake_servers.h"
#include "support/log_capture.h"

namespace tarnwick::commands::gemini_files {
namespace TARNWICK_UNITY_ID {

namespace breaker = gemini_circuit_breaker;
using testing::FakeGemini;
using testing::FakeReply;

constexpr std::string_view kKey = "AIzaUploadKey-42";
constexpr std::string_view kUploadPath = "/upload/v1beta/files";
constexpr std::string_view kSecretWords = "okapi-lantern-3141";

TEST(GeminiFileReply, ReadsTheFileRecordAndIgnoresOtherKeys) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<GeminiFileInfo> expected;  // nullopt: unreadable
    };
    const GeminiFileInfo minimal{"files/a", "https://x/v1beta/files/a", "audio/wav"};
    const std::vector<Case> cases = {
        {"three required texts",
         R"({"file":{"name":"files/a","uri":"https://x/v1beta/files/a","mimeType":"audio/wav"}})",
         minimal},
        {"extra keys at both levels",
         R"({"kind":"upload","file":{"state":"ACTIVE","name":"files/a","sha256Hash":"xx","uri":"https://x/v1beta/files/a","mimeType":"audio/wav","sizeBytes":null}})",
         minimal},
        {"optional texts",
         R"({"file":{"name":"files/a","uri":"https://x/v1beta/files/a","mimeType":"audio/wav","sizeBytes":"1024","createTime":"c","expirationTime":"e"}})",
         GeminiFileInfo{"files/a", "https://x/v1beta/files/a", "audio/wav", "1024", "c", "e"}},
        {"size as a number",
         R"({"file":{"name":"files/a","uri":"u","mimeType":"audio/wav","sizeBytes":1024}})",
         std::nullopt},
        {"no uri", R"({"file":{"name":"files/a","mimeType":"audio/wav"}})", std::nullopt},
        {"no mime type", R"({"file":{"name":"files/a","uri":"u"}})", std::nullopt},
        {"null name", R"({"file":{"name":null,"uri":"u","mimeType":"audio/wav"}})", std::nullopt},
        {"no file", R"({"name":"files/a","uri":"u","mimeType":"audio/wav"})", std::nullopt},
        {"file not an object", R"({"file":"files/a"})", std::nullopt},
        {"not JSON", "<html>", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = parse_gemini_file_upload_response(c.body);
        ASSERT_EQ(reply.has_value(), c.expected.has_value())
            << (reply ? std::string("read") : reply.error().message);
        if (c.expected) {
            EXPECT_EQ(reply->file, *c.expected);
        }
    }
    auto missing = parse_gemini_file_upload_response(R"({"file":{"name":"n","mimeType":"m"}})");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message.find("struct GeminiFileInfo"), std::string::npos)
        << missing.error().message;
}

TEST(GeminiFileReply, PartFileNameFallsBackForNamesThatAreNotText) {
    EXPECT_EQ(upload_part_file_name("/tmp/run/chunk_0.wav"), "chunk_0.wav");
    EXPECT_EQ(upload_part_file_name("/tmp/run/\xC3\xA9t\xC3\xA9.mp3"), "\xC3\xA9t\xC3\xA9.mp3");
    EXPECT_EQ(upload_part_file_name("/tmp/run/bad\xFF.wav"), "audio.wav");
    EXPECT_EQ(upload_part_file_name("/"), "audio.wav");
    EXPECT_EQ(upload_part_file_name("/tmp/run/"), "audio.wav");
    EXPECT_EQ(upload_part_file_name(".."), "audio.wav");
}

class GeminiUpload : public ::testing::Test {
  protected:
    void SetUp() override {
        breaker::gemini_circuit_breaker().reset();
        platform::ServiceOrigins origins = platform::default_service_origins();
        origins.gemini = gemini.origin();
        platform::set_service_origins(origins);
        auto dir = platform::TempDir::create("tarnwick_upload_test_");
        ASSERT_TRUE(dir.has_value());
        dir_.emplace(std::move(*dir));
    }
    void TearDown() override {
        platform::reset_service_origins();
        breaker::gemini_circuit_breaker().reset();
    }

    std::filesystem::path write_file(const std::string& name, const std::string& bytes) {
        const auto path = dir_->path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    static std::uint32_t failures() {
        return breaker::gemini_circuit_breaker().snapshot().consecutive_failures;
    }

    FakeGemini gemini;
    std::optional<platform::TempDir> dir_;
};

TEST_F(GeminiUpload, SendsOneFilePartAndReturnsTheUri) {
    breaker::record_gemini_failure("Connection failed: connection reset by peer");
    const std::string audio("RIFF\0\0\0\0WAVEfmt \x01\x02", 18);
    struct Case {
        std::string name;
        std::string sent_name;
    };
    for (const Case& c :
         std::vector<Case>{{"chunk_0.mp3", "chunk_0.mp3"}, {"chunk\xFE_1.mp3", "audio.wav"}}) {
        SCOPED_TRACE(c.sent_name);
        gemini.clear_requests();
        testing::LogCapture logs("debug");
        const auto path = write_file(c.name, audio);
        auto uri = upload_to_gemini_files(kKey, path, "audio/wav");
        ASSERT_TRUE(uri.has_value()) << uri.error().full_text();

        const auto requests = gemini.requests();
        ASSERT_EQ(requests.size(), 1U);
        const auto& r = requests[0];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, kUploadPath);
        EXPECT_EQ(r.header("x-goog-api-key"), kKey);
        EXPECT_EQ(r.header_count("user-agent"), 0U);
        EXPECT_TRUE(
            r.header("content-type").value_or("").starts_with("multipart/form-data; boundary="));
        ASSERT_EQ(r.parts.size(), 1U);
        EXPECT_EQ(r.parts[0].name, "file");
        EXPECT_EQ(r.parts[0].filename, c.sent_name);
        EXPECT_EQ(r.parts[0].content_type, "audio/wav");  // as declared, whatever the file holds
        EXPECT_EQ(r.parts[0].content, audio);

        EXPECT_TRUE(uri->starts_with(gemini.origin() + "/v1beta/files/file-")) << *uri;
        EXPECT_TRUE(logs.has_message("[Gemini:Files] Uploaded [PATH] -> URI: " + *uri));
        EXPECT_FALSE(logs.any_line_contains(dir_->path().string()));
        EXPECT_EQ(failures(), 0U);  // a success clears earlier failures
    }
}

TEST_F(GeminiUpload, RejectedUploadsNameOnlyStatusAndStatusWord) {
    struct Case {
        const char* name;
        FakeReply reply;
        std::string text;
        std::string google_status;
        std::uint32_t counted;
    };
    const std::string secret(kSecretWords);
    const std::vector<Case> cases = {
        {"403 plain text", FakeReply::text(403, "Forbidden " + secret),
         "Gemini Files API error (403 Forbidden): provider_status=UNKNOWN http_status=403",
         "UNKNOWN", 0},
        {"429 with status word",
         FakeReply::json(429, FakeGemini::error_body(429, "RESOURCE_EXHAUSTED", secret)),
         "Gemini Files API error (429 Too Many Requests): provider_status=RESOURCE_EXHAUSTED "
         "http_status=429",
         "RESOURCE_EXHAUSTED", 0},
        {"400 unsupported region",
         FakeReply::json(400, FakeGemini::error_body(
                                  400, "FAILED_PRECONDITION",
                                  "USER LOCATION IS NOT SUPPORTED FOR THE API USE. " + secret)),
         "Gemini Files API error (400 Bad Request): provider_status=FAILED_PRECONDITION "
         "http_status=400 reason=GEMINI_REGION_UNSUPPORTED",
         "FAILED_PRECONDITION", 0},
        {"500 not JSON", FakeReply::text(500, secret),
         "Gemini Files API error (500 Internal Server Error): provider_status=UNKNOWN "
         "http_status=500",
         "UNKNOWN", 1},
        {"503", FakeReply::json(503, FakeGemini::error_body(503, "UNAVAILABLE", secret)),
         "Gemini Files API error (503 Service Unavailable): provider_status=UNAVAILABLE "
         "http_status=503",
         "UNAVAILABLE", 1},
        {"599 has no reason phrase", FakeReply::text(599, secret),
         "Gemini Files API error (599 <unknown status code>): provider_status=UNKNOWN "
         "http_status=599",
         "UNKNOWN", 1},
    };
    const auto path = write_file("chunk_0.mp3", "audio");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        breaker::gemini_circuit_breaker().reset();
        testing::LogCapture logs("debug");
        gemini.enqueue("POST", std::string(kUploadPath), c.reply);
        auto uri = upload_to_gemini_files(kKey, path, "audio/wav");
        ASSERT_FALSE(uri.has_value());
        EXPECT_EQ(uri.error().message, c.text);
        EXPECT_FALSE(uri.error().full_text().contains(secret));
        EXPECT_TRUE(logs.has_message("[Gemini:Files] upload failed provider=gemini http_status=" +
                                     std::to_string(c.reply.status) +
                                     " google_status=" + c.google_status + " file=[PATH]"));
        EXPECT_FALSE(logs.any_line_contains(secret));
        EXPECT_FALSE(logs.any_line_contains(path.string()));
        EXPECT_EQ(failures(), c.counted);
    }
}

TEST_F(GeminiUpload, FailuresBeforeOrAfterTheServiceAnswered) {
    const auto path = write_file("chunk_0.mp3", "audio");

    // An unreadable reply is not the service failing: the breaker is not told.
    for (const std::string& body :
         {std::string(R"({"file":{"name":"files/a","mimeType":"audio/wav"}})"),
          std::string("not json")}) {
        breaker::record_gemini_failure("Connection failed: connection reset by peer");
        gemini.enqueue("POST", std::string(kUploadPath), FakeReply::json(200, body));
        auto uri = upload_to_gemini_files(kKey, path, "audio/wav");
        ASSERT_FALSE(uri.has_value());
        EXPECT_EQ(uri.error().message, "Failed to parse Gemini Files API response");
        EXPECT_TRUE(uri.error().cause.has_value());
    }
    EXPECT_EQ(failures(), 2U);
    breaker::gemini_circuit_breaker().reset();

    auto missing = upload_to_gemini_files(kKey, dir_->path() / "absent.mp3", "audio/wav");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "Failed to read file");
    EXPECT_EQ(missing.error().cause, "No such file or directory");
    auto folder = upload_to_gemini_files(kKey, dir_->path(), "audio/wav");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().message, "Failed to read file");
    EXPECT_EQ(gemini.request_count(), 2U);
    EXPECT_EQ(failures(), 0U);

    std::string closed_origin;
    {
        FakeGemini gone;
        closed_origin = gone.origin();
    }
    platform::ServiceOrigins origins = platform::default_service_origins();
    origins.gemini = closed_origin;
    platform::set_service_origins(origins);
    auto unsent = upload_to_gemini_files(kKey, path, "audio/wav");
    ASSERT_FALSE(unsent.has_value());
    EXPECT_TRUE(unsent.error().message.starts_with(
        "Failed to upload file to Gemini Files API: error sending request: curl: "))
        << unsent.error().message;
    EXPECT_EQ(failures(), 1U);
    EXPECT_EQ(breaker::gemini_circuit_breaker().snapshot().last_error, unsent.error().message);
}

TEST_F(GeminiUpload, AnUploadTheUserStoppedIsNeverAServiceFailure) {
    const auto path = write_file("chunk_0.mp3", "audio");
    // No upload is answered before the test has stopped it.
    gemini.hold("POST", std::string(kUploadPath));
    // More stopped uploads than it takes to open the breaker, were they counted.
    for (int i = 0; i < 4; ++i) {
        std::atomic<bool> stop{false};
        const std::size_t before = gemini.request_count();
        std::thread canceller([&] {
            gemini.wait_for_requests(before + 1);
            stop = true;
        });
        UploadOptions options;
        options.cancelled = [&] { return stop.load(); };
        auto uri = upload_to_gemini_files(kKey, path, "audio/wav", options);
        canceller.join();
        ASSERT_FALSE(uri.has_value());
        EXPECT_TRUE(uri.error().to_error().is(ErrorKind::cancelled)) << uri.error().message;
    }
    gemini.release();
    EXPECT_EQ(failures(), 0U);
    EXPECT_FALSE(breaker::is_gemini_cooldown_active());
}

TEST_F(GeminiUpload, NothingIsSentWhileTheBreakerIsOpenOrTheInputIsUnsafe) {
    const auto path = write_file("chunk_0.mp3", "audio");
    for (int i = 0; i < 3; ++i)
        breaker::record_gemini_failure("Connection failed: connection reset by peer");
    auto refused = upload_to_gemini_files(kKey, path, "audio/wav");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message.starts_with(
        "Gemini service cooldown is active, skipping audio upload for about "))
        << refused.error().message;
    EXPECT_EQ(failures(), 3U);
    breaker::gemini_circuit_breaker().reset();

    auto bad_key = upload_to_gemini_files("key\nX-Evil: 1", path, "audio/wav");
    ASSERT_FALSE(bad_key.has_value());
    EXPECT_EQ(bad_key.error().message, "API key contains control characters");
    auto bad_type = upload_to_gemini_files(kKey, path, "audio/wav\r\nX-Evil: 1");
    ASSERT_FALSE(bad_type.has_value());
    EXPECT_EQ(bad_type.error().message, "Invalid MIME type");

    EXPECT_EQ(gemini.request_count(), 0U);
    EXPECT_EQ(failures(), 0U);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::gemini_files
