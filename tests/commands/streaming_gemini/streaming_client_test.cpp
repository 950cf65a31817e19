/*
 * Drives a streaming client against a local fake HTTP server and checks the bytes it sends, the
 * events it yields, the limits it stops at and how each failure is worded, logged and counted. A
 * test queues a scripted reply, sends a request and reads the returned stream event by event or
 * through collect_stream_text. The service origins and the circuit breaker are shared by the whole
 * process, so the fixture points the origins at its own server and resets both around each test.
 * Failures are then followed into the breaker's count for the model and into the stored error's
 * user-facing code.
 */
#include "commands/streaming_gemini/streaming_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/streaming_gemini/collect_stream.h"
#include "error_handling/classification.h"
#include "error_handling/user_facing.h"
#include "models/model_presets.h"
#include "platform/service_origins.h"
#include "support/fake_servers.h"
#include "support/log_capture.h"

namespace tarnwick::commands::streaming_gemini {
namespace TARNWICK_UNITY_ID {

namespace breaker = gemini_circuit_breaker;
using testing::FakeGemini;
using testing::FakeReply;
using utils::Json;
using namespace std::chrono_literals;

constexpr std::string_view kKey = "AIzaTestKey-0123456789";
// Replies are queued under this path alone, while the request target the client sends also carries
// "?alt=sse".
constexpr std::string_view kStreamPath = "/v1beta/models/gemini-2.5-flash:streamGenerateContent";

// Words of the service's error bodies that must never reach our texts or logs.
constexpr std::string_view kSecretWords = "zebra-marmalade-7781";

// The expected bodies are compared as text, so key order and number spelling matter: keys are
// sorted, and 0.1 and 0.95 appear as single-precision values widened to double, hence
// 0.10000000149011612.
const char* const kConfig =
    R"({"maxOutputTokens":65536,"temperature":0.10000000149011612,"thinkingConfig":{"thinkingBudget":0},"topK":40,"topP":0.949999988079071})";
const char* const kSafety =
    R"([{"category":"HARM_CATEGORY_HARASSMENT","threshold":"BLOCK_NONE"},{"category":"HARM_CATEGORY_HATE_SPEECH","threshold":"BLOCK_NONE"},{"category":"HARM_CATEGORY_SEXUALLY_EXPLICIT","threshold":"BLOCK_NONE"},{"category":"HARM_CATEGORY_DANGEROUS_CONTENT","threshold":"BLOCK_NONE"}])";
const char* const kUserTurn = R"([{"parts":[{"text":"Hi"}],"role":"user"}])";

// The same turn as kUserTurn, given here with "role" first; the expected text has "parts" first
// because the body is written with sorted keys.
std::vector<Json> user_turn() {
    return {Json{{"role", "user"}, {"parts", Json::array({Json{{"text", "Hi"}}})}}};
}

// Points the process-wide service origins at a private fake server and gives each test a breaker
// with no recorded failures.
class StreamingClient : public ::testing::Test {
  protected:
    // The server member already exists when this runs, so its origin can be read here. Only the
    // Gemini origin is replaced; the others keep their defaults.
    void SetUp() override {
        breaker::gemini_circuit_breaker().reset();
        platform::ServiceOrigins origins = platform::default_service_origins();
        origins.gemini = gemini.origin();
        platform::set_service_origins(origins);
    }
    // Both resets undo global state that would otherwise leak into later tests, including failures
    // recorded on purpose and origins that a test replaced itself.
    void TearDown() override {
        platform::reset_service_origins();
        breaker::gemini_circuit_breaker().reset();
    }

    // Uses the preset's generation config, which kConfig must match byte for byte; a change to the
    // preset shows up as a body mismatch in the first test.
    static StreamingGeminiClient client(StreamingClientOptions options = {}) {
        return StreamingGeminiClient::with_generation_config(
            std::string(kKey), "gemini-2.5-flash",
            models::refine::GEMINI_2_5.llm_config.to_gemini_json(), std::move(options));
    }

    // A request names its model: its failures count against that model alone.
    static breaker::GeminiCircuitBreakerState model_state() {
        return breaker::gemini_circuit_breaker().model_snapshot("gemini-2.5-flash");
    }
    // Takes a fresh snapshot at each call, so a test can read it after the stream has failed and
    // see the updated count.
    static std::uint32_t failures() { return model_state().consecutive_failures; }

    // Destroyed with the fixture, after TearDown, so the origins no longer point at it by the time
    // it goes away.
    FakeGemini gemini;
};

// Sends each kind of request through the same loop and compares the recorded request with the full
// expected body, so an added, missing or reordered key fails.
TEST_F(StreamingClient, SendsEachBodyShapeByteForByteWithOnlyItsTwoHeaders) {
    struct Case {
        const char* name;
        std::function<StreamResult(const StreamingGeminiClient&)> send;
        std::string body;
    };
    // An empty instruction still produces a systemInstruction with empty text, while nullopt
    // leaves the key out. The cached form carries neither safetySettings nor systemInstruction.
    const std::vector<Case> cases = {
        {"generation with instruction",
         [](const StreamingGeminiClient& c) { return c.stream_generate(user_turn(), "Be brief"); },
         std::string(R"({"contents":)") + kUserTurn + R"(,"generationConfig":)" + kConfig +
             R"(,"safetySettings":)" + kSafety +
             R"(,"systemInstruction":{"parts":[{"text":"Be brief"}]}})"},
        {"generation with an empty instruction",
         [](const StreamingGeminiClient& c) { return c.stream_generate(user_turn(), ""); },
         std::string(R"({"contents":)") + kUserTurn + R"(,"generationConfig":)" + kConfig +
             R"(,"safetySettings":)" + kSafety +
             R"(,"systemInstruction":{"parts":[{"text":""}]}})"},
        {"generation without instruction",
         [](const StreamingGeminiClient& c) {
             return c.stream_generate(user_turn(), std::nullopt);
         },
         std::string(R"({"contents":)") + kUserTurn + R"(,"generationConfig":)" + kConfig +
             R"(,"safetySettings":)" + kSafety + "}"},
        {"over a context cache",
         [](const StreamingGeminiClient& c) {
             return c.stream_generate_with_cache("cachedContents/abc123", user_turn());
         },
         std::string(R"({"cachedContent":"cachedContents/abc123","contents":)") + kUserTurn +
             R"(,"generationConfig":)" + kConfig + "}"},
        {"raw",
         [](const StreamingGeminiClient& c) {
             // Keys go in as zeta, contents, alpha and, nested, b before a; they must come out
             // sorted at both levels, with nothing added to the caller's body.
             return c.stream_generate_raw(
                 Json{{"zeta", 1}, {"contents", user_turn()}, {"alpha", {{"b", 2}, {"a", 1}}}});
         },
         std::string(R"({"alpha":{"a":1,"b":2},"contents":)") + kUserTurn + R"(,"zeta":1})"},
    };
    // Captures across the whole loop at debug level, so the key check after it covers every
    // request shape.
    testing::LogCapture logs("debug");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's request, so that exactly one is expected below. No reply is
        // queued here: the fake server's default answer supplies "Hello world" with a stop reason.
        gemini.clear_requests();
        // The client is a temporary that dies at the end of this statement, so the stream has to
        // be readable without it.
        auto stream = c.send(client());
        ASSERT_TRUE(stream.has_value()) << stream.error().display_text();
        auto collected = collect_stream_text(std::move(*stream));
        ASSERT_TRUE(collected.has_value()) << collected.error().display_text();
        EXPECT_EQ(collected->text, "Hello world");
        EXPECT_EQ(collected->finish_reason, FinishReason::stop());

        const auto requests = gemini.requests();
        ASSERT_EQ(requests.size(), 1U);
        const auto& r = requests[0];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, std::string(kStreamPath) + "?alt=sse");
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.header("x-goog-api-key"), kKey);
        EXPECT_EQ(r.header_count("user-agent"), 0U);
        EXPECT_EQ(r.body, c.body);
    }
    // The logged address leaves out the query, and the key travels in a header, so neither belongs
    // in the expected message.
    EXPECT_TRUE(logs.has_message("[Streaming] Sending request to " + gemini.origin() +
                                 std::string(kStreamPath) + " (model: gemini-2.5-flash)"));
    EXPECT_FALSE(logs.any_line_contains(kKey));
}

// Proves that events are not buffered until the answer ends: the server holds back later data
// until the consumer reports that it has read the first event.
TEST_F(StreamingClient, EventsReachTheConsumerWhileTheAnswerIsStillComing) {
    std::mutex mu;
    std::condition_variable cv;
    bool consumer_has_first = false;
    std::atomic<bool> server_waited_in_vain{false};

    FakeReply reply = FakeReply::event_stream(
        {FakeGemini::sse_event("first"), FakeGemini::sse_event("second", "STOP")}, 50ms);
    // Runs for the server and waits on the consumer's flag. wait_for returns the predicate's
    // value, so false means the limit passed without a first event being consumed. The limit keeps
    // a buffering client from hanging the test.
    reply.before_piece = [&](std::size_t) {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, testing::must_happen_limit(), [&] { return consumer_has_first; }))
            server_waited_in_vain = true;
    };
    gemini.enqueue("POST", std::string(kStreamPath), std::move(reply));

    auto stream = client().stream_generate(user_turn(), std::nullopt);
    ASSERT_TRUE(stream.has_value()) << stream.error().display_text();
    auto first = stream->next();
    {
        // Setting the flag under the mutex keeps the wake-up from being lost between the server's
        // check and its sleep. It is set before the assertions, so a failed first read still
        // releases the server.
        std::lock_guard lock(mu);
        consumer_has_first = true;
    }
    cv.notify_all();
    // Two layers are checked: an empty optional means the stream has ended, and an item without a
    // value holds an error.
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->text, "first");
    EXPECT_FALSE(server_waited_in_vain);  // it arrived while the server held the rest back

    auto second = stream->next();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->text, "second");
    EXPECT_FALSE(stream->next().has_value());
}

// A peer that never stops: an error body without end, text events without end, or a comment
// line now and then that keeps the connection alive but says nothing.
TEST_F(StreamingClient, AnswersThatNeverEndStopAtTheirLimits) {
    // Carries 1000 bytes of text, so the 64 KiB limit set below (65536 bytes) is passed at the
    // 66th event, far short of the 3000 queued.
    const std::string text_event = FakeGemini::sse_event(std::string(1000, 't'));
    struct Case {
        const char* name;
        int status;
        std::string piece;
        std::chrono::milliseconds gap;
        std::string error;  // of the request, or else of the stream
    };
    // The first two cases are stopped by size and the last two by lack of progress. Comments and
    // empty events arrive every 20 ms, well inside 300 ms, so bytes alone must not count as
    // progress; only then can the limit fire.
    const std::vector<Case> cases = {
        {"an endless error body", 500, std::string(1024, 'e'), 1ms,
         "API error (500): provider_status=UNKNOWN http_status=500"},
        {"endless text", 200, text_event, 1ms,
         "Stream interrupted: the answer is longer than the request allows"},
        {"comments only", 200, ": keep-alive\n\n", 20ms,
         "Stream interrupted: timed out: the answer made no progress for 300 ms"},
        {"empty events only", 200, "data: {}\n\n", 20ms,
         "Stream interrupted: timed out: the answer made no progress for 300 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Endless for the purpose of the test: at a 20 ms gap 3000 pieces take about 60 s, against
        // a limit of 300 ms.
        constexpr std::size_t kPieces = 3000;
        std::atomic<bool> all_sent{false};
        FakeReply reply =
            FakeReply::event_stream(std::vector<std::string>(kPieces, c.piece), c.gap);
        reply.status = c.status;
        // Notes that the server got as far as its last piece, index 2999; the check after the loop
        // needs this to have stayed false.
        reply.before_piece = [&](std::size_t i) {
            if (i + 1 == kPieces)
                all_sent = true;
        };
        gemini.enqueue("POST", std::string(kStreamPath), std::move(reply));

        StreamingClientOptions options;
        // Both limits are set for every case, so the expected text also shows which of them fired.
        options.no_progress_limit = 300ms;
        options.max_text_bytes = 64 * 1024;
        auto stream = client(options).stream_generate(user_turn(), std::nullopt);
        std::string error;
        // A status of 500 fails the request itself, while the other cases fail later, while being
        // read; both texts land in the same variable.
        if (!stream) {
            error = stream.error().display_text();
        } else {
            // Ends at the end of the stream or at its first error. A clean end would leave the
            // error text empty and fail the comparison.
            while (auto item = stream->next()) {
                if (!item->has_value()) {
                    error = item->error().display_text();
                    break;
                }
            }
        }
        EXPECT_EQ(error, c.error);
        // It stopped reading long before the peer would have stopped sending.
        EXPECT_FALSE(all_sent.load());
    }
}

// Each event brings new text, so the no-progress limit has no reason to fire and only the limit on
// the whole answer can stop it.
TEST_F(StreamingClient, AnAnswerThatRunsTooLongStopsWhateverItSends) {
    std::vector<std::string> pieces;
    for (int i = 0; i < 200; ++i)
        pieces.push_back(FakeGemini::sse_event("word "));
    // 200 events 20 ms apart need about 4 s, so a limit of 1 s cuts the answer after roughly 50 of
    // them.
    gemini.enqueue("POST", std::string(kStreamPath), FakeReply::event_stream(pieces, 20ms));
    StreamingClientOptions options;
    options.total_limit = 1000ms;
    auto stream = client(options).stream_generate(user_turn(), std::nullopt);
    ASSERT_TRUE(stream.has_value()) << stream.error().display_text();
    std::size_t events = 0;
    std::optional<StreamError> error;
    while (auto item = stream->next()) {
        if (!item->has_value()) {
            error = item->error();
            break;
        }
        ++events;
    }
    ASSERT_TRUE(error.has_value());
    // A whole number of seconds is written in seconds, "1 s" for 1000 ms, whereas 300 ms above
    // stays in milliseconds.
    EXPECT_EQ(error->display_text(),
              "Stream interrupted: timed out: the answer did not end within 1 s");
    EXPECT_EQ(error->error_kind(), ErrorKind::unavailable);
    // More than none shows that the answer was flowing when it was stopped, and fewer than 200
    // that it was cut short. The exact count depends on timing, so it is not fixed.
    EXPECT_GT(events, 0u);
    EXPECT_LT(events, 200u);
}

// Needs no server or breaker: the bound is computed from the request body alone, as the token
// limit times a fixed number of bytes per token.
TEST(StreamTextBound, FollowsTheRequestsOutputTokens) {
    EXPECT_EQ(
        max_stream_text_bytes(Json::parse(R"({"generationConfig":{"maxOutputTokens":65536}})")),
        65536u * kMaxTextBytesPerToken);
    // A body without a generationConfig falls back to the default token count.
    EXPECT_EQ(max_stream_text_bytes(Json::parse(R"({"contents":[]})")),
              kDefaultMaxOutputTokens * kMaxTextBytesPerToken);
    // Never below 1 MiB, and a value that is not a count is ignored.
    EXPECT_EQ(max_stream_text_bytes(Json::parse(R"({"generationConfig":{"maxOutputTokens":10}})")),
              std::size_t{1} << 20);
    EXPECT_EQ(
        max_stream_text_bytes(Json::parse(R"({"generationConfig":{"maxOutputTokens":"lots"}})")),
        kDefaultMaxOutputTokens * kMaxTextBytesPerToken);
}

// Checks that an error body adds to our texts only a recognised status word and, for one message,
// a fixed reason code. The secret is planted in messages, plain text and the status field, and
// must not come out in the error or the logs.
TEST_F(StreamingClient, StatusErrorsCarryOnlyTheStatusWordAndNumber) {
    struct Case {
        const char* name;
        FakeReply reply;
        std::string text;
        std::string google_status;
        // 500 and 503 count as failures of the service; 429, 400 and 300 do not.
        std::uint32_t counted;  // by the breaker
    };
    const std::string secret(kSecretWords);
    // The unsupported region is recognised from the message, yet only the reason code is passed
    // on. When the body is not JSON, "error" is a plain string or the status is free text, the
    // word becomes UNKNOWN and the HTTP number still tells the cases apart.
    const std::vector<Case> cases = {
        {"429 with a JSON body",
         FakeReply::json(429, FakeGemini::error_body(429, "RESOURCE_EXHAUSTED",
                                                     "Quota " + secret + " exceeded")),
         "API error (429): provider_status=RESOURCE_EXHAUSTED http_status=429",
         "RESOURCE_EXHAUSTED", 0},
        {"500 with plain text", FakeReply::text(500, "internal " + secret),
         "API error (500): provider_status=UNKNOWN http_status=500", "UNKNOWN", 1},
        {"400 from an unsupported region",
         FakeReply::json(400, FakeGemini::error_body(
                                  400, "FAILED_PRECONDITION",
                                  "User location is not supported for the API use. " + secret)),
         "API error (400): provider_status=FAILED_PRECONDITION http_status=400 "
         "reason=GEMINI_REGION_UNSUPPORTED",
         "FAILED_PRECONDITION", 0},
        {"300 is not a success", FakeReply::json(300, "{}"),
         "API error (300): provider_status=UNKNOWN http_status=300", "UNKNOWN", 0},
        {"503 whose error is not an object",
         FakeReply::json(503, R"({"error":")" + secret + R"("})"),
         "API error (503): provider_status=UNKNOWN http_status=503", "UNKNOWN", 1},
        {"429 whose status word is free text",
         FakeReply::json(429, FakeGemini::error_body(429, secret, "slow down")),
         "API error (429): provider_status=UNKNOWN http_status=429", "UNKNOWN", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole table, so the breaker is reset here; otherwise the failure
        // of the 500 case could show up in the count of a later one.
        breaker::gemini_circuit_breaker().reset();
        // A new capture for each case keeps a log line of an earlier case from satisfying this
        // one's check.
        testing::LogCapture logs("debug");
        gemini.enqueue("POST", std::string(kStreamPath), c.reply);
        auto stream = client().stream_generate(user_turn(), std::nullopt);
        ASSERT_FALSE(stream.has_value());
        EXPECT_EQ(stream.error().kind(), StreamError::Kind::ApiStatus);
        EXPECT_EQ(stream.error().display_text(), c.text);
        EXPECT_TRUE(logs.has_message(
            "[Sub:Gemini] request failed provider=gemini model=gemini-2.5-flash http_status=" +
            std::to_string(c.reply.status) + " google_status=" + c.google_status));
        EXPECT_FALSE(logs.any_line_contains(secret));
        EXPECT_EQ(failures(), c.counted);
        // The last error is compared only where a failure was counted. It equals the display text,
        // which also shows that the secret is not kept in the breaker.
        if (c.counted > 0) {
            EXPECT_EQ(model_state().last_error, c.text);
        }
    }
}

// The upper edge of success: 299 is read as a stream, while 300 in the table above is an error.
TEST_F(StreamingClient, StatusJustBelowThreeHundredIsAStream) {
    FakeReply reply = FakeReply::event_stream({FakeGemini::sse_event("ok", "STOP")});
    reply.status = 299;
    gemini.enqueue("POST", std::string(kStreamPath), reply);
    auto stream = client().stream_generate(user_turn(), std::nullopt);
    ASSERT_TRUE(stream.has_value()) << stream.error().display_text();
    auto collected = collect_stream_text(std::move(*stream));
    ASSERT_TRUE(collected.has_value());
    EXPECT_EQ(collected->text, "ok");
}

// The request succeeds and the failure comes later, during reading, yet it must still reach the
// breaker and be classed as worth retrying.
TEST_F(StreamingClient, ACloseMidStreamIsAnInterruptionCountedAsTransport) {
    // The last piece breaks off inside its JSON, so the answer has neither a complete final event
    // nor a finish reason.
    FakeReply reply = FakeReply::event_stream(
        {FakeGemini::sse_event("one "), FakeGemini::sse_event("two "), "data: {\"cand"});
    reply.drop_after = 0;
    gemini.enqueue("POST", std::string(kStreamPath), reply);

    auto stream = client().stream_generate(user_turn(), std::nullopt);
    ASSERT_TRUE(stream.has_value()) << stream.error().display_text();
    auto collected = collect_stream_text(std::move(*stream));
    ASSERT_FALSE(collected.has_value());
    const std::string text = collected.error().display_text();
    EXPECT_EQ(collected.error().kind(), StreamError::Kind::StreamInterrupted);
    EXPECT_TRUE(text.starts_with("Stream interrupted: ")) << text;
    // The transport's own message is part of the text, which shows that the cut was noticed as a
    // failed transfer and not taken for a normal end.
    EXPECT_NE(text.find("curl"), std::string::npos) << text;

    EXPECT_EQ(failures(), 1U);
    EXPECT_EQ(model_state().last_error, text);
    const auto decision = error_handling::classify_service_error(collected.error().to_error());
    // A null pointer means the error is not retryable; asserting here protects the dereference in
    // the next check.
    ASSERT_NE(decision.retryable(), nullptr) << text;
    EXPECT_EQ(*decision.retryable(), error_handling::retry_policies::kTransport);
}

TEST_F(StreamingClient, TransportFailuresAreConnectionFailures) {
    std::string closed_origin;
    {
        // Lives only inside this block. Once it is destroyed its origin has no server behind it,
        // so the connection attempt fails without any outside network.
        FakeGemini gone;
        closed_origin = gone.origin();
    }
    platform::ServiceOrigins origins = platform::default_service_origins();
    origins.gemini = closed_origin;
    // Replaces the origin that SetUp chose, and has to happen before the request is sent; TearDown
    // restores the defaults.
    platform::set_service_origins(origins);

    auto stream = client().stream_generate(user_turn(), std::nullopt);
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().kind(), StreamError::Kind::ConnectionFailed);
    const std::string text = stream.error().display_text();
    EXPECT_TRUE(text.starts_with("Connection failed: error sending request: curl: ")) << text;
    EXPECT_EQ(failures(), 1U);
    // The breaker is handed the bare transport text.
    EXPECT_EQ(model_state().last_error, stream.error().detail());
    const Error error = stream.error().to_error();
    EXPECT_EQ(error.service.provider, "gemini");
    EXPECT_EQ(error_handling::get_user_friendly_error(error).code, "NETWORK_ERROR");
}

// The same idle limit is hit at two moments: before any answer, which fails the request, and in
// the middle of the answer, which fails the stream.
TEST_F(StreamingClient, TimeLimitsEndAsTransportErrorsThatSayTimedOut) {
    StreamingClientOptions quick;
    // Short enough to end the test quickly, and far below the 5 s gap used for the stalled answer.
    quick.timeouts.idle = 200ms;

    FakeReply silent;
    silent.never_answer = true;
    gemini.enqueue("POST", std::string(kStreamPath), silent);
    auto no_answer = client(quick).stream_generate(user_turn(), std::nullopt);
    ASSERT_FALSE(no_answer.has_value());
    EXPECT_EQ(no_answer.error().kind(), StreamError::Kind::ConnectionFailed);
    EXPECT_NE(no_answer.error().display_text().find("timed out"), std::string::npos)
        << no_answer.error().display_text();

    // The first event arrives and then the server pauses for 5 s, so the request succeeds and the
    // 200 ms idle limit falls between the two events.
    gemini.enqueue("POST", std::string(kStreamPath),
                   FakeReply::event_stream(
                       {FakeGemini::sse_event("a"), FakeGemini::sse_event("b", "STOP")}, 5s));
    auto stalled = client(quick).stream_generate(user_turn(), std::nullopt);
    ASSERT_TRUE(stalled.has_value()) << stalled.error().display_text();
    auto collected = collect_stream_text(std::move(*stalled));
    ASSERT_FALSE(collected.has_value());
    EXPECT_EQ(collected.error().kind(), StreamError::Kind::StreamInterrupted);
    EXPECT_NE(collected.error().display_text().find("timed out"), std::string::npos)
        << collected.error().display_text();

    // Either is stored as a request that timed out at Gemini.
    for (const StreamError* failed : {&no_answer.error(), &collected.error()}) {
        const Error error = failed->to_error();
        SCOPED_TRACE(error.message);
        EXPECT_EQ(error.service.provider, "gemini");
        // A timeout gets its own code even when its kind is ConnectionFailed, whereas the refused
        // connection in the previous test becomes NETWORK_ERROR.
        EXPECT_EQ(error_handling::get_user_friendly_error(error).code, "TIMEOUT");
    }
}

// Cancelling has to end the stream with an error of its own and leave the breaker's count at zero,
// as the service did nothing wrong.
TEST_F(StreamingClient, ACancelledAnswerStopsWithoutBlamingTheService) {
    std::atomic<bool> cancel{false};
    StreamingClientOptions options;
    // Reads the flag by reference, so the flag must outlive the stream; it is declared before it
    // for that reason.
    options.cancelled = [&] { return cancel.load(); };
    gemini.enqueue("POST", std::string(kStreamPath),
                   FakeReply::event_stream(
                       {FakeGemini::sse_event("a"), FakeGemini::sse_event("b", "STOP")}, 5s));
    auto stream = client(options).stream_generate(user_turn(), std::nullopt);
    ASSERT_TRUE(stream.has_value());
    // Reading one event first places the cancellation in the 5 s gap before the second, while the
    // answer is still open.
    auto first = stream->next();
    ASSERT_TRUE(first && *first);
    cancel = true;
    auto collected = collect_stream_text(std::move(*stream));
    ASSERT_FALSE(collected.has_value());
    EXPECT_EQ(collected.error().display_text(), "Stream interrupted: Cancelled");
    EXPECT_EQ(failures(), 0U);
}

// An open breaker must stop all three ways of sending before anything is logged or put on the
// wire.
TEST_F(StreamingClient, NothingIsSentWhileTheBreakerIsOpen) {
    // Three failures in a row open the breaker. They name no model, which is why the last check
    // reads snapshot() and not failures().
    for (int i = 0; i < 3; ++i)
        breaker::record_gemini_failure(Error("Connection failed: connection reset by peer", ErrorKind::unavailable));
    ASSERT_TRUE(breaker::is_gemini_cooldown_active());

    testing::LogCapture logs("debug");
    const auto c = client();
    std::vector<StreamResult> results;
    results.push_back(c.stream_generate(user_turn(), std::nullopt));
    results.push_back(c.stream_generate_with_cache("cachedContents/x", user_turn()));
    results.push_back(c.stream_generate_raw(Json::object()));
    for (const StreamResult& result : results) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), StreamError::Kind::Message);
        // Only the beginning is compared, because the remaining time that follows it varies from
        // run to run.
        EXPECT_TRUE(result.error().display_text().starts_with(
            "Gemini service cooldown is active, skipping Gemini request for about "))
            << result.error().display_text();
        // Stored as the cooldown it is, naming Gemini, never as a network failure.
        const Error stored = result.error().to_error();
        EXPECT_EQ(stored.service.provider, "gemini");
        EXPECT_EQ(error_handling::get_user_friendly_error(stored).code, "GEMINI_UNAVAILABLE");
    }
    EXPECT_EQ(gemini.request_count(), 0U);
    EXPECT_FALSE(logs.any_line_contains("[Streaming] Sending request"));
    // The refusals themselves are not counted.
    EXPECT_EQ(breaker::gemini_circuit_breaker().snapshot().consecutive_failures, 3U);
}

// A carriage return and line feed in the key would end its header and start another one, so the
// request is refused before it is sent.
TEST_F(StreamingClient, AKeyThatCouldBreakItsHeaderIsNeverSent) {
    // Built directly because the fixture's helper always uses kKey.
    auto c = StreamingGeminiClient::with_generation_config("key\r\nX-Evil: 1", "gemini-2.5-flash",
                                                           Json::object());
    auto stream = c.stream_generate(user_turn(), std::nullopt);
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().display_text(),
              "Connection failed: API key contains control characters");
    EXPECT_EQ(gemini.request_count(), 0U);
    // The text starts with "Connection failed", but a bad key is a local fault and is not counted
    // against the service.
    EXPECT_EQ(failures(), 0U);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::streaming_gemini
