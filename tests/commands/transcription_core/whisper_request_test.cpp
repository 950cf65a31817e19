/*
 * Checks the path of one audio chunk to a Whisper service and back: the multipart form that is
 * sent, the reading of answers and refusals, and the retry loop that decides whether to wait, ask
 * again or give up. The requests go over a real HTTP client to fake provider servers, which answer
 * with queued replies and record what they received. Waits go to a fake sleeper that lists them,
 * and where the time budget matters that sleeper also moves a fake clock. The helpers for error
 * codes, log texts and Retry-After values are checked directly, as is the retry loop with a plain
 * function in place of the request.
 */
#include "commands/transcription_core/whisper_request.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/ai_subtitles/model/subtask_error_builder.h"
#include "services/whisper/whisper_errors.h"
#include "support/checksum_fixture.h"
#include "support/fake_clock.h"
#include "support/fake_servers.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace tarnwick::commands::transcription_core {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using testing::FakeReply;
using testing::RecordedRequest;

// Gives each test its own fake providers, a chunk file on disk and a client. Tests can point
// chunk_ at another file before they send, because the path is read at the time of the call.
class WhisperRequest : public ::testing::Test {
  protected:
    // The origins are redirected in the initializer list, so the fakes are in place before the
    // client is created in the body. The check on the client is an EXPECT because the fatal ASSERT
    // macros cannot be used in a constructor.
    WhisperRequest() : origins_(fakes_) {
        chunk_ = folder_.path() / "tarnwick_transcribe_chunk_0_x.mp3";
        testing::write_file(chunk_, audio_);
        auto client = create_whisper_client();
        EXPECT_TRUE(client.has_value());
        client_ = std::move(*client);
    }

    // Keeps order and repeats, so a test can see a field that is sent twice or in the wrong place.
    static std::vector<std::string> part_names(const RecordedRequest& r) {
        std::vector<std::string> names;
        for (const auto& p : r.parts)
            names.push_back(p.name);
        return names;
    }

    // Makes a single attempt, with no retry around it, so a test sees the first answer or error as
    // it is.
    Result<services::whisper::WhisperVerboseJson> send(
        const engine::SpeechModel& model, std::optional<std::string> language = std::nullopt,
        std::optional<std::string> prompt = std::nullopt) {
        return transcribe_chunk(*client_, chunk_, model, "sk-test", language, prompt);
    }

    // Must stay ahead of origins_, which is built from it. Members are destroyed in reverse order,
    // so the redirection also ends before the servers go away.
    testing::FakeProviders fakes_;
    testing::ScopedServiceOrigins origins_;
    testing::TempFolder folder_;
    // Split after "\x00": a hex escape takes every hex digit that follows, so "\x00b" would
    // be one character.
    const std::string audio_ = std::string(
        "ID3\x04\x00"
        "binary\0audio",
        17);
    fs::path chunk_;
    // Optional because the client comes out of a Result in the constructor body, after the members
    // have been set up.
    std::optional<platform::HttpClient> client_;
};

TEST_F(WhisperRequest, SendsTheFormToEachProvidersEndpoint) {
    struct Case {
        engine::SpeechProviderKind provider;
        const char* model;
        testing::FakeServer* server;
        const char* path;
    };
    for (const Case& c : {
             Case{engine::SpeechProviderKind::OpenAI, "whisper-1", &fakes_.openai,
                  "/v1/audio/transcriptions"},
             Case{engine::SpeechProviderKind::Groq, "whisper-large-v3-turbo", &fakes_.groq,
                  "/openai/v1/audio/transcriptions"},
         }) {
        // Nothing is queued here, so the fake gives its default answer, and the comparison below
        // parses that same text to get the expected value.
        auto response = send(engine::SpeechModel{c.provider, c.model}, "en", "Names: Tarnwick.");
        ASSERT_TRUE(response.has_value()) << response.error().message;
        EXPECT_EQ(*response, *services::whisper::read_whisper_verbose_json(
                                 testing::FakeWhisper::default_answer()));

        // Looks only at this provider's own server and path. A request sent to the other service
        // would leave this list empty.
        const auto requests = c.server->requests_to("POST", c.path);
        ASSERT_EQ(requests.size(), 1u) << c.path;
        const RecordedRequest& r = requests[0];
        EXPECT_EQ(r.header("authorization"), "Bearer sk-test");
        EXPECT_EQ(r.header("user-agent"), "Mozilla/5.0 Tarnwick/1.0");
        // The checks by index below rely on this order. The granularity field appears twice, once
        // for "word" and once for "segment", as a form has no other way here to carry a list.
        EXPECT_EQ(part_names(r),
                  (std::vector<std::string>{"file", "model", "response_format",
                                            "timestamp_granularities[]",
                                            "timestamp_granularities[]", "language", "prompt"}));
        EXPECT_EQ(r.parts[0].filename, "tarnwick_transcribe_chunk_0_x.mp3");
        EXPECT_EQ(r.parts[0].content_type, "audio/m4a");  // whatever the chunk holds
        // The chunk is 17 bytes long, 5 from the first literal and 12 from the second, with zero
        // bytes at offsets 4 and 11. Code that treated it as a C string would send only the first
        // 4.
        EXPECT_EQ(r.parts[0].content, audio_);
        EXPECT_EQ(r.parts[1].content, c.model);
        EXPECT_EQ(r.parts[2].content, "verbose_json");
        EXPECT_EQ(r.parts[3].content, "word");
        EXPECT_EQ(r.parts[4].content, "segment");
        EXPECT_EQ(r.parts[5].content, "en");
        EXPECT_EQ(r.parts[6].content, "Names: Tarnwick.");
    }
}

TEST_F(WhisperRequest, LeavesOutEmptyLanguageAndPromptAndNamesOddFilesAudioM4a) {
    const engine::SpeechModel groq{engine::SpeechProviderKind::Groq, "whisper-large-v3"};
    // An empty string and an absent value must have the same effect: the part is left out, not
    // sent empty.
    ASSERT_TRUE(send(groq, "", "").has_value());
    ASSERT_TRUE(send(groq).has_value());
    // The 0xff byte makes the name invalid as UTF-8, so the upload needs a substitute name while
    // the file itself is still opened by its real path.
    chunk_ = folder_.path() / "chunk\xff.m4a";
    testing::write_file(chunk_, audio_);
    ASSERT_TRUE(send(groq).has_value());

    const auto requests = fakes_.groq.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const RecordedRequest& r : requests) {
        // Five parts remain of the seven in the full form: the file, the model, the response
        // format and the two granularities.
        EXPECT_EQ(part_names(r).size(), 5u);
        EXPECT_EQ(r.part("language"), nullptr);
        EXPECT_EQ(r.part("prompt"), nullptr);
    }
    EXPECT_EQ(requests[2].parts[0].filename, "audio.m4a");
    // A path without a file name gets the same substitute.
    EXPECT_EQ(chunk_upload_file_name("/"), "audio.m4a");
}

TEST_F(WhisperRequest, FailureTexts) {
    const engine::SpeechModel openai{engine::SpeechProviderKind::OpenAI, "whisper-1"};
    const std::string path = "/v1/audio/transcriptions";
    struct Case {
        FakeReply reply;
        std::string error;
    };
    // A body that is not JSON, or that has no code in it, gives error_code=UNKNOWN, and a status
    // without a known reason phrase is spelled out as such. The last two replies have status 200
    // and fail in the parser: one is no JSON at all, the other has a segment with only a start.
    const std::vector<Case> cases = {
        {testing::FakeWhisper::openai_invalid_key(),
         "API error (401 Unauthorized): http_status=401 error_code=invalid_api_key "
         "provider=openai"},
        {FakeReply::text(500, "<html>oops</html>", "text/html"),
         "API error (500 Internal Server Error): http_status=500 error_code=UNKNOWN "
         "provider=openai"},
        {testing::FakeWhisper::openai_insufficient_quota(),
         "API error (429 Too Many Requests): http_status=429 error_code=insufficient_quota "
         "provider=openai"},
        {FakeReply::json(599, "{}"),
         "API error (599 <unknown status code>): http_status=599 error_code=UNKNOWN "
         "provider=openai"},
        {FakeReply::json(200, "not json"), "Failed to parse API response: "},
        {FakeReply::json(200, R"({"segments": [{"start": 0}]})"), "Failed to parse API response: "},
    };
    // Created before the loop, so the log checks after it cover every failure in the table.
    testing::LogCapture logs;
    for (const Case& c : cases) {
        fakes_.openai.enqueue("POST", path, c.reply);
        auto response = send(openai);
        ASSERT_FALSE(response.has_value());
        EXPECT_TRUE(response.error().message.starts_with(c.error)) << response.error().message;
        // An expected text that ends in ": " is only a prefix, and something has to follow it,
        // namely the parser's own detail, whose wording is not fixed here. The other texts must
        // match to the last character.
        if (c.error.ends_with(": ")) {
            EXPECT_GT(response.error().message.size(), c.error.size());
        } else {
            EXPECT_EQ(response.error().message, c.error);
        }
    }
    EXPECT_TRUE(logs.has_message(
        "[Sub:Transcribe] provider request failed provider=openai model=whisper-1 http_status=401 "
        "error_code=invalid_api_key"));
    // Neither the body nor the key reaches the log.
    EXPECT_FALSE(logs.any_line_contains("Incorrect API key provided"));
    EXPECT_FALSE(logs.any_line_contains("sk-test"));

    // An empty object is a valid answer: each field is optional, and the result equals a
    // default-constructed one instead of being an error.
    fakes_.openai.enqueue("POST", path, FakeReply::json(200, "{}"));
    auto empty = send(openai);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, services::whisper::WhisperVerboseJson{});

    // The chunk cannot be read, so the failure comes from the file system and carries its message,
    // not a service status.
    chunk_ = folder_.path() / "missing.m4a";
    EXPECT_EQ(send(openai).error().message, "Failed to read audio file: No such file or directory");

    // Back to the file that exists, or the read error would hide the transport error. The server
    // is stopped last because no request to it can succeed afterwards. Only the prefix is
    // compared, as the rest depends on how the connection fails.
    chunk_ = folder_.path() / "tarnwick_transcribe_chunk_0_x.mp3";
    fakes_.openai.stop();
    const std::string transport = send(openai).error().message;
    EXPECT_TRUE(transport.starts_with("API request failed: ")) << transport;
}

TEST_F(WhisperRequest, RefusesAnOversizedAnswer) {
    // One byte past the limit, with status 200, so the size alone decides. Spaces are not a JSON
    // document either, which is why the exact message matters: it must name the size, not a syntax
    // error.
    fakes_.groq.enqueue("POST", "/openai/v1/audio/transcriptions",
                        FakeReply::json(200, std::string(kMaxWhisperResponseBytes + 1, ' ')));
    auto response = send({engine::SpeechProviderKind::Groq, "whisper-large-v3-turbo"});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message,
              "Failed to parse API response: response body is larger than 64 MiB");
}

// Inside "error" the keys are tried in the order code, type, status, and the first one present
// ends the search even when its value is no string: a null code gives UNKNOWN although a type
// follows. The top level is used when "error" is missing or is not an object. An empty string is a
// present code and comes back empty, while the number 429 gives UNKNOWN.
TEST(WhisperErrorCodes, FirstPresentKeyDecides) {
    struct Case {
        const char* body;
        const char* code;
    };
    for (const Case& c : {
             Case{R"({"error": {"code": "invalid_api_key"}})", "invalid_api_key"},
             Case{R"({"error": {"code": null, "type": "server_error"}})", "UNKNOWN"},
             Case{R"({"error": {"type": "server_error", "status": "x"}})", "server_error"},
             Case{R"({"error": {"status": "RESOURCE_EXHAUSTED"}, "code": "top"})",
                  "RESOURCE_EXHAUSTED"},
             Case{R"({"error": "flat", "code": "top"})", "top"},
             Case{R"({"status": "failed"})", "failed"},
             Case{R"({"code": 429})", "UNKNOWN"},
             Case{R"({"code": ""})", ""},
             Case{R"({"message": "no code"})", "UNKNOWN"},
             Case{"<html></html>", "UNKNOWN"},
             Case{"", "UNKNOWN"},
         }) {
        EXPECT_EQ(provider_error_code(c.body), c.code) << c.body;
    }
}

TEST(WhisperLogTexts, TruncationAndDurations) {
    // The limit counts bytes of the original and not the dots: 80 bytes pass unchanged, 81 become
    // 80 plus "...". In the last case the accented letter takes two bytes, 79 and 80 counted from
    // zero, so the cut falls back to 79.
    const std::string eighty(80, 'e');
    EXPECT_EQ(truncate_error_for_log(eighty, 80), eighty);
    EXPECT_EQ(truncate_error_for_log(eighty + "f", 80), eighty + "...");
    // A cut inside a character moves back to its start.
    EXPECT_EQ(truncate_error_for_log(std::string(79, 'e') + "\u00e9", 80),
              std::string(79, 'e') + "...");

    struct Case {
        long long ms;
        const char* text;
    };
    // Below one second the text is in milliseconds. From 1000 ms on it is in seconds without
    // trailing zeros, so 60010 gives "60.01s", and there is no step up to minutes.
    for (const Case& c :
         {Case{5000, "5s"}, Case{7500, "7.5s"}, Case{2134, "2.134s"}, Case{850, "850ms"},
          Case{100, "100ms"}, Case{1000, "1s"}, Case{60010, "60.01s"}}) {
        EXPECT_EQ(short_duration_text(std::chrono::milliseconds(c.ms)), c.text);
    }
}

// Groq's per-minute limit without the headers that say when it resets: the policy's own
// waits apply.
FakeReply limited_without_a_wait() {
    FakeReply reply = testing::FakeWhisper::groq_rate_limited("tokens", "7.66s");
    // Drops all headers, the retry-after among them, so no header is left to ask for a particular
    // wait.
    reply.headers.clear();
    return reply;
}

TEST_F(WhisperRequest, RetriesByTheErrorPolicy) {
    const engine::SpeechModel groq{engine::SpeechProviderKind::Groq, "whisper-large-v3-turbo"};
    const std::string path = "/openai/v1/audio/transcriptions";
    const std::string ok = testing::FakeWhisper::default_answer();
    struct Case {
        std::string name;
        std::vector<FakeReply> replies;
        // The number of requests the server must see. The waits must be one fewer, since a wait
        // stands only between two attempts.
        std::size_t attempts;
        bool succeeds;
        std::vector<std::string> lines;
    };
    const std::string e500 =
        "API error (500 Internal Server Error): http_status=500 error_code=UNKNOWN provider=groq";
    // The attempt lines cut the error after 80 bytes.
    const std::string e500_cut = e500.substr(0, 80) + "...";
    // A wrong key ends after one attempt. Four server errors use up the first attempt and the
    // three retries. The quota case asks for 2 h 59 min 56 s, which is 7200 + 3540 + 56 = 10796 s
    // and far more than a part may wait, so it also ends at once. Two refusals followed by an
    // answer succeed on the third attempt.
    const std::vector<Case> cases = {
        {"invalid key",
         {testing::FakeWhisper::groq_invalid_key()},
         1,
         false,
         {"[Sub:Retry] \u2717 Permanent error (non-retryable) | Code: UNAUTHORIZED | Message: "
          "Invalid API key | Error: API error (401 Unauthorized): http_status=401 "
          "error_code=invalid_api_key"}},
        {"server errors",
         std::vector<FakeReply>(4, FakeReply::text(500, "<html></html>", "text/html")),
         4,
         false,
         {"[Sub:Retry] Attempt 1/4 failed (retryable) | Error: " + e500_cut + " | Retrying in ",
          "[Sub:Retry] Attempt 2/4 failed (retryable) | Error: " + e500_cut + " | Retrying in ",
          "[Sub:Retry] Attempt 3/4 failed (retryable) | Error: " + e500_cut + " | Retrying in ",
          "[Sub:Retry] \u2717 Chunk failed after 4 attempts | Last error: " + e500}},
        {"quota",
         {testing::FakeWhisper::groq_rate_limited("requests", "2h59m56s")},
         1,
         false,
         {"[Sub:Retry] \u2717 Service asked to wait 10796s, past this part's budget"}},
        {"rate limit then success",
         {limited_without_a_wait(), limited_without_a_wait(), FakeReply::json(200, ok)},
         3,
         true,
         {"[Sub:Retry] Attempt 1/4 failed (retryable)",
          "[Sub:Retry] Attempt 2/4 failed (retryable)",
          "[Sub:Retry] \u2713 Chunk succeeded on attempt 3/4"}},
    };
    for (const Case& c : cases) {
        // The fake keeps its record between cases, so it is cleared for the request count to be
        // that of this case alone.
        fakes_.groq.clear_requests();
        for (const FakeReply& r : c.replies)
            fakes_.groq.enqueue("POST", path, r);
        testing::FakeSleeper sleeper;
        testing::LogCapture logs;
        auto response = transcribe_chunk_with_retry(*client_, chunk_, groq, "sk-test", std::nullopt,
                                                    std::nullopt, engine::TranscriptionConfig{},
                                                    RetryTiming{&sleeper, nullptr});
        EXPECT_EQ(response.has_value(), c.succeeds) << c.name;
        if (!c.succeeds) {
            EXPECT_EQ(response.error().message.substr(0, 10), "API error ") << c.name;
        }
        EXPECT_EQ(fakes_.groq.request_count(), c.attempts) << c.name;
        EXPECT_EQ(sleeper.waits().size(), c.attempts - 1) << c.name;

        std::vector<std::string> retry_lines;
        // Other log lines are written too, such as the one for a failed provider request, so only
        // the retry lines are compared.
        for (const auto& record : logs.records()) {
            if (record.message.starts_with("[Sub:Retry]"))
                retry_lines.push_back(record.message);
        }
        // Has to be fatal: the loop below indexes retry_lines by the length of the expected list.
        ASSERT_EQ(retry_lines.size(), c.lines.size()) << c.name;
        // Compares prefixes only, since the text after "Retrying in " depends on a wait that is
        // not a fixed number.
        for (std::size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_TRUE(retry_lines[i].starts_with(c.lines[i])) << retry_lines[i] << "\n"
                                                                << c.lines[i];
    }
}

// Groq's per-minute token limit, asking for `secs` in its retry-after and resetting then.
FakeReply rate_limited_after(int secs) {
    // The same number goes into the reset time and into the retry-after, so the two cannot
    // disagree and the expected wait is plain.
    return testing::FakeWhisper::groq_rate_limited(
        "tokens", testing::FakeWhisper::groq_duration(std::chrono::seconds(secs)), secs);
}

// A wait the service asks for does not count as a retry. Five refusals and one answer make six
// requests, where three retries alone would allow four. What limits such waits is the time budget
// of the part.
TEST_F(WhisperRequest, ARetryAfterIsWaitedOutWithoutUsingUpTheRetries) {
    using std::chrono::milliseconds;
    const engine::SpeechModel groq{engine::SpeechProviderKind::Groq, "whisper-large-v3-turbo"};
    const std::string path = "/openai/v1/audio/transcriptions";
    const FakeReply ok = FakeReply::json(200, testing::FakeWhisper::default_answer());
    struct Case {
        std::string name;
        std::vector<FakeReply> replies;
        bool succeeds;
        std::vector<milliseconds> waits;
    };
    const auto times = [](std::size_t n, const FakeReply& r) {
        return std::vector<FakeReply>(n, r);
    };
    // Takes the list by value and adds the closing reply, so then(times(5, r), ok) queues five
    // refusals and one success.
    const auto then = [](std::vector<FakeReply> replies, const FakeReply& last) {
        replies.push_back(last);
        return replies;
    };
    // A wait of 590 s fits into the budget of 15 minutes and is kept whole, while 1000 s does not
    // and ends the part with no wait. A retry-after of 0 is raised to one second. With both
    // headers the whole seconds of the retry-after count (8000 ms); without it the reset header
    // gives 7660 ms. A daily request limit or used-up credit ends the part even when a short wait
    // is asked for.
    const std::vector<Case> cases = {
        {"five rate limits, more than the three retries", then(times(5, rate_limited_after(3)), ok),
         true, std::vector<milliseconds>(5, milliseconds(3000))},
        {"an overloaded service", then(times(2, testing::FakeWhisper::unavailable(7)), ok), true,
         std::vector<milliseconds>(2, milliseconds(7000))},
        {"a wait of ten minutes is honoured whole",
         {rate_limited_after(590), ok},
         true,
         {milliseconds(590'000)}},
        {"a wait past the part's budget ends the part without asking early",
         {rate_limited_after(1000)},
         false,
         {}},
        {"no wait at all still waits a second",
         {rate_limited_after(0), ok},
         true,
         {milliseconds(1000)}},
        {"an exhausted quota is not waited for, though a short wait is asked",
         {testing::FakeWhisper::groq_rate_limited("requests", "2h59m56s", 3)},
         false,
         {}},
        {"Groq's tokens per minute, waited for as its retry-after asks",
         {testing::FakeWhisper::groq_rate_limited("tokens", "7.66s"), ok},
         true,
         {milliseconds(8000)}},
        // A refusal without retry-after: the limit's own reset says how long.
        {"Groq's tokens per minute without retry-after reset when its headers say",
         {testing::FakeWhisper::without_retry_after(
              testing::FakeWhisper::groq_rate_limited("tokens", "7.66s")),
          ok},
         true,
         {milliseconds(7660)}},
        {"Groq's requests per day are not asked again today",
         {testing::FakeWhisper::groq_rate_limited("requests", "2h59m56s", 10796)},
         false,
         {}},
        {"OpenAI's used-up credit is final, whatever it says of waiting",
         {testing::FakeWhisper::openai_insufficient_quota()},
         false,
         {}},
        // Groq's request limit resets in seconds at times: its own header says so.
        {"Groq's request limit reset in 4.5 s is waited for",
         {testing::FakeWhisper::without_retry_after(
              testing::FakeWhisper::groq_rate_limited("requests", "4.5s")),
          ok},
         true,
         {milliseconds(4500)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakes_.groq.clear_requests();
        for (const FakeReply& r : c.replies)
            fakes_.groq.enqueue("POST", path, r);
        // The sleeper moves the clock the gate reads, so every wait is exactly what was asked.
        testing::FakeClock clock = testing::FakeClock::at_unix(1'700'000'000);
        testing::FakeSleeper sleeper(&clock);
        auto response = transcribe_chunk_with_retry(*client_, chunk_, groq, "sk-test", std::nullopt,
                                                    std::nullopt, engine::TranscriptionConfig{},
                                                    RetryTiming{&sleeper, &clock});
        EXPECT_EQ(response.has_value(), c.succeeds);
        // Every queued reply is fetched exactly once: nothing is asked after a final refusal, and
        // nothing is left over after a success.
        EXPECT_EQ(fakes_.groq.request_count(), c.replies.size());
        // An exact match, so a wait the service asked for gets no random spread, unlike the
        // growing waits after server errors.
        EXPECT_EQ(sleeper.waits(), c.waits);
    }
}

// A limit that resets after the part's budget is a quota used up until then: the failure keeps
// its service and the wait, which the row shows as the time a retry can help.
TEST_F(WhisperRequest, ALimitPastThePartsBudgetIsStoredWithItsTimeAndService) {
    struct Case {
        std::string name;
        engine::SpeechModel model;
        FakeReply reply;
        // How far after now the limit resets. In the last case this is 10796 s although the
        // retry-after says 3, so the reset of the request limit has to win over the shorter wait.
        std::chrono::seconds wait;
    };
    const engine::SpeechModel groq{engine::SpeechProviderKind::Groq, "whisper-large-v3-turbo"};
    const engine::SpeechModel openai{engine::SpeechProviderKind::OpenAI, "whisper-1"};
    const std::vector<Case> cases = {
        {"OpenAI asks for an hour", openai, testing::FakeWhisper::openai_rate_limited(3600),
         std::chrono::seconds(3600)},
        {"Groq's hourly limit", groq, rate_limited_after(3000), std::chrono::seconds(3000)},
        {"Groq's request limit of the day", groq,
         testing::FakeWhisper::groq_rate_limited("requests", "2h59m56s", 3),
         std::chrono::seconds(10796)},
    };
    // The same instant as the fake clock in the loop, so the stored time can be computed exactly.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakes_.groq.clear_requests();
        fakes_.openai.clear_requests();
        const bool at_groq = c.model.provider == engine::SpeechProviderKind::Groq;
        // The casts give both branches the same reference type, so server is bound to the fake
        // itself and the reply is queued on the one that will be asked.
        testing::FakeServer& server = at_groq ? static_cast<testing::FakeServer&>(fakes_.groq)
                                              : static_cast<testing::FakeServer&>(fakes_.openai);
        server.enqueue("POST",
                       at_groq ? "/openai/v1/audio/transcriptions" : "/v1/audio/transcriptions",
                       c.reply);
        testing::FakeClock clock = testing::FakeClock::at_unix(1'700'000'000);
        testing::FakeSleeper sleeper(&clock);
        auto response = transcribe_chunk_with_retry(*client_, chunk_, c.model, "sk-test",
                                                    std::nullopt, std::nullopt,
                                                    engine::TranscriptionConfig{},
                                                    RetryTiming{&sleeper, &clock});
        ASSERT_FALSE(response.has_value());
        // The part gives up at once, without first waiting for as much of the time as its budget
        // would cover.
        EXPECT_TRUE(sleeper.waits().empty());
        const auto record = ai_subtitles::build_subtask_error(response.error(), now);
        // The reply is a rate limit, but with a reset beyond the budget it is stored as a used-up
        // quota. It is not recoverable by an automatic retry, yet it still has a time at which a
        // new try can help.
        EXPECT_EQ(record.code, "QUOTA_EXCEEDED");
        EXPECT_EQ(record.provider, response.error().service.provider);
        EXPECT_FALSE(record.is_recoverable);
        // For the first case this is 1700000000 + 3600 = 1700003600.
        EXPECT_EQ(record.retry_at, utils::unix_seconds(now + c.wait));
    }
}

TEST_F(WhisperRequest, AfterFifteenMinutesOfWaitsThePartEndsWithoutAskingEarly) {
    const engine::SpeechModel groq{engine::SpeechProviderKind::Groq, "whisper-large-v3-turbo"};
    // Answers every request the same way, so the loop is ended by its time budget and not by
    // running out of queued replies.
    fakes_.groq.whisper().set_answer(
        [](const RecordedRequest&) { return rate_limited_after(120); });
    // The sleeper moves the clock, as real waits do.
    testing::FakeClock clock = testing::FakeClock::at_unix(1'700'000'000);
    testing::FakeSleeper sleeper(&clock);
    auto response =
        transcribe_chunk_with_retry(*client_, chunk_, groq, "sk-test", std::nullopt, std::nullopt,
                                    engine::TranscriptionConfig{}, RetryTiming{&sleeper, &clock});
    ASSERT_FALSE(response.has_value());
    // The error keeps the kind of the last refusal; running out of budget does not turn it into
    // another kind of failure.
    EXPECT_TRUE(response.error().is(ErrorKind::rate_limited));
    // Seven waits of 120 s fit into 15 minutes; an eighth would not, and asking before it
    // is over would only be refused again.
    EXPECT_EQ(fakes_.groq.request_count(), 7u + 1u);
    EXPECT_EQ(sleeper.waits().size(), 7u);
}

TEST(WhisperRetryAfter, SecondsOrAnHttpDate) {
    const testing::FakeClock clock = testing::FakeClock::at_unix(1'445'412'450);  // 07:27:30
    struct Case {
        std::string value;
        std::optional<std::int64_t> ms;
    };
    // Whole seconds become milliseconds, with spaces around them ignored. A number too large to
    // hold is capped at 86400000 ms, which is one day. A date is measured against the clock:
    // 07:28:00 is 30 s ahead, and one already past gives 0, not a negative wait. Signs, fractions
    // and other words give no value, which is different from a wait of 0.
    for (const Case& c : std::vector<Case>{
             {"3", 3000},
             {" 12 ", 12000},
             {"99999999999999999999999", 86'400'000},
             {"Wed, 21 Oct 2015 07:28:00 GMT", 30000},
             {"Wed, 21 Oct 2015 07:00:00 GMT", 0},
             {"", std::nullopt},
             {"soon", std::nullopt},
             {"-5", std::nullopt},
             {"1.5", std::nullopt},
         }) {
        const auto parsed = parse_retry_after(c.value, clock);
        EXPECT_EQ(parsed ? std::optional<std::int64_t>(parsed->count()) : std::nullopt, c.ms)
            << c.value;
    }
}

TEST(WhisperRequestKinds, EachRefusalSaysWhatTheServiceDid) {
    testing::FakeProviders fakes;
    // Set up before the client is created and after the fakes it refers to, in the same order as
    // in the fixture above.
    testing::ScopedServiceOrigins origins(fakes);
    testing::TempFolder folder;
    const fs::path chunk = folder.path() / "chunk.mp3";
    testing::write_file(chunk, "audio");
    auto client = create_whisper_client();
    ASSERT_TRUE(client.has_value());
    const engine::SpeechModel groq{engine::SpeechProviderKind::Groq, "whisper-large-v3-turbo"};
    struct Case {
        FakeReply reply;
        ErrorKind kind;
    };
    // The kind is what the retry policy goes by, so similar failures must stay apart: a 502 is an
    // unavailable service, a 400 is none of the known kinds, and "[1]" is valid JSON of the wrong
    // shape and so a bad answer despite its status of 200.
    for (const Case& c : std::vector<Case>{
             {testing::FakeWhisper::groq_invalid_key(), ErrorKind::invalid_key},
             {testing::FakeWhisper::groq_rate_limited("tokens", "7.66s"), ErrorKind::rate_limited},
             {FakeReply::json(502, "{}"), ErrorKind::unavailable},
             {FakeReply::json(400, "{}"), ErrorKind::other},
             {FakeReply::json(200, "[1]"), ErrorKind::bad_answer},
         }) {
        fakes.groq.enqueue("POST", "/openai/v1/audio/transcriptions", c.reply);
        auto answer = transcribe_chunk(*client, chunk, groq, "sk-test", std::nullopt, std::nullopt);
        ASSERT_FALSE(answer.has_value()) << c.reply.status;
        EXPECT_EQ(answer.error().kind, c.kind) << c.reply.status << " " << answer.error().message;
    }
}

// A refusal as the client reads it: the service's status in its detail, the kind with it.
Error refusal(int status, std::string provider = "groq") {
    // The kind is worked out from the detail by the same function the services use, so the loop
    // sees a consistent pair. The provider matters as well as the status, since 422 has a rule of
    // its own for Groq, the default here.
    ServiceDetail detail;
    detail.provider = std::move(provider);
    detail.http_status = status;
    return Error(fmt::format("API error ({} ...): http_status={} error_code=UNKNOWN", status,
                             status),
                 services::whisper::error_kind(detail), detail);
}

// Calls the loop directly with functions that fail, without a server. The sleepers here are not
// tied to the clock, so it stands still and no time budget is used up between attempts.
TEST(WhisperRetryLoop, ServerErrorWaitsGrowAndConfigCapsRetries) {
    testing::FakeClock clock = testing::FakeClock::at_unix(1'700'000'000);
    const auto failing = [](Error error) {
        // Captures the error by value, because the returned function outlives the parameter and is
        // called once for each attempt.
        return [error] {
            return Result<services::whisper::WhisperVerboseJson>(std::unexpected(error));
        };
    };
    {
        testing::FakeSleeper sleeper;
        (void)retry_chunk_attempts(failing(refusal(500)), 3, {&sleeper, &clock});
        const auto waits = sleeper.waits();
        ASSERT_EQ(waits.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            // The base doubles each time, 2000, 4000 and 8000 ms, with a spread of 20 percent
            // either way. The first wait may thus be 1600 to 2400 ms and the third 6400 to 9600
            // ms.
            const double base = 2000.0 * (1 << i);
            EXPECT_GE(waits[i].count(), base * 0.8);
            EXPECT_LE(waits[i].count(), base * 1.2);
        }
    }
    {
        // With no retries allowed a retryable error is returned after one attempt...
        testing::FakeSleeper sleeper;
        int attempts = 0;
        auto result = retry_chunk_attempts(
            [&] {
                ++attempts;
                return Result<services::whisper::WhisperVerboseJson>(std::unexpected(refusal(503)));
            },
            0, {&sleeper, &clock});
        // The retry count leaves out the first attempt, so 0 still means one call.
        EXPECT_EQ(attempts, 1);
        EXPECT_TRUE(sleeper.waits().empty());
    }
    {
        // ...while a conditional error (Groq's 422) keeps its own limit, 3 s apart.
        testing::FakeSleeper sleeper;
        testing::LogCapture logs;
        int attempts = 0;
        const Error anomaly = refusal(422);
        auto result = retry_chunk_attempts(
            [&] {
                ++attempts;
                return Result<services::whisper::WhisperVerboseJson>(std::unexpected(anomaly));
            },
            0, {&sleeper, &clock});
        EXPECT_EQ(result.error().message, anomaly.message);
        // One attempt and one conditional retry, although the retries passed in are 0: that
        // setting does not govern this kind of error. The log's "1/2" counts against the separate
        // limit.
        EXPECT_EQ(attempts, 2);
        EXPECT_EQ(sleeper.waits(),
                  (std::vector<std::chrono::milliseconds>{std::chrono::seconds(3)}));
        EXPECT_TRUE(logs.has_message(
            "[Sub:Retry] Conditional retry 1/2 | Reason: Processing anomaly detected; retrying | "
            "Error: " +
            anomaly.message));
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::transcription_core
