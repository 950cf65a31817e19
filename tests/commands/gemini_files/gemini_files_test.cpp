/*
 * Uploads small files to a local fake of the Gemini Files API and checks every stage: a start
 * request, the bytes sent to the address it returns, the wait until the file is active, and the
 * later deletion. The fixture points the Gemini origin at the fake and resets the process-wide
 * circuit breaker before and after each test, because uploads both ask it for permission and
 * report to it. Fake sleepers record waits instead of spending them. Many tests end by reading the
 * breaker's failure count, which shows whom an error was blamed on. Two further groups check the
 * parsing of replies and the naming of audio types without a server.
 */
#include "commands/gemini_files/gemini_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "platform/service_origins.h"
#include "platform/temp_path.h"
#include "services/gemini/gemini_request.h"
#include "support/fake_clock.h"
#include "support/fake_gemini_files.h"
#include "support/fake_servers.h"
#include "support/log_capture.h"
#include "support/time_scale.h"

namespace tarnwick::commands::gemini_files {
namespace TARNWICK_UNITY_ID {

namespace breaker = commands::gemini_circuit_breaker;
using testing::FakeGemini;
using testing::FakeReply;

constexpr std::string_view kKey = "AIzaUploadKey-42";
constexpr std::string_view kUploadPath = "/upload/v1beta/files";
// Planted in the bodies of error replies. If these words turn up in an error text or a log line,
// the service's answer was quoted where it must not be.
constexpr std::string_view kSecretWords = "okapi-lantern-3141";

// Name, uri and mimeType must be texts. The other known fields may be missing or null, but one of
// the wrong type, such as a state of 2 or a size of 1024 without quotes, makes the whole reply
// unreadable. Unknown keys are ignored at both levels.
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
         R"({"kind":"upload","file":{"source":"UPLOADED","name":"files/a","sha256Hash":"xx","uri":"https://x/v1beta/files/a","mimeType":"audio/wav","sizeBytes":null}})",
         minimal},
        {"optional texts",
         R"({"file":{"name":"files/a","uri":"https://x/v1beta/files/a","mimeType":"audio/wav","sizeBytes":"1024","createTime":"c","expirationTime":"e","state":"PROCESSING"}})",
         GeminiFileInfo{"files/a", "https://x/v1beta/files/a", "audio/wav", "1024", "c", "e",
                        "PROCESSING"}},
        {"state not a text",
         R"({"file":{"name":"files/a","uri":"u","mimeType":"audio/wav","state":2}})",
         std::nullopt},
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
        // This must stop the row on a mismatch, because the comparison below reads the file out of
        // the reply.
        ASSERT_EQ(reply.has_value(), c.expected.has_value())
            << (reply ? std::string("read") : reply.error().message);
        if (c.expected) {
            EXPECT_EQ(reply->file, *c.expected);
        }
    }
    auto missing = parse_gemini_file_upload_response(R"({"file":{"name":"n","mimeType":"m"}})");
    ASSERT_FALSE(missing.has_value());
    // The message names the structure that lacked a field, so a log shows which level of the reply
    // was wrong.
    EXPECT_NE(missing.error().message.find("struct GeminiFileInfo"), std::string::npos)
        << missing.error().message;
}

// The name travels inside JSON, so it has to be valid UTF-8. Accented letters pass, while the byte
// 0xFF, which UTF-8 never uses, brings the fallback. Paths with no file name at their end get it
// as well.
TEST(GeminiFileReply, PartFileNameFallsBackForNamesThatAreNotText) {
    EXPECT_EQ(upload_part_file_name("/tmp/run/chunk_0.wav"), "chunk_0.wav");
    EXPECT_EQ(upload_part_file_name("/tmp/run/\xC3\xA9t\xC3\xA9.mp3"), "\xC3\xA9t\xC3\xA9.mp3");
    EXPECT_EQ(upload_part_file_name("/tmp/run/bad\xFF.wav"), "audio.wav");
    EXPECT_EQ(upload_part_file_name("/"), "audio.wav");
    EXPECT_EQ(upload_part_file_name("/tmp/run/"), "audio.wav");
    // The filesystem library gives ".." as the file name of this path, so an empty-name check
    // alone would let it through.
    EXPECT_EQ(upload_part_file_name(".."), "audio.wav");
}

// Owns the fake server and a temporary directory and turns the process-wide settings towards them.
// The server is a member, so it is already running when SetUp asks for its origin, and it outlives
// TearDown.
class GeminiUpload : public ::testing::Test {
  protected:
    void SetUp() override {
        breaker::gemini_circuit_breaker().reset();
        // Starts from the defaults so that only Gemini's origin changes and the other services
        // keep theirs.
        platform::ServiceOrigins origins = platform::default_service_origins();
        origins.gemini = gemini.origin();
        platform::set_service_origins(origins);
        auto dir = platform::TempDir::create("tarnwick_upload_test_");
        ASSERT_TRUE(dir.has_value());
        dir_.emplace(std::move(*dir));
    }
    // The origins go back to their defaults while the fake still runs, so nothing afterwards is
    // sent to a port that has closed. The shared breaker is emptied for the next test.
    void TearDown() override {
        platform::reset_service_origins();
        breaker::gemini_circuit_breaker().reset();
    }

    std::filesystem::path write_file(const std::string& name, const std::string& bytes) {
        const auto path = dir_->path() / name;
        // The stream is a temporary and closes at the end of this statement, so the bytes are on
        // disk before the path is returned. Binary mode keeps them unchanged.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Gemini's origin becomes one nothing listens on any more.
    static void point_at_a_closed_origin() {
        std::string closed_origin;
        {
            // A fake that really listened and is then destroyed gives a well-formed origin, so an
            // upload to it fails at connecting and not at reading the address.
            FakeGemini gone;
            closed_origin = gone.origin();
        }
        platform::ServiceOrigins origins = platform::default_service_origins();
        origins.gemini = closed_origin;
        platform::set_service_origins(origins);
    }
    static std::uint32_t failures() {
        return breaker::gemini_circuit_breaker().snapshot().consecutive_failures;
    }

    FakeGemini gemini;
    std::optional<platform::TempDir> dir_;
};

TEST_F(GeminiUpload, StartsAResumableUploadSendsTheBytesThereAndReturnsTheFile) {
    // One failure is put in first, so the zero at the end of the first pass can only come from the
    // upload's success.
    breaker::record_gemini_failure(Error("Connection failed: connection reset by peer", ErrorKind::unavailable));
    // The explicit length is needed because of the zero bytes inside: built from the bare literal,
    // the string would end at the first of them.
    const std::string audio("ID3\x04\0\0\0\0\0\x01\xFF\xFB", 13);
    struct Case {
        std::string name;
        std::string sent_name;
        std::string mime;
    };
    // The second file's name holds a byte that is not UTF-8. It is sent as audio.wav, while the
    // declared type still follows the caller's argument and not that name.
    for (const Case& c : std::vector<Case>{{"chunk_0.mp3", "chunk_0.mp3", "audio/mp3"},
                                           {"chunk\xFE_1.m4a", "audio.wav", "audio/aac"}}) {
        SCOPED_TRACE(c.sent_name);
        gemini.clear_requests();
        testing::LogCapture logs("debug");
        const auto path = write_file(c.name, audio);
        std::vector<std::string> created;
        UploadOptions options;
        options.on_created = [&](const std::string& name) { created.push_back(name); };
        auto file = upload_to_gemini_files(kKey, path, c.mime, options);
        ASSERT_TRUE(file.has_value()) << file.error().full_text();

        const auto requests = gemini.requests();
        ASSERT_EQ(requests.size(), 2U);
        const auto& start = requests[0];
        EXPECT_EQ(start.method, "POST");
        EXPECT_EQ(start.target, kUploadPath);
        EXPECT_EQ(start.header("x-goog-api-key"), kKey);
        EXPECT_EQ(start.header_count("user-agent"), 0U);
        EXPECT_EQ(start.header("x-goog-upload-protocol"), "resumable");
        EXPECT_EQ(start.header("x-goog-upload-command"), "start");
        // The size is declared before any byte is sent, and must equal the length of the body that
        // follows.
        EXPECT_EQ(start.header("x-goog-upload-header-content-length"),
                  std::to_string(audio.size()));
        EXPECT_EQ(start.header("x-goog-upload-header-content-type"), c.mime);
        EXPECT_EQ(start.header("content-type"), "application/json");
        // The name, told apart from every other upload's by a short id of its own.
        const std::string declared =
            utils::Json::parse(start.body)["file"]["display_name"].get<std::string>();
        // The declared name reads like "chunk_0.mp3 (id)". It is later the one way to find a file
        // whose final answer was lost, so two uploads of the same chunk must not share it.
        EXPECT_TRUE(declared.starts_with(c.sent_name + " (") && declared.ends_with(")"))
            << declared;

        const auto& bytes = requests[1];
        EXPECT_EQ(bytes.method, "POST");
        EXPECT_EQ(bytes.path, kUploadPath);
        EXPECT_TRUE(bytes.param("upload_id").has_value()) << bytes.target;
        // The address carries its own upload id: the key stays out of it.
        EXPECT_EQ(bytes.header_count("x-goog-api-key"), 0U);
        // Offset 0 together with the finalize command means the whole file goes in one request,
        // which is why just two requests were recorded.
        EXPECT_EQ(bytes.header("x-goog-upload-command"), "upload, finalize");
        EXPECT_EQ(bytes.header("x-goog-upload-offset"), "0");
        EXPECT_EQ(bytes.header("content-length"), std::to_string(audio.size()));
        EXPECT_EQ(bytes.body, audio);

        const auto stored = gemini.files().files().back();
        EXPECT_EQ(stored.mime_type, c.mime);
        EXPECT_EQ(stored.display_name, declared);
        EXPECT_EQ(*file, (UploadedFile{stored.name, stored.uri, c.mime}));
        // The callback gets the service's name for the file, the one a deletion needs, and is
        // called once per upload.
        EXPECT_EQ(created, std::vector<std::string>{stored.name});
        EXPECT_TRUE(logs.has_message("[Gemini:Files] Uploaded [PATH] -> URI: " + file->uri));
        // The local directory must not reach the log; the line above shows [PATH] in its place.
        EXPECT_FALSE(logs.any_line_contains(dir_->path().string()));
        EXPECT_EQ(failures(), 0U);  // a success clears earlier failures
    }
}

// An error text is put together from the status, its standard phrase and the service's status
// word, or UNKNOWN when the body yields none. A reason is added for the unsupported region. The
// rest of the body is dropped. The 5xx rows count towards the breaker, and the 4xx rows do not.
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
        // Without the details that ask for a wait (that one is sat out and asked again).
        {"429 with status word",
         FakeReply::json(429, FakeGemini::bare_error_body(429, "RESOURCE_EXHAUSTED", secret)),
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
    const auto path = write_file("chunk_0.mp3", "okapi-bytes");
    // Refused at the start, or when the bytes come.
    for (const bool at_bytes : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (at_bytes ? " at the bytes" : " at the start"));
        // Each row starts from zero, so the count read at its end, 0 or 1, belongs to this one
        // upload.
        breaker::gemini_circuit_breaker().reset();
        testing::LogCapture logs("debug");
        // Both requests of an upload go to the same path. The reply is therefore tied to the
        // request that carries "okapi-bytes", or the start request would use it up.
        if (at_bytes)
            gemini.enqueue_matching("POST", std::string(kUploadPath), "okapi-bytes", c.reply);
        else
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

// Upload errors are read like every other Gemini error answer: a refused key is the
// invalid-key kind with its Gemini-named text, and a per-minute quota's asked-for wait is sat
// out before the request goes again (a per-day one is not).
TEST_F(GeminiUpload, ARefusedKeyAndAQuotaReadAsEveryGeminiErrorDoes) {
    const auto path = write_file("chunk_0.mp3", "okapi-bytes");
    {
        SCOPED_TRACE("a refused key");
        // The fake now refuses the key the tests use, so the upload meets a real refusal on its
        // start request.
        gemini.accept_only_key("AIzaTheOnlyKeyTheFakeTakes");
        auto file = upload_to_gemini_files(kKey, path, "audio/mp3");
        ASSERT_FALSE(file.has_value());
        EXPECT_TRUE(file.error().is(ErrorKind::invalid_key));
        EXPECT_EQ(file.error().service.reason, "API_KEY_INVALID");
        EXPECT_TRUE(file.error().message.ends_with("Invalid API key (Gemini)"))
            << file.error().message;
        // A refused key is not tried again, and it says nothing about the health of the service,
        // so the breaker's count stays at zero.
        EXPECT_EQ(gemini.requests().size(), 1U);
        EXPECT_EQ(failures(), 0U);
        // The quota cases below use the ordinary key again and would otherwise fail for the wrong
        // reason.
        gemini.accept_only_key(std::string(kKey));
    }
    // The quota's id tells which period ran out and the delay is the wait the service asks for.
    // Both are in the body of the 429.
    const auto quota = [](std::string_view quota_id, std::string_view delay) {
        return FakeReply::json(
            429, FakeGemini::quota_error_body("You exceeded your current quota.", quota_id, delay));
    };
    struct Case {
        const char* name;
        // Once these are used up the fake answers normally, so a single quota reply followed by
        // success needs two start requests.
        std::vector<FakeReply> starts;  // answers to the first start requests
        bool uploaded;
        std::size_t start_requests;
        std::chrono::milliseconds slept;
    };
    // The rows set the bounds of waiting: 2.5 s is slept as asked, 900 s is cut to 120 s, and a
    // per-day quota is given up without any sleep. With four quota replies in a row, three waits
    // of 1 s are made and the fourth reply, after 3 s in all, ends the upload.
    const std::vector<Case> cases = {
        {"a per-minute quota is waited out",
         {quota("GenerateRequestsPerMinutePerProjectPerModel-FreeTier", "2.5s")}, true, 2,
         std::chrono::milliseconds(2500)},
        {"an asked wait is bounded",
         {quota("GenerateRequestsPerMinutePerProjectPerModel-FreeTier", "900s")}, true, 2,
         std::chrono::milliseconds(120000)},
        {"a per-day quota is not asked again",
         {quota("GenerateRequestsPerDayPerProjectPerModel-FreeTier", "2s")}, false, 1,
         std::chrono::milliseconds(0)},
        {"waits end after three",
         {quota("GenerateRequestsPerMinutePerProjectPerModel-FreeTier", "1s"),
          quota("GenerateRequestsPerMinutePerProjectPerModel-FreeTier", "1s"),
          quota("GenerateRequestsPerMinutePerProjectPerModel-FreeTier", "1s"),
          quota("GenerateRequestsPerMinutePerProjectPerModel-FreeTier", "1s")},
         false, 4, std::chrono::milliseconds(3000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        breaker::gemini_circuit_breaker().reset();
        gemini.clear_requests();
        for (const FakeReply& reply : c.starts)
            gemini.enqueue("POST", std::string(kUploadPath), reply);
        testing::FakeSleeper sleeper;
        UploadOptions options;
        options.sleeper = &sleeper;
        auto file = upload_to_gemini_files(kKey, path, "audio/mp3", options);
        ASSERT_EQ(file.has_value(), c.uploaded) << (file ? "" : file.error().message);
        if (!c.uploaded) {
            EXPECT_TRUE(file.error().is(ErrorKind::rate_limited));
        }
        EXPECT_EQ(gemini.upload_starts().size(), c.start_requests);
        // Waits are added up before comparing, because one wait may reach the sleeper in several
        // slices.
        std::chrono::milliseconds slept{0};
        for (const auto w : sleeper.waits())
            slept += w;
        EXPECT_EQ(slept, c.slept);
        // Running out of quota is the account's matter, so even the uploads that gave up leave the
        // breaker's count alone.
        EXPECT_EQ(failures(), 0U);
    }
}

TEST_F(GeminiUpload, FailuresBeforeOrAfterTheServiceAnswered) {
    const auto path = write_file("chunk_0.mp3", "okapi-bytes");

    // An unreadable reply to the bytes is not the service failing: the breaker is not told.
    for (const std::string& body :
         {std::string(R"({"file":{"name":"files/a","mimeType":"audio/wav"}})"),
          std::string("not json")}) {
        // Put in by hand on each pass, so that a reply wrongly taken for a success would show as
        // well, by clearing the count.
        breaker::record_gemini_failure(Error("Connection failed: connection reset by peer", ErrorKind::unavailable));
        gemini.enqueue_matching("POST", std::string(kUploadPath), "okapi-bytes",
                                FakeReply::json(200, body));
        auto uri = upload_to_gemini_files(kKey, path, "audio/wav");
        ASSERT_FALSE(uri.has_value());
        EXPECT_EQ(uri.error().message, "Failed to parse Gemini Files API response");
        EXPECT_TRUE(uri.error().cause.has_value());
    }
    // One failure by hand in each of the two passes. Had the unreadable replies been counted the
    // number would be higher, and had they passed as successes it would be lower.
    EXPECT_EQ(failures(), 2U);
    breaker::gemini_circuit_breaker().reset();

    // The file is read before anything is sent, so a missing file or a folder in its place ends
    // the upload locally with the same message.
    auto missing = upload_to_gemini_files(kKey, dir_->path() / "absent.mp3", "audio/wav");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "Failed to read file");
    EXPECT_EQ(missing.error().cause, "No such file or directory");
    auto folder = upload_to_gemini_files(kKey, dir_->path(), "audio/wav");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().message, "Failed to read file");
    // Each unreadable reply is followed by a look for the file it may have left.
    EXPECT_EQ(gemini.request_count(), 6U);
    EXPECT_EQ(gemini.requests_to("GET", "/v1beta/files").size(), 2U);
    EXPECT_EQ(failures(), 0U);

    point_at_a_closed_origin();
    auto unsent = upload_to_gemini_files(kKey, path, "audio/wav");
    ASSERT_FALSE(unsent.has_value());
    // What follows "curl: " depends on the library and the system, so only the fixed beginning is
    // compared.
    EXPECT_TRUE(unsent.error().message.starts_with(
        "Failed to upload file to Gemini Files API: error sending request: curl: "))
        << unsent.error().message;
    // With no answer at all the service counts as unreachable, so this failure is reported to the
    // breaker, with the same message the caller gets.
    EXPECT_EQ(failures(), 1U);
    EXPECT_EQ(breaker::gemini_circuit_breaker().snapshot().last_error, unsent.error().message);
}

// The bytes went out and the service stored the file, but its answer was lost: the file is
// found by the upload's own display name and deleted, not left on the service for 48 hours;
// another file of the same name stays.
TEST_F(GeminiUpload, AFileWhoseFinalizeAnswerWasLostIsFoundAndDeleted) {
    // A file with the same local name is stored first. It must survive, which shows that the
    // search goes by the full display name with its id and not by the file name alone.
    const auto other = upload_to_gemini_files(kKey, write_file("chunk_0.mp3", "x"), "audio/wav");
    ASSERT_TRUE(other.has_value()) << other.error().full_text();
    testing::FakeGemini& fake = gemini;
    // One route serves both steps. A request without upload_id is the start and is answered
    // normally; the one with it stores the file and then loses its answer.
    gemini.route("POST", std::string(kUploadPath), [&fake](const testing::RecordedRequest& r) {
        if (!r.param("upload_id"))
            return fake.files().start(r, fake.origin());
        testing::FakeReply stored = fake.files().finalize(r, fake.origin());
        stored.drop_after = 0;  // the file is kept; its answer never arrives
        return stored;
    });
    auto lost = upload_to_gemini_files(kKey, write_file("chunk_0.mp3", "okapi"), "audio/wav");
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(gemini.files().live_files(), std::vector<std::string>{other->name});
    // A single listing is enough to find the file, and the list of live files above shows that it
    // was then deleted.
    EXPECT_EQ(gemini.requests_to("GET", "/v1beta/files").size(), 1U);
}

// Stops uploads while their first request is on its way, and checks that the error is of the
// cancelled kind and that the breaker hears nothing of it.
TEST_F(GeminiUpload, AnUploadTheUserStoppedIsNeverAServiceFailure) {
    const auto path = write_file("chunk_0.mp3", "audio");
    // No upload is answered before the test has stopped it.
    gemini.hold("POST", std::string(kUploadPath));
    // More stopped uploads than it takes to open the breaker, were they counted.
    for (int i = 0; i < 4; ++i) {
        std::atomic<bool> stop{false};
        // Counted before the upload begins, so the thread below can wait for exactly one more
        // request and stop the upload while it is in flight, not before it is sent.
        const std::size_t before = gemini.request_count();
        // The upload blocks this thread, so the stop has to come from another one.
        std::thread canceller([&] {
            gemini.wait_for_requests(before + 1);
            stop = true;
        });
        UploadOptions options;
        options.cancelled = [&] { return stop.load(); };
        auto uri = upload_to_gemini_files(kKey, path, "audio/wav", options);
        // The join comes before the assertion because a failed ASSERT returns from the test, and
        // destroying a thread that is still joinable ends the process. It also keeps stop and
        // before alive for as long as the thread uses them.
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
        breaker::record_gemini_failure(Error("Connection failed: connection reset by peer", ErrorKind::unavailable));
    auto refused = upload_to_gemini_files(kKey, path, "audio/wav");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message.starts_with(
        "Gemini service cooldown is active, skipping audio upload for about "))
        << refused.error().message;
    // Three failures opened the breaker and the count is still three, so the refused upload did
    // not count itself as another one.
    EXPECT_EQ(failures(), 3U);
    breaker::gemini_circuit_breaker().reset();

    // The key is sent as a header value. A line break inside it would end that header and begin a
    // new one, so the upload is refused before any request is built.
    auto bad_key = upload_to_gemini_files("key\nX-Evil: 1", path, "audio/wav");
    ASSERT_FALSE(bad_key.has_value());
    EXPECT_EQ(bad_key.error().message, "API key contains control characters");
    // The type is sent as a header value too, so the same rule holds for it, with a message of its
    // own.
    auto bad_type = upload_to_gemini_files(kKey, path, "audio/wav\r\nX-Evil: 1");
    ASSERT_FALSE(bad_type.has_value());
    EXPECT_EQ(bad_type.error().message, "Invalid MIME type");

    // Covers all three refusals above: none of them reached the server.
    EXPECT_EQ(gemini.request_count(), 0U);
    EXPECT_EQ(failures(), 0U);
}

// The address for the bytes comes from a header of the service's reply, so it is checked before
// the audio is sent to it. Scheme, host and port must all equal those of the configured origin.
// Comparing the beginning of the text would not do: text before "@" is a user name, and a port
// 5000 followed by "9" becomes port 50009.
TEST_F(GeminiUpload, TheBytesGoOnlyToAnAddressOnTheGeminiOrigin) {
    const auto path = write_file("chunk_0.mp3", "okapi-bytes");
    const std::string origin = gemini.origin();  // "http://127.0.0.1:<port>"
    const std::string port = std::to_string(gemini.port());
    struct Case {
        const char* name;
        std::optional<std::string> address;  // nullopt: no header at all
        std::string text;
    };
    const std::vector<Case> cases = {
        {"another host", "http://127.0.0.2:" + port + "/upload/v1beta/files?upload_id=1",
         std::string(kUploadAddressElsewhere)},
        {"another port", "http://127.0.0.1:1/upload/v1beta/files?upload_id=1",
         std::string(kUploadAddressElsewhere)},
        {"the origin as a user name", origin + "@127.0.0.2/upload?upload_id=1",
         std::string(kUploadAddressElsewhere)},
        {"the origin as a prefix of a longer port", origin + "9/upload?upload_id=1",
         std::string(kUploadAddressElsewhere)},
        {"https in place of http", "https://127.0.0.1:" + port + "/upload?upload_id=1",
         std::string(kUploadAddressElsewhere)},
        {"no address", std::nullopt, std::string(kReplyUnreadable)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gemini.clear_requests();
        // The start reply carries its result in a header, so an empty body is fine here. A row
        // without an address leaves that header out, which makes the reply unreadable.
        FakeReply start = FakeReply::text(200, "");
        if (c.address)
            start.headers = {{"x-goog-upload-url", *c.address}};
        gemini.enqueue("POST", std::string(kUploadPath), start);
        auto file = upload_to_gemini_files(kKey, path, "audio/mp3");
        ASSERT_FALSE(file.has_value());
        EXPECT_EQ(file.error().message, c.text);
        EXPECT_TRUE(file.error().to_error().is(ErrorKind::bad_answer));
        // One request, the start: the audio was not sent anywhere the fake could see, nor was the
        // start repeated.
        EXPECT_EQ(gemini.request_count(), 1U);
    }
    // The same origin written in capitals is the same origin.
    std::string upper = origin;
    // The cast to unsigned char matters because toupper is undefined for negative values, which a
    // plain char can hold.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    gemini.route("POST", std::string(kUploadPath), [&](const testing::RecordedRequest& r) {
        if (r.param("upload_id"))
            return gemini.files().finalize(r, gemini.origin());
        FakeReply reply = gemini.files().start(r, gemini.origin());
        // Only the origin at the front is exchanged for its upper-case form; the path and the
        // upload id after it stay as they were, since those are case-sensitive. With a numeric
        // host it is just the scheme that changes.
        for (auto& [name, value] : reply.headers)
            if (name == "x-goog-upload-url")
                value = upper + value.substr(origin.size());
        return reply;
    });
    auto file = upload_to_gemini_files(kKey, path, "audio/mp3");
    EXPECT_TRUE(file.has_value()) << file.error().full_text();
}

// The first state comes with the answer to the upload itself, so a file that is active at once
// needs no further request. Each later look is preceded by a wait that doubles from 500 ms up to
// 5000 ms. States other than ACTIVE and FAILED mean waiting on.
TEST_F(GeminiUpload, AFileIsAskedAboutUntilActiveAndFailedOrStillProcessingEndsTheUpload) {
    const auto path = write_file("chunk_0.mp3", "okapi-bytes");
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        // States the fake reports one after the other. The last one repeats, so a lone
        // "PROCESSING" never ends.
        std::vector<std::string> states;
        std::size_t gets;
        std::optional<std::string> error;  // nullopt: the file comes back
        // The waits as the rule makes them. The sleeper sees them in slices, so only their sum is
        // compared.
        std::vector<milliseconds> waits;
    };
    const std::vector<Case> cases = {
        {"active at once", {"ACTIVE"}, 0, std::nullopt, {}},
        {"processing, then active", {"PROCESSING", "ACTIVE"}, 1, std::nullopt, {milliseconds(500)}},
        {"an unknown state is waited on", {"STATE_UNSPECIFIED", "PROCESSING", "ACTIVE"}, 2,
         std::nullopt, {milliseconds(500), milliseconds(1000)}},
        {"failed at once", {"FAILED"}, 0, std::string(kFileProcessingFailed), {}},
        {"processing, then failed", {"PROCESSING", "FAILED"}, 1, std::string(kFileProcessingFailed),
         {milliseconds(500)}},
        // 500 + 1000 + 2000 + 4000 + 5000 + 5000 + 2500: the wait never passes its limit.
        {"processing past the limit", {"PROCESSING"}, 7, std::string(kFileStillProcessing),
         {milliseconds(500), milliseconds(1000), milliseconds(2000), milliseconds(4000),
          milliseconds(5000), milliseconds(5000), milliseconds(2500)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gemini.clear_requests();
        gemini.files().set_states(c.states);
        testing::FakeSleeper sleeper;
        std::vector<std::string> created;
        UploadOptions options;
        options.sleeper = &sleeper;
        // After six waits 17.5 of these 20 seconds are gone, so the seventh is cut from 5 s to the
        // 2.5 s that are left. The file is asked about once more after it, which makes seven
        // requests.
        options.activation.limit = std::chrono::seconds(20);
        options.on_created = [&](const std::string& name) { created.push_back(name); };
        auto file = upload_to_gemini_files(kKey, path, "audio/mp3", options);

        const auto gets = gemini.file_gets();
        ASSERT_EQ(gets.size(), c.gets);
        for (const auto& g : gets) {
            EXPECT_EQ(g.path, "/v1beta/" + gemini.files().files().back().name);
            EXPECT_EQ(g.header("x-goog-api-key"), kKey);
        }
        // Every wait is sliced so a cancel is seen within a tenth of a second.
        milliseconds slept{0};
        for (const milliseconds w : sleeper.waits()) {
            EXPECT_LE(w, milliseconds(100));
            slept += w;
        }
        milliseconds asked{0};
        for (const milliseconds w : c.waits)
            asked += w;
        EXPECT_EQ(slept, asked);
        // Stored, so named for deletion, whatever became of it.
        EXPECT_EQ(created, std::vector<std::string>{gemini.files().files().back().name});
        ASSERT_EQ(file.has_value(), !c.error.has_value());
        if (c.error) {
            EXPECT_EQ(file.error().message, *c.error);
        }
    }
    // A file that the service could not process, or was too slow with, does not count as the
    // service being down.
    EXPECT_EQ(failures(), 0U);
}

TEST_F(GeminiUpload, ACancelEndsTheWaitForTheFile) {
    const auto path = write_file("chunk_0.mp3", "okapi-bytes");
    gemini.files().set_states({"PROCESSING"});
    testing::FakeSleeper sleeper;
    UploadOptions options;
    options.sleeper = &sleeper;
    // Cancelled once the first wait has begun.
    options.cancelled = [&] { return !sleeper.waits().empty(); };
    auto file = upload_to_gemini_files(kKey, path, "audio/mp3", options);
    ASSERT_FALSE(file.has_value());
    EXPECT_TRUE(file.error().to_error().is(ErrorKind::cancelled)) << file.error().message;
    // The upload ended within the wait, before its first question about the file.
    EXPECT_TRUE(gemini.file_gets().empty());
}

// UploadedFiles gathers the names a run created and deletes them together. It goes on after a
// refusal of a single file, because the others can still be removed.
TEST_F(GeminiUpload, DeletionRemovesEachStoredFileAndATroubledOneIsOnlyLogged) {
    const auto path = write_file("chunk_0.mp3", "okapi-bytes");
    UploadedFiles run{std::string(kKey)};
    for (int i = 0; i < 3; ++i) {
        UploadOptions options;
        options.on_created = [&](const std::string& name) { run.add(name); };
        ASSERT_TRUE(upload_to_gemini_files(kKey, path, "audio/mp3", options).has_value());
    }
    const std::vector<std::string> names = run.names();
    ASSERT_EQ(names.size(), 3U);
    // One the service no longer knows, and one name that is not the service's form.
    gemini.enqueue("DELETE", "/v1beta/" + names[1], FakeGemini::not_found());
    // Resolved as a path, this name would lead out of files/ to another collection. It is
    // therefore logged and dropped without a request.
    run.add("files/../cachedContents/x");
    testing::LogCapture logs("debug");
    run.delete_all();

    const auto deletes = gemini.file_deletes();
    // Four names were added but three requests sent, in the order the files were created.
    ASSERT_EQ(deletes.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(deletes[i].path, "/v1beta/" + names[i]);
        EXPECT_EQ(deletes[i].header("x-goog-api-key"), kKey);
    }
    // The prepared 404 was answered in place of the fake's own deletion, so this file is still in
    // its store.
    EXPECT_EQ(gemini.files().live_files(), std::vector<std::string>{names[1]});
    EXPECT_TRUE(logs.has_message("[Gemini:Files] Could not delete " + names[1] +
                                 ": Gemini Files API error (404 Not Found): "
                                 "provider_status=NOT_FOUND http_status=404"));
    EXPECT_TRUE(logs.any_line_contains("Could not delete files/../cachedContents/x"));
    // The names are let go whether or not their deletion worked, so a second call has nothing to
    // send and does not repeat the failed one.
    EXPECT_TRUE(run.names().empty());
    run.delete_all();  // nothing left to do
    EXPECT_EQ(gemini.file_deletes().size(), 3U);
    EXPECT_EQ(failures(), 0U);
}

// When the service cannot be reached at all, trying the remaining files would only repeat the same
// failure. One warning names the first file, and a closing line counts the two that were not
// tried.
TEST_F(GeminiUpload, DeletionStopsAfterTheFirstThatGetsNoAnswer) {
    point_at_a_closed_origin();
    // Declared outside the block so that it is still listening when the set's destructor runs the
    // deletions.
    testing::LogCapture logs("debug");
    {
        UploadedFiles run{std::string(kKey)};
        run.add("files/a");
        run.add("files/b");
        run.add("files/c");
    }  // deleted as the set goes
    EXPECT_TRUE(logs.any_line_contains("[Gemini:Files] Could not delete files/a: Failed to delete "
                                       "file from Gemini Files API: error sending request"));
    EXPECT_FALSE(logs.any_line_contains("files/b"));
    EXPECT_TRUE(logs.has_message("[Gemini:Files] 2 more files left for the service to expire"));
}

// A service that holds a deletion unanswered keeps a cancelled run only a moment, not for the
// deletion's own bound; the other files are left for it to expire.
TEST_F(GeminiUpload, ACancelledRunsDeletionsEndAMomentAfterTheCancel) {
    using namespace std::chrono_literals;
    FakeReply silent;
    silent.never_answer = true;
    gemini.route("DELETE", "/v1beta/files/*", [silent](const auto&) { return silent; });
    testing::LogCapture logs("debug");
    // The second argument answers whether the run was cancelled, here yes from the very start.
    // Without it a deletion would be given its full time.
    UploadedFiles run{std::string(kKey), [] { return true; }};
    run.add("files/a");
    run.add("files/b");
    const auto began = std::chrono::steady_clock::now();

    run.delete_all();

    EXPECT_LT(std::chrono::steady_clock::now() - began, testing::scaled(2s));
    // The lower bound shows that a cancelled run still gives its deletion the grace period instead
    // of dropping it at once. The upper bound is scaled, because slow machines need more room.
    EXPECT_GE(std::chrono::steady_clock::now() - began, services::gemini::kCleanupGrace);
    // The first deletion uses up the grace, so the second file is counted as left and not asked
    // for.
    EXPECT_EQ(gemini.file_deletes().size(), 1U);
    EXPECT_TRUE(logs.has_message("[Gemini:Files] 1 more files left for the service to expire"));
}

// The extension may come with or without its dot and in either case. The type follows the sound
// inside and not the container's name, so .m4a and .mp4 are declared as AAC and .opus as Ogg. An
// unknown extension gives no type, and ".mp3.part" is not searched for a known part.
TEST(GeminiAudioType, EachChunkFormatIsDeclaredAsTheAudioItHolds) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"mp3", "audio/mp3"},   {".mp3", "audio/mp3"}, {".MP3", "audio/mp3"},
        {".m4a", "audio/aac"},  {".aac", "audio/aac"}, {".mp4", "audio/aac"},
        {".wav", "audio/wav"},  {".ogg", "audio/ogg"}, {".opus", "audio/ogg"},
        {".flac", "audio/flac"}, {".aiff", "audio/aiff"}, {".aif", "audio/aiff"},
        {"", std::nullopt},     {".webm", std::nullopt}, {".mp3.part", std::nullopt},
    };
    for (const auto& [extension, mime] : cases) {
        SCOPED_TRACE(extension);
        const auto found = audio_mime_type_for_extension(extension);
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, mime);
    }
    // The two the pipeline's chunks come in, as the chunk files are named.
    EXPECT_EQ(audio_mime_type_for_extension(std::filesystem::path("x/chunk_0_u.mp3").extension().string()),
              "audio/mp3");
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::gemini_files
