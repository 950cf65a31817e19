/*
 * Checks the three requests that deal with Gemini prompt caches, namely counting a prompt's
 * tokens, creating a cache and deleting one, against a scripted fake service. Each test queues or
 * sets the fake's answers, makes the call, then looks at the result, the requests the fake
 * recorded, the log lines and the circuit breaker's state for one model. The breaker is shared by
 * the whole process, so tests often reset it or plant a known failure before a call to make a
 * later change visible. Count and create report to the breaker and obey it; deletion does neither,
 * because it is cleanup.
 */
#include "commands/subtitle_refine/gemini_cache_requests.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/subtitle_refine/refine_harness.h"

namespace tarnwick::commands::subtitle_refine {
namespace TARNWICK_UNITY_ID {

using tarnwick::testing::FakeGemini;
using tarnwick::testing::FakeReply;
using testing::kGeminiKey;
using utils::Json;

constexpr std::string_view kModel = "gemini-2.5-flash";
constexpr std::string_view kCountPath = "/v1beta/models/gemini-2.5-flash:countTokens";
constexpr std::string_view kCachesPath = "/v1beta/cachedContents";
// Planted in the bodies of failing answers. The failure checks look for it in error messages and
// log lines, so any path that copies service text into either one shows up.
constexpr std::string_view kSecret = "violet-otter-4411";
// Counted by the breaker, so a recorded failure or success shows in its state.
constexpr std::string_view kEarlierFailure = "Connection failed: connection reset by peer";

// Returns a snapshot by value, so a test can keep one from before a call and compare it as a whole
// with one from after.
gemini_circuit_breaker::GeminiCircuitBreakerState breaker_state() {
    return gemini_circuit_breaker::gemini_circuit_breaker().model_snapshot(kModel);
}

// Three counted failures in a row are enough for the breaker to hold the model.
void open_breaker() {
    for (int i = 0; i < 3; ++i)
        gemini_circuit_breaker::record_gemini_failure(
            Error(std::string(kEarlierFailure), ErrorKind::unavailable), kModel);
}

// The breaker keeps a failure's first 200 characters.
std::string as_stored(const std::string& text) {
    // A text of exactly 200 characters is kept as it is; one of 250 becomes its first 200 plus
    // three dots, 203 in all.
    return text.size() <= 200 ? text : text.substr(0, 200) + "...";
}

// The planted text goes into the message of the error body, while the errors expected in the tests
// carry just the HTTP status and Google's status word.
FakeReply api_error(int status, std::string_view google_status) {
    return FakeReply::json(
        status, FakeGemini::error_body(status, google_status, "Details: " + std::string(kSecret)));
}

// The part both requests share: a count nests it under generateContentRequest, a creation sends it
// at the top level beside displayName and ttl. The model gets a "models/" prefix here although
// callers pass the bare name.
Json prompt_members() {
    return Json{{"contents",
                 Json::array({{{"parts", Json::array({{{"text", "WORDS"}}})}, {"role", "user"}}})},
                {"model", "models/gemini-2.5-flash"},
                {"systemInstruction", {{"parts", Json::array({{{"text", "SYSTEM"}}})}}}};
}

// Gives the tests short calls with one fixed prompt. The fake service and the captured logs come
// from the harness it derives from.
class GeminiCacheRequests : public testing::RefineHarness {
  protected:
    Result<std::uint64_t> count() {
        return count_tokens_gemini(kGeminiKey, kModel, "SYSTEM", "WORDS");
    }
    // The lifetime is given in seconds and goes out as text with an "s" behind it; the request
    // check expects "3600s".
    Result<std::string> create() {
        return create_gemini_cache(kGeminiKey, kModel, "SYSTEM", "WORDS", kCacheTtlSecs);
    }

    // Points the Gemini origin at a port where nothing listens.
    void point_at_a_closed_port() {
        // The server lives only until this function returns. Its origin is kept after it is gone,
        // so a later connection to that port is refused instead of answered.
        tarnwick::testing::FakeServer closed("127.0.0.1");
        // Starts from the current origins so that replacing Gemini's leaves the other services
        // where they were.
        platform::ServiceOrigins origins = platform::service_origins();
        origins.gemini = closed.origin();
        platform::set_service_origins(origins);
    }

    // Looks everywhere the key could end up: it must be in its header exactly once, and in neither
    // the URL, the body nor any captured log line.
    void expect_key_only_in_header(const tarnwick::testing::RecordedRequest& sent) {
        EXPECT_EQ(sent.header("x-goog-api-key"), std::string(kGeminiKey));
        EXPECT_EQ(sent.header_count("x-goog-api-key"), 1U);
        EXPECT_EQ(sent.target.find(kGeminiKey), std::string::npos);
        EXPECT_EQ(sent.body.find(kGeminiKey), std::string::npos);
        EXPECT_FALSE(logs.any_line_contains(kGeminiKey));
    }
};

TEST_F(GeminiCacheRequests, CountAndCreateSendThePromptUnderTheModelsName) {
    gemini.set_token_count(4096);

    // Both calls run before any check, so each request is then looked up by its own path.
    auto total = count();
    auto name = create();

    ASSERT_TRUE(total.has_value()) << total.error().message;
    EXPECT_EQ(*total, 4096U);
    ASSERT_TRUE(name.has_value()) << name.error().message;
    EXPECT_EQ(*name, "cachedContents/cache-1");

    const auto counted = gemini.requests_to("POST", kCountPath);
    ASSERT_EQ(counted.size(), 1U);
    // The lookup is by path, so the full target is compared as well: a query string added to the
    // URL would fail here.
    EXPECT_EQ(counted[0].target, kCountPath);
    EXPECT_EQ(counted[0].header("content-type"), "application/json");
    // Compares the whole parsed body, so a member too many fails just as a missing one does.
    EXPECT_EQ(Json::parse(counted[0].body), (Json{{"generateContentRequest", prompt_members()}}));
    expect_key_only_in_header(counted[0]);

    const auto created = gemini.requests_to("POST", kCachesPath);
    ASSERT_EQ(created.size(), 1U);
    EXPECT_EQ(created[0].target, kCachesPath);
    EXPECT_EQ(created[0].header("content-type"), "application/json");
    Json expected = prompt_members();
    expected["displayName"] = "subtitle-refine-cache";
    expected["ttl"] = "3600s";
    EXPECT_EQ(Json::parse(created[0].body), expected);
    expect_key_only_in_header(created[0]);
}

TEST_F(GeminiCacheRequests, TheTotalIsZeroUnlessTheAnswerHoldsAnUnsignedInteger) {
    // Text, negative, fractional, null and absent totals, and an answer that is not an object, all
    // give 0 and no error. The largest value is 2^64 - 1, which must come through without rounding
    // or wrapping.
    for (const auto& [answer, total] : std::vector<std::pair<std::string, std::uint64_t>>{
             {"{}", 0},
             {R"({"totalTokens":"12"})", 0},
             {R"({"totalTokens":-5})", 0},
             {R"({"totalTokens":12.5})", 0},
             {R"({"totalTokens":null})", 0},
             {"[12]", 0},
             {R"({"totalTokens":18446744073709551615})", 18446744073709551615ULL},
             {R"({"promptTokensDetails":[],"totalTokens":1234})", 1234},
         }) {
        SCOPED_TRACE(answer);
        // Puts the failure count at 1, since on a fresh breaker a recorded success would leave 0
        // and could not be told from no report at all.
        gemini_circuit_breaker::record_gemini_failure(
            Error(std::string(kEarlierFailure), ErrorKind::unavailable), kModel);
        gemini.enqueue("POST", std::string(kCountPath), FakeReply::json(200, answer));

        auto result = count();

        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(*result, total);
        // A readable answer is a success of the service.
        EXPECT_EQ(breaker_state().consecutive_failures, 0U);
    }
}

// One row of a failure table: how to script the fake, the exact error text that must come back,
// and what the breaker and the log should show.
struct FailedRequest {
    const char* name;
    std::function<void(FakeGemini&)> script;
    std::string error;
    bool counted;                      // the breaker counts the failure it is told of
    // An empty value skips the log check; it does not claim that nothing was logged.
    std::optional<std::string> log{};  // a warning the failure logs
};

// Drops the value so that a count, which yields a number, and a creation, which yields a name, can
// both be passed to check() as the same kind of call. The error goes through unchanged.
template <typename T>
Result<void> without_value(Result<T> result) {
    if (!result)
        return std::unexpected(std::move(result.error()));
    return {};
}

// Runs tables of failures for both calls, so each test below supplies just its rows and the call
// to make.
class GeminiCacheFailures : public GeminiCacheRequests {
  protected:
    // Each case starts with one earlier counted failure on the breaker, so that a recorded
    // success (which would clear it) or a counted failure (which would add one) shows.
    void check(const std::vector<FailedRequest>& cases, const std::function<Result<void>()>& call) {
        for (const FailedRequest& c : cases) {
            SCOPED_TRACE(c.name);
            // Reset first, then record one failure: each row starts at a count of exactly 1,
            // whatever the row before it left behind.
            gemini_circuit_breaker::gemini_circuit_breaker().reset();
            gemini_circuit_breaker::record_gemini_failure(
                Error(std::string(kEarlierFailure), ErrorKind::unavailable), kModel);
            // Cleared after the planted failure and before the call, so the log checks see only
            // lines from this row.
            logs.clear();
            c.script(gemini);

            auto result = call();

            // A call that wrongly succeeds ends the whole table here, because the lines below read
            // the error.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, c.error);
            // The planted failure makes 1. A counted failure brings it to 2, an uncounted one
            // leaves 1, and a recorded success would have cleared it to 0.
            EXPECT_EQ(breaker_state().consecutive_failures, c.counted ? 2U : 1U);
            // Shows which failure the breaker saw last: the new one if it was counted, otherwise
            // still the planted one.
            EXPECT_EQ(breaker_state().last_error,
                      c.counted ? as_stored(c.error) : std::string(kEarlierFailure));
            if (c.log) {
                EXPECT_TRUE(logs.has_message(*c.log)) << *c.log;
            }
            // The expected text was just compared with the real message, so searching it covers
            // the real message too.
            EXPECT_EQ(c.error.find(kSecret), std::string::npos);
            EXPECT_FALSE(logs.any_line_contains(kSecret));
            EXPECT_FALSE(logs.any_line_contains(kGeminiKey));
        }
    }
};

// Builds the full warning line. For 503, UNAVAILABLE and count_tokens it ends in "http_status=503
// google_status=UNAVAILABLE status=count_tokens"; the last field holds the operation, not a
// status.
std::string failure_log(int status, std::string_view google_status, std::string_view operation) {
    return "[Sub:Refine] Gemini API request failed provider=gemini model=gemini-2.5-flash "
           "http_status=" +
           std::to_string(status) + " google_status=" + std::string(google_status) +
           " status=" + std::string(operation);
}

// Covers two server errors, which the breaker counts and the log records, and a 200 answer that
// cannot be parsed, which is an error to the caller but leaves the breaker's count at 1.
TEST_F(GeminiCacheFailures, Count) {
    const std::string path(kCountPath);
    check(
        {
            {"service unavailable",
             [&](FakeGemini& g) { g.enqueue("POST", path, api_error(503, "UNAVAILABLE")); },
             "Gemini API error (503 Service Unavailable): provider_status=UNAVAILABLE "
             "http_status=503",
             true, failure_log(503, "UNAVAILABLE", "count_tokens")},
            {"internal error",
             [&](FakeGemini& g) { g.enqueue("POST", path, api_error(500, "INTERNAL")); },
             "Gemini API error (500 Internal Server Error): provider_status=INTERNAL "
             "http_status=500",
             // A server error lies with the service, whatever its text reads like.
             true, failure_log(500, "INTERNAL", "count_tokens")},
            {"2xx answer that is not JSON",
             [&](FakeGemini& g) {
                 // The body carries the planted text, so the parse error may give the position and
                 // the kind of mistake but must not quote the answer.
                 g.enqueue("POST", path, FakeReply::text(200, "<html>" + std::string(kSecret)));
             },
             "Failed to parse countTokens response: parse error at line 1, column 1: syntax "
             "error while parsing value - invalid literal",
             false},
        },
        [&] { return without_value(count()); });
}

// Besides refused requests this covers answers with a success status that hold no usable name.
// Those are errors for the caller, yet the breaker records neither a failure nor a success for
// them.
TEST_F(GeminiCacheFailures, Create) {
    const std::string path(kCachesPath);
    check(
        {
            // Told, but the breaker leaves quota texts alone.
            {"no room for a cache",
             [&](FakeGemini& g) { g.enqueue("POST", path, api_error(429, "RESOURCE_EXHAUSTED")); },
             "Gemini API error (429 Too Many Requests): provider_status=RESOURCE_EXHAUSTED "
             "http_status=429",
             false, failure_log(429, "RESOURCE_EXHAUSTED", "create_cache")},
            {"gateway timeout",
             [&](FakeGemini& g) { g.enqueue("POST", path, api_error(504, "DEADLINE_EXCEEDED")); },
             "Gemini API error (504 Gateway Timeout): provider_status=DEADLINE_EXCEEDED "
             "http_status=504",
             true, failure_log(504, "DEADLINE_EXCEEDED", "create_cache")},
            {"answer without a name",
             [&](FakeGemini& g) {
                 // Valid JSON with other members is not enough: without a name there would be
                 // nothing to refer to the cache by or to delete it with.
                 g.enqueue("POST", path, FakeReply::json(200, R"({"model":"models/x"})"));
             },
             "Cache response missing 'name' field", false},
            {"name that is not a text",
             [&](FakeGemini& g) { g.enqueue("POST", path, FakeReply::json(200, R"({"name":7})")); },
             "Cache response missing 'name' field", false},
            {"2xx answer that is empty",
             [&](FakeGemini& g) { g.enqueue("POST", path, FakeReply::text(201, "")); },
             "Failed to parse cache response: parse error at line 1, column 1: syntax error "
             "while parsing value - unexpected end of input; expected '[', '{', or a literal",
             false},
        },
        [&] { return without_value(create()); });
}

TEST_F(GeminiCacheRequests, WithoutAnAnswerTheTransportsTextIsCountedAgainstTheService) {
    point_at_a_closed_port();
    // Each call puts its own words before the transport's text. Only the start is compared,
    // because the rest depends on the platform's wording of a refused connection.
    for (const auto& [prefix, call] :
         std::vector<std::pair<std::string, std::function<Result<void>()>>>{
             {"Failed to count tokens: error sending request: ",
              [&] { return without_value(count()); }},
             {"Failed to create Gemini cache: error sending request: ",
              [&] { return without_value(create()); }},
         }) {
        SCOPED_TRACE(prefix);
        // Without the reset the creation would add to the count's failure and reach 2 instead of
        // 1.
        gemini_circuit_breaker::gemini_circuit_breaker().reset();

        auto result = call();

        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().message.starts_with(prefix)) << result.error().message;
        EXPECT_EQ(breaker_state().consecutive_failures, 1U);
        // The breaker is given the same message the caller gets, cut to its stored length if it is
        // longer than 200 characters.
        EXPECT_EQ(breaker_state().last_error, as_stored(result.error().message));
    }

    // Deletion fails the same way but tells the breaker nothing.
    gemini_circuit_breaker::gemini_circuit_breaker().reset();
    auto deleted = delete_gemini_cache(kGeminiKey, "cachedContents/cache-1");
    ASSERT_FALSE(deleted.has_value());
    EXPECT_TRUE(
        deleted.error().message.starts_with("Failed to delete cache: error sending request: "))
        << deleted.error().message;
    // A default state equals a freshly reset one, so equality means deletion left no mark at all.
    EXPECT_EQ(breaker_state(), gemini_circuit_breaker::GeminiCircuitBreakerState{});
}

// A held model is refused before anything is sent, and so is every model once Gemini as a
// whole is held; another model than the held one is still asked.
TEST_F(GeminiCacheRequests, AnOpenBreakerRefusesCountAndCreateWithoutSending) {
    // One way of holding the breaker, and the start of the refusal that it leads to.
    struct Case {
        const char* name;
        std::string_view failing_model;  // empty: requests that name none
        std::string sentence;
    };
    for (const Case& c : std::vector<Case>{
             {"the model held", kModel,
              "Gemini model gemini-2.5-flash is held after repeated "
              "failures, skipping "},
             {"Gemini held", {}, "Gemini service cooldown is active, skipping "},
         }) {
        SCOPED_TRACE(c.name);
        gemini_circuit_breaker::gemini_circuit_breaker().reset();
        // The second round must forget the request for the other model sent at the end of the
        // first, or the check for zero requests would fail.
        gemini.clear_requests();
        for (int i = 0; i < 3; ++i)
            gemini_circuit_breaker::record_gemini_failure(
                Error(std::string(kEarlierFailure), ErrorKind::unavailable), c.failing_model);
        // Taken after the hold is in place. A refusal must not count as a further failure, or a
        // held model could extend its own hold.
        const auto before = breaker_state();

        auto total = count();
        auto name = create();

        ASSERT_FALSE(total.has_value());
        // The sentence goes on with a size estimate after "about"; that part is left unchecked.
        EXPECT_TRUE(total.error().message.starts_with(c.sentence + "count tokens for about "))
            << total.error().message;
        // The reason lets a caller tell a refusal by the breaker from a failure reported by the
        // service.
        EXPECT_EQ(total.error().service.reason, gemini_circuit_breaker::kCooldownReason);
        ASSERT_FALSE(name.has_value());
        EXPECT_TRUE(name.error().message.starts_with(c.sentence + "create Gemini cache for about "))
            << name.error().message;
        EXPECT_EQ(gemini.request_count(), 0U);
        EXPECT_EQ(breaker_state(), before);

        gemini.set_token_count(7);
        // Must come after the check for zero requests, because it does send one in the first case.
        // With only kModel held this model is answered; with Gemini as a whole held it is refused
        // too.
        auto other = count_tokens_gemini(kGeminiKey, "gemini-3.5-flash", "SYSTEM", "WORDS");
        EXPECT_EQ(other.has_value(), c.failing_model == kModel);
    }
}

// A carriage return and line feed end an HTTP header line, so this key would turn the rest of its
// text into a header of its own. All three calls must refuse it before connecting.
TEST_F(GeminiCacheRequests, AKeyWithALineBreakIsNeverSent) {
    const std::string key = "AIza-bad\r\nX-Injected: 1";

    auto total = count_tokens_gemini(key, kModel, "SYSTEM", "WORDS");
    auto name = create_gemini_cache(key, kModel, "SYSTEM", "WORDS", kCacheTtlSecs);
    auto deleted = delete_gemini_cache(key, "cachedContents/cache-1");

    ASSERT_FALSE(total.has_value());
    EXPECT_EQ(total.error().message, "Failed to count tokens: API key contains control characters");
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().message,
              "Failed to create Gemini cache: API key contains control characters");
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().message,
              "Failed to delete cache: API key contains control characters");
    EXPECT_EQ(gemini.request_count(), 0U);
    // A bad key is the caller's mistake and says nothing about the service, so the breaker stays
    // as new.
    EXPECT_EQ(breaker_state(), gemini_circuit_breaker::GeminiCircuitBreakerState{});
}

TEST_F(GeminiCacheRequests, DeletionSendsOnlyTheKeyAndRemovesTheCache) {
    // A real cache is made first so that its removal from the fake's live list can be seen.
    auto name = create();
    ASSERT_TRUE(name.has_value()) << name.error().message;
    // Recorded after the creation, because a successful creation would clear it. With the count at
    // 1, a success reported by the deletion would show.
    gemini_circuit_breaker::record_gemini_failure(
        Error(std::string(kEarlierFailure), ErrorKind::unavailable), kModel);
    const auto before = breaker_state();

    auto deleted = delete_gemini_cache(kGeminiKey, *name);

    ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
    EXPECT_TRUE(gemini.live_caches().empty());
    const auto sent = gemini.requests_to("DELETE", "/v1beta/cachedContents/*");
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].target, "/v1beta/cachedContents/cache-1");
    // There is no body, so no content type may be announced either.
    EXPECT_EQ(sent[0].header_count("content-type"), 0U);
    EXPECT_TRUE(sent[0].body.empty());
    expect_key_only_in_header(sent[0]);
    // Deletion tells the breaker nothing, success included.
    EXPECT_EQ(breaker_state(), before);
}

// A status that refuses the deletion is only a warning, since the caller can do nothing more about
// the cache. This differs from a transport failure, which does come back as an error.
TEST_F(GeminiCacheRequests, ARefusedDeletionIsLoggedAndStillSucceeds) {
    // The same body serves all three statuses and must appear in the warning in full after the
    // status. 599 has no standard reason phrase, hence the placeholder in its line.
    const std::string body = FakeGemini::not_found().body;
    for (const auto& [status, line] : std::vector<std::pair<int, std::string>>{
             {404, "Cache deletion failed (404 Not Found): " + body},
             {500, "Cache deletion failed (500 Internal Server Error): " + body},
             {599, "Cache deletion failed (599 <unknown status code>): " + body},
         }) {
        SCOPED_TRACE(status);
        logs.clear();
        gemini.enqueue("DELETE", "/v1beta/cachedContents/*", FakeReply::json(status, body));

        auto deleted = delete_gemini_cache(kGeminiKey, "cachedContents/abc");

        ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
        // Compares the whole list, so exactly one warning may be logged for each deletion.
        EXPECT_EQ(messages(logger::Level::Warn), std::vector<std::string>{line});
        // Even the 500, which count and create would report as a failure, leaves the breaker
        // untouched.
        EXPECT_EQ(breaker_state(), gemini_circuit_breaker::GeminiCircuitBreakerState{});
    }
}

// Deletion is cleanup: a cache left behind is billed until its lifetime ends.
TEST_F(GeminiCacheRequests, DeletionIsSentEvenWhileTheBreakerIsOpen) {
    open_breaker();
    const auto before = breaker_state();

    auto deleted = delete_gemini_cache(kGeminiKey, "cachedContents/cache-1");

    ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
    // No cache was created in this test, so the proof is that the request reached the fake, not
    // that something was removed.
    EXPECT_EQ(gemini.requests_to("DELETE", "/v1beta/cachedContents/cache-1").size(), 1U);
    EXPECT_EQ(breaker_state(), before);
}

// The name comes from the service; only its own form may become the path of a keyed request.
TEST_F(GeminiCacheRequests, ANameOfAnyOtherFormIsNotDeleted) {
    // The longest name accepted: 128 characters after the slash. One more, as in the last refused
    // case, is too many.
    const std::string longest = "cachedContents/" + std::string(128, 'a');
    // Each name breaks the form in one way or another: nothing after the slash, a further slash, a
    // query, a blank, a prefix in the wrong case or a different one, a full URL, no text at all,
    // or too great a length.
    for (const std::string& name : std::vector<std::string>{
             "cachedContents/",
             "cachedContents/../models/gemini-2.5-flash:generateContent",
             "cachedContents/abc?key=1",
             "cachedContents/abc/def",
             "cachedContents/a b",
             "cachedcontents/abc",
             "files/abc",
             "https://example.invalid/cachedContents/abc",
             "",
             longest + "a",
         }) {
        SCOPED_TRACE(name);
        logs.clear();

        auto deleted = delete_gemini_cache(kGeminiKey, name);

        // A refused name counts as success with a warning, so cleanup does not fail the run over
        // it.
        ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
        EXPECT_EQ(gemini.request_count(), 0U);
        EXPECT_EQ(
            messages(logger::Level::Warn),
            std::vector<std::string>{"[Sub:Refine] Not deleting a cache with an unexpected name"});
    }
    // The other side of the rule: letters of both cases, digits, underscore and hyphen pass, and
    // so does the full length.
    for (const std::string& name : {longest, std::string("cachedContents/Ab_9-z")}) {
        gemini.clear_requests();
        ASSERT_TRUE(delete_gemini_cache(kGeminiKey, name).has_value());
        EXPECT_EQ(gemini.requests_to("DELETE", "/v1beta/" + name).size(), 1U) << name;
    }
}

// A peer that trickles blanks or says nothing holds none of these requests past its limit,
// and a cancel ends one at once: the run waiting on it ends with it.
TEST_F(GeminiCacheRequests, APeerThatTricklesOrStaysSilentHoldsNoRequestPastItsLimit) {
    using namespace std::chrono_literals;
    using services::gemini::RequestLimits;
    FakeReply silent;
    silent.never_answer = true;
    FakeReply trickle = FakeReply::text(200, "");
    // 200 blanks at 50 ms apart last about 10 seconds. Each gap is well under the 300 ms limit
    // used below, so a limit that started afresh with every blank would not fire until the blanks
    // ran out.
    trickle.pieces = std::vector<std::string>(200, " ");
    trickle.gap = 50ms;
    const std::string delete_path = "/v1beta/cachedContents/cache-1";

    // One of the three calls in a common shape, with the method and path its scripted answer has
    // to be queued under.
    struct Request {
        const char* name;
        std::string method;
        std::string path;
        std::function<Result<void>(RequestLimits)> send;
        // A deletion reads only the head of an answer that succeeded.
        bool done_at_head = false;
    };
    const auto done = [](const auto& result) -> Result<void> {
        if (!result)
            return std::unexpected(result.error());
        return {};
    };
    const std::vector<Request> requests{
        {"count", "POST", std::string(kCountPath),
         [&](RequestLimits limits) {
             return done(count_tokens_gemini(kGeminiKey, kModel, "SYSTEM", "WORDS", limits));
         }},
        {"create", "POST", std::string(kCachesPath),
         [&](RequestLimits limits) {
             return done(
                 create_gemini_cache(kGeminiKey, kModel, "SYSTEM", "WORDS", kCacheTtlSecs, limits));
         }},
        // Cleanup takes no cancel: its own bound is what ends it.
        {"delete", "DELETE", delete_path,
         [&](RequestLimits limits) {
             return delete_gemini_cache(kGeminiKey, "cachedContents/cache-1", limits.no_progress);
         },
         true},
    };
    // Two seconds, scaled for slow machines, lies well above the 300 ms limit and well below the
    // 10 seconds of blanks, so it tells a request that was cut off from one that ran to the end.
    const auto ended_within = [](std::chrono::steady_clock::time_point began) {
        return std::chrono::steady_clock::now() - began < tarnwick::testing::scaled(2s);
    };
    for (const Request& r : requests) {
        for (const auto& [shape, reply] : {std::pair{"trickle", trickle}, {"silence", silent}}) {
            SCOPED_TRACE(std::string(r.name) + " " + shape);
            // Failures from earlier rounds could otherwise add up to a hold, and the next call
            // would be refused without being sent.
            gemini_circuit_breaker::gemini_circuit_breaker().reset();
            gemini.enqueue(r.method, r.path, reply);
            const auto began = std::chrono::steady_clock::now();

            auto result = r.send(RequestLimits{.no_progress = 300ms});

            EXPECT_TRUE(ended_within(began));
            // The trickled answer has status 200, so a deletion is finished before the blanks
            // matter. Only silence can make it time out.
            if (r.done_at_head && !reply.never_answer) {
                EXPECT_TRUE(result.has_value()) << result.error().message;
                continue;
            }
            ASSERT_FALSE(result.has_value());
            EXPECT_NE(result.error().message.find("timed out"), std::string::npos)
                << result.error().message;
        }
    }
    for (const Request& r : requests) {
        if (r.method == "DELETE")
            continue;
        SCOPED_TRACE(std::string(r.name) + " cancelled");
        // The cancel below watches the request count, so it must start at 0; an old request would
        // cancel this one before it was sent.
        gemini.clear_requests();
        gemini.enqueue(r.method, r.path, silent);
        const auto before = breaker_state();
        const auto began = std::chrono::steady_clock::now();

        // The cancel turns true once the fake has recorded the request, so it strikes while the
        // call waits for an answer. With a limit of 60 seconds, nothing but the cancel can end the
        // call in time.
        auto result = r.send(RequestLimits{
            .no_progress = 60s, .cancelled = [&] { return gemini.request_count() > 0; }});

        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(ended_within(began));
        EXPECT_TRUE(result.error().is(ErrorKind::cancelled)) << result.error().message;
        // A request the user stopped says nothing of the service.
        EXPECT_EQ(breaker_state(), before);
    }
    // Cleanup is owed even to a cancelled run: it gets a moment, then the cancel ends it.
    gemini.enqueue("DELETE", delete_path, silent);
    const auto began = std::chrono::steady_clock::now();
    // The cancel is already true when the call starts, yet the request still gets its grace
    // period. The two time checks below bracket it: no earlier than the grace, no later than the
    // scaled two seconds.
    auto deleted = delete_gemini_cache(kGeminiKey, "cachedContents/cache-1", kCacheDeleteBound,
                                       [] { return true; });
    EXPECT_TRUE(ended_within(began));
    EXPECT_GE(std::chrono::steady_clock::now() - began, services::gemini::kCleanupGrace);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_NE(deleted.error().message.find("Cancelled"), std::string::npos)
        << deleted.error().message;
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::subtitle_refine
