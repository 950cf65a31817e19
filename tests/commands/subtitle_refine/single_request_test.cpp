/*
 * Runs the one-request refinement against a fake Gemini and checks what was sent, how long it
 * waited, what it logged and which cues came back. Replies queued for a model's path are used up
 * first; after that the fake gives its standing refining answer, which is how a later attempt or a
 * fallback model succeeds. The fixture supplies the fake, the logs and the context. The circuit
 * breaker and the model availability live outside it, so tests that loop over cases through them
 * reset them between cases.
 */
#include "commands/subtitle_refine/single_request.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/api_keys/api_key_commands.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/subtitle_refine/refine_entry.h"
#include "commands/subtitle_refine/refine_harness.h"
#include "commands/subtitle_refine/refine_prompt_templates.h"
#include "commands/subtitle_refine/refusal_retry.h"
#include "commands/subtitle_refine/segment_writers.h"

namespace tarnwick::commands::subtitle_refine {
namespace TARNWICK_UNITY_ID {

using namespace std::chrono_literals;
using tarnwick::testing::FakeGemini;
using tarnwick::testing::FakeReply;
using tarnwick::testing::RefiningAnswer;
using testing::kFlashStream;
using testing::kGeminiKey;
using testing::kLiteStream;
using utils::Json;

// The text goes out as given, with no check that it is JSON, so a test can script prose, an empty
// array or cues that will be refused.
FakeReply answer(std::string text, std::string_view finish = "STOP") {
    return FakeReply::event_stream({FakeGemini::sse_event(text, finish, true)});
}

// The status is set on the response and repeated in the body, so the two agree. The detail
// "denied" does not show up in the error texts the runs expect.
FakeReply api_error(int status, std::string_view google_status) {
    return FakeReply::json(status, FakeGemini::error_body(status, google_status, "denied"));
}

// Two events of an answer, then the connection drops without the closing chunk.
FakeReply cut_stream() {
    // Joined, the two events read [{"word_start":0,"word_end":3, which is not complete JSON, so
    // what arrived before the drop cannot pass for an answer.
    FakeReply reply = FakeReply::event_stream(
        {FakeGemini::sse_event(R"([{"word_start":0,)"), FakeGemini::sse_event(R"("word_end":3,)")});
    reply.drop_after = 0;
    return reply;
}

// One queued reply answers one request. Three of them use up a model's three attempts, and the
// request after that goes to the next model.
std::vector<FakeReply> times(std::size_t n, const FakeReply& reply) {
    return std::vector<FakeReply>(n, reply);
}

class SingleRequestRefinement : public testing::RefineHarness {
  protected:
    // Starts the chain at Flash-Lite with an empty glossary. The context comes from the caller, so
    // a test can bring its own sleeper, cancel check or tally.
    Result<std::vector<SubtitleSegment>> refine(std::vector<SubtitleWord> words,
                                                RefineContext ctx) {
        RefinementOptions options{"gemini-2.5-flash-lite", "en", std::vector<GlossaryItem>{}, 1};
        return refine_subtitles_with_gemini(std::move(words), std::move(options), ctx);
    }

    // Keeps the refinement's own lines in the order they were logged, so a run can be compared as
    // a whole sequence and an extra or missing line fails it.
    std::vector<std::string> refine_log() const {
        std::vector<std::string> out;
        for (const auto& r : logs.records())
            if (r.message.starts_with("[Sub:Refine]"))
                out.push_back(r.message);
        return out;
    }
};

// The fraction here counts models in the chain; in the retry lines below it counts attempts on one
// model. The chain is four long even in runs that ask only one or two.
const std::string kTrying1 = "[Sub:Refine] Trying refine model (1/4)";
const std::string kTrying2 = "[Sub:Refine] Trying refine model (2/4)";
const std::string kRetry2 = "[Sub:Refine] Retrying refine model 2/3 after 1s";
// Without a wait named by the service the pause grows: 1 s before the second attempt, 2 s before
// the third.
const std::string kRetry3 = "[Sub:Refine] Retrying refine model 3/3 after 2s";
const std::string kRetry3AsAsked = "[Sub:Refine] Retrying refine model 3/3 after 1s";
// Logged when the request itself fails, as with a 429 or a cut stream. An answer of "[]" is
// retried without this line, so that run goes from kTrying1 straight to kRetry2.
const std::string kWillRetry1 = "[Sub:Refine] Refine model attempt 1 failed and will retry";
const std::string kWillRetry2 = "[Sub:Refine] Refine model attempt 2 failed and will retry";
// Ends the whole chain: in the run that expects it, neither a give-up line nor a second model
// follows.
const std::string kNonRetryable = "[Sub:Refine] Refine model hit a non-retryable error";
const std::string kGaveUp = "[Sub:Refine] Refine model failed after 3 attempts";
// Text that is not JSON is not asked for again on the same model, so the count stays at one and
// the next model is tried.
const std::string kGaveUpAtOnce = "[Sub:Refine] Refine model failed after 1 attempt";
// Ten words in cues of four give 4 + 4 + 2, hence three segments.
const std::string kSucceeded3 = "[Sub:Refine] Refine model succeeded (3 segments)";

// Holds the provider's status name and the HTTP code. It appears once per model in the summary
// built in scripted_runs.
constexpr std::string_view k429 =
    "API error (429): provider_status=RESOURCE_EXHAUSTED http_status=429";

// One row of the table: what the fake will say, and all that must be seen afterwards. The request
// counts include those met by the standing answer, so they can exceed the number of queued
// replies.
struct ScriptedRun {
    std::string name;
    RefiningAnswer refining;       // what the fake answers once the queue is empty
    std::vector<FakeReply> lite;   // queued for the first model
    std::vector<FakeReply> flash;  // queued for the second
    std::size_t lite_requests;
    std::size_t flash_requests;
    // Pauses over the whole chain, in order. Moving on to the next model adds none: two models
    // with three attempts each give four waits, not five.
    std::vector<std::chrono::milliseconds> waits;
    std::optional<std::string> error;  // the whole error text, or success with three cues
    std::vector<std::string> log;      // every "[Sub:Refine]" line, in order
};

// Rows differ in how a failure is treated: an empty array, a 429 and a cut stream are retried,
// non-JSON moves to the next model, and a refused key stops everything. In the empty-array row the
// three queued replies use up Flash-Lite, and Flash then succeeds on the standing answer.
std::vector<ScriptedRun> scripted_runs() {
    RefiningAnswer fenced;
    fenced.fenced = true;
    fenced.trailing_comma = true;
    // The summary has one line for each of the two models asked, in chain order, although the log
    // lines count four models.
    const std::string two_models_429 =
        "All 2 models in refine chain failed:\n  - Gemini 2.5 Flash-Lite: " + std::string(k429) +
        "\n  - Gemini 2.5 Flash: " + std::string(k429);
    // A refused key comes back as that one error, without the "All 2 models" summary around it.
    const std::string unauthorized =
        "API error (401): provider_status=UNAUTHENTICATED http_status=401 - Invalid API key (Gemini)";
    return {
        {"fenced answer with a trailing comma",
         fenced,
         {},
         {},
         1,
         0,
         {},
         std::nullopt,
         {kTrying1, kSucceeded3}},
        {"empty array three times, then the next model",
         {},
         times(3, answer("[]")),
         {},
         3,
         1,
         {1s, 2s},
         std::nullopt,
         {kTrying1, kRetry2, kRetry3, kGaveUp, kTrying2, kSucceeded3}},
        {"not JSON gives the model up at once",
         {},
         {answer("I could not do that.")},
         {},
         1,
         1,
         {},
         std::nullopt,
         {kTrying1, kGaveUpAtOnce, kTrying2, kSucceeded3}},
        {"rate limited once, then success",
         {},
         {api_error(429, "RESOURCE_EXHAUSTED")},
         {},
         2,
         0,
         {1s},
         std::nullopt,
         {kTrying1, kWillRetry1, kRetry2, kSucceeded3}},
        {"stream cut after two events, then success",
         {},
         {cut_stream()},
         {},
         2,
         0,
         {1s},
         std::nullopt,
         {kTrying1, kWillRetry1, kRetry2, kSucceeded3}},
        {"rate limited throughout: six requests",
         {},
         times(3, api_error(429, "RESOURCE_EXHAUSTED")),
         times(3, api_error(429, "RESOURCE_EXHAUSTED")),
         3,
         3,
         // Each 429 asks for 1s: that wait, not the growing one.
         {1s, 1s, 1s, 1s},
         two_models_429,
         {kTrying1, kWillRetry1, kRetry2, kWillRetry2, kRetry3AsAsked, kGaveUp, kTrying2,
          kWillRetry1, kRetry2, kWillRetry2, kRetry3AsAsked, kGaveUp}},
        // Every model meets the same refusal of the key: one request in all.
        {"unauthorized: one request",
         {},
         {api_error(401, "UNAUTHENTICATED")},
         {api_error(401, "UNAUTHENTICATED")},
         1,
         0,
         {},
         unauthorized,
         {kTrying1, kNonRetryable}},
    };
}

TEST_F(SingleRequestRefinement, ScriptedRunsRetryAndFallBackAlongTheChain) {
    for (const ScriptedRun& run : scripted_runs()) {
        SCOPED_TRACE(run.name);
        // Failures counted in one row would otherwise carry into the next and could open the
        // breaker there, so that requests are refused before they are sent.
        gemini_circuit_breaker::gemini_circuit_breaker().reset();
        gemini.clear_requests();
        logs.clear();
        gemini.set_refining_answer(run.refining);
        for (const auto& reply : run.lite)
            gemini.enqueue("POST", std::string(kLiteStream), reply);
        for (const auto& reply : run.flash)
            gemini.enqueue("POST", std::string(kFlashStream), reply);
        // A new sleeper for each row, so its list holds that row's waits alone. It only records
        // them, and the test takes no real time.
        tarnwick::testing::FakeSleeper local_sleeper;

        auto result = refine(testing::plain_words(10), RefineContext{{}, &local_sleeper});

        EXPECT_EQ(requests_to(kLiteStream), run.lite_requests);
        EXPECT_EQ(requests_to(kFlashStream), run.flash_requests);
        EXPECT_EQ(local_sleeper.waits(), run.waits);
        EXPECT_EQ(refine_log(), run.log);
        // An expected error is compared as a whole text. Rows without one must all end in the same
        // three cues, whichever model gave them.
        if (run.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, *run.error);
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            // Word i runs from 0.5 * i to 0.5 * i + 0.4 s. The first cue therefore ends with w3 at
            // 1.5 + 0.4 = 1.9, and the last one holds the two words left over, 4.0 to 4.9.
            EXPECT_EQ(*result, (std::vector<SubtitleSegment>{{0.0, 1.9, "w0 w1 w2 w3"},
                                                             {2.0, 3.9, "w4 w5 w6 w7"},
                                                             {4.0, 4.9, "w8 w9"}}));
        }
    }
}

// One busy model does not stop the chain: its failures are not held against the service
// while another model is left, so the second model is asked and answers.
TEST_F(SingleRequestRefinement, AServerFailingModelLeavesTheNextModelToAnswer) {
    // Only Flash-Lite gets queued failures. Flash has an empty queue, so its single request meets
    // this standing answer.
    gemini.set_refining_answer({});
    for (int i = 0; i < 3; ++i)
        gemini.enqueue("POST", std::string(kLiteStream), api_error(503, "UNAVAILABLE"));

    auto result = refine(testing::plain_words(10), context());

    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(requests_to(kLiteStream), 3U);
    EXPECT_EQ(requests_to(kFlashStream), 1U);
    EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{1s, 2s}));
    // Three recorded failures are enough to open the breaker, as
    // AnOpenBreakerRefusesBothModelsWithoutSending does. Three 503s that counted against the
    // service would have blocked the second model.
    EXPECT_FALSE(gemini_circuit_breaker::is_gemini_cooldown_active());
    EXPECT_EQ(gemini_circuit_breaker::gemini_circuit_breaker().snapshot().consecutive_failures, 0U);
}

// A key the service refuses is refused by every model: one request, and the key named.
TEST_F(SingleRequestRefinement, ARefusedKeyIsAskedOnce) {
    // The fake now refuses the key the fixture stored. Nothing is queued, so the refusal comes
    // from the key check and not from a script.
    gemini.accept_only_key("AIzaSomeOtherKey");
    auto result = refine(testing::plain_words(10), context());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::invalid_key);
    EXPECT_NE(result.error().message.find("Invalid API key (Gemini)"), std::string::npos)
        << result.error().message;
    EXPECT_EQ(gemini.request_count(), 1U);
}

// A finish reason of MAX_TOKENS does not fail the attempt by itself: if the text still parses, it
// is used and a warning is logged.
TEST_F(SingleRequestRefinement, MaxTokensAnswerThatStillReadsIsUsedWithAWarning) {
    const std::string text =
        R"([{"word_start":0,"word_end":9,"text":"W0 w1 w2 w3 w4 w5 w6 w7 w8 w9."}])";
    // The cut at character 20 falls inside the first entry, so neither event is JSON alone. The
    // pieces must be joined before they are parsed.
    gemini.enqueue(
        "POST", std::string(kLiteStream),
        FakeReply::event_stream({FakeGemini::sse_event(text.substr(0, 20)),
                                 FakeGemini::sse_event(text.substr(20), "MAX_TOKENS", true)}));

    auto result = refine(testing::plain_words(10), context());

    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result,
              (std::vector<SubtitleSegment>{{0.0, 4.9, "W0 w1 w2 w3 w4 w5 w6 w7 w8 w9."}}));
    // The logged length is that of the joined text, not of the last event.
    EXPECT_TRUE(
        logs.has_message("[Sub:Refine] Model Gemini 2.5 Flash-Lite hit MAX_TOKENS (length: " +
                         std::to_string(text.size()) + ")"));
}

TEST_F(SingleRequestRefinement, AnswerEntriesOutsideTheWordsAreDroppedAndEveryWordWritten) {
    // n = 10: word_end 10 lies beyond the last word; 6..5 runs backwards. The words no kept
    // cue claims come back from the first pass, in word order.
    gemini.enqueue(
        "POST", std::string(kLiteStream),
        answer(
            R"([{"word_start":7,"word_end":7,"text":"  w7 "},{"word_start":3,"word_end":10,"text":"x"},)"
            R"({"word_start":6,"word_end":5,"text":"y"},{"word_start":0,"word_end":2,"text":"W0 w1 w2"}])"));

    auto result = refine(testing::plain_words(10), context());

    ASSERT_TRUE(result.has_value()) << result.error().message;
    // The entry 3..10 is dropped whole, not clipped to 9, so w3 to w6 come from the first pass.
    // The cues are put in time order although the answer gave w7 first, and its spaces are
    // trimmed. Spoken, w7 ends at 3.9; it is shown until 4.0, where w8 starts.
    EXPECT_EQ(*result, (std::vector<SubtitleSegment>{{0.0, 1.4, "W0 w1 w2"},
                                                     {1.5, 3.4, "w3 w4 w5 w6"},
                                                     // Shown into the free time after it.
                                                     {3.5, 4.0, "w7"},
                                                     {4.0, 4.9, "w8 w9"}}));
}

// The answer is valid JSON, but words 40 and 41 lie beyond the ten given. With no usable entry
// left it is treated like an empty array: three attempts, then the next model.
TEST_F(SingleRequestRefinement, EveryEntryDroppedCountsAsAFailedAttempt) {
    gemini.set_refining_answer({});
    for (int i = 0; i < 3; ++i)
        gemini.enqueue("POST", std::string(kLiteStream),
                       answer(R"([{"word_start":40,"word_end":41,"text":"far"}])"));

    auto result = refine(testing::plain_words(10), context());

    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(requests_to(kLiteStream), 3U);
    EXPECT_EQ(requests_to(kFlashStream), 1U);
}

// The missing key is noticed before the chain starts, which is why not even a "Trying refine
// model" line is logged.
TEST_F(SingleRequestRefinement, WithoutAStoredKeyNothingIsSent) {
    ASSERT_TRUE(api_keys::delete_api_key("gemini").has_value());

    auto result = refine(testing::plain_words(3), context());

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Gemini API key not configured");
    EXPECT_EQ(gemini.request_count(), 0U);
    EXPECT_TRUE(refine_log().empty());
}

// Three recorded connection failures open the breaker. Both models are then refused locally, with
// no request, no retry and no wait, yet each still gets its line in the summary.
TEST_F(SingleRequestRefinement, AnOpenBreakerRefusesBothModelsWithoutSending) {
    for (int i = 0; i < 3; ++i)
        gemini_circuit_breaker::record_gemini_failure(
            Error("Connection failed: connection reset by peer", ErrorKind::unavailable));

    auto result = refine(testing::plain_words(3), context());

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(gemini.request_count(), 0U);
    // Only the start is compared, because the message goes on with the time left in the cooldown,
    // which changes from run to run.
    EXPECT_TRUE(
        result.error().message.starts_with("All 2 models in refine chain failed:\n  - Gemini 2.5 "
                                           "Flash-Lite: Gemini service cooldown is "
                                           "active, skipping Gemini request for about "))
        << result.error().message;
    EXPECT_TRUE(waits().empty());
}

TEST_F(SingleRequestRefinement, ACancelledRunSendsNothingMore) {
    gemini.set_refining_answer({});
    bool cancel = false;
    gemini.enqueue("POST", std::string(kLiteStream), answer("[]"));
    tarnwick::testing::FakeSleeper cancelling_sleeper;
    // The check reads the flag by reference, so a change made during a wait is seen the next time
    // the refinement asks.
    RefineContext ctx{[&cancel] { return cancel; }, &cancelling_sleeper};
    // The first attempt is answered "[]"; the wait before the second is where the user stops.
    struct StopOnWait final : utils::Sleeper {
        bool* flag;
        explicit StopOnWait(bool* f) : flag(f) {}
        // Returns at once and sets the flag. The cancel thus falls exactly between the first
        // attempt and the second, without threads or timing.
        void sleep_for(std::chrono::milliseconds) override { *flag = true; }
    } stop_on_wait(&cancel);
    ctx.sleeper = &stop_on_wait;

    auto result = refine(testing::plain_words(3), ctx);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Cancelled");
    // The one request is the attempt answered "[]". The cancel check after the wait stops the
    // second from being sent.
    EXPECT_EQ(gemini.request_count(), 1U);
}

TEST_F(SingleRequestRefinement, TheRequestBodyIsTheGoldenAndTheKeyTravelsOnlyInTheHeader) {
    gemini.set_refining_answer({});
    RefinementOptions options{
        "gemini-2.5-flash-lite", "zh",
        std::vector<GlossaryItem>{{"g1", "寡淡", "bland", true, std::nullopt}}, 1};
    // Forty words of the fixture are enough to fix the form of the body. A change to this number,
    // the language or the glossary entry above changes the golden as well.
    auto words = testing::fixture_words("mixed.origin.verbose.json");
    words.resize(40);

    auto result = refine_subtitles_with_gemini(words, options, context());

    ASSERT_TRUE(result.has_value()) << result.error().message;
    const auto sent = gemini.requests_to("POST", kLiteStream);
    ASSERT_EQ(sent.size(), 1U);
    testing::expect_golden("single_request_body.json", sent[0].body);
    EXPECT_EQ(sent[0].header("x-goog-api-key"), std::string(kGeminiKey));
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    // Comparing the whole target shows that the key is not in the query string; the check below
    // does the same for the body.
    EXPECT_EQ(sent[0].target, std::string(kLiteStream) + "?alt=sse");
    EXPECT_EQ(sent[0].body.find(kGeminiKey), std::string::npos);
}

// Ten words, the first two said as they are, the rest blanked: an answer the hold refuses.
const std::string kRefusedAnswer =
    R"([{"word_start":0,"word_end":1,"text":"W0 w1."},{"word_start":2,"word_end":3,"text":""},)"
    R"({"word_start":4,"word_end":5,"text":""},{"word_start":6,"word_end":7,"text":""},)"
    R"({"word_start":8,"word_end":9,"text":""}])";

// A refused answer is asked for once more on the same model, changed, then the next model is
// asked; on a Gemini 3 model the temperature stays the service's and the prompt says why.
TEST_F(SingleRequestRefinement, ARefusedAnswerIsAskedForOnceMoreInAnotherWay) {
    const std::string gemini3 = "/v1beta/models/gemini-3.1-flash-lite:streamGenerateContent";
    struct Case {
        std::string name;
        std::string path;
        // Also decides which model is asked: where it is false, both Gemini 2.5 models are marked
        // gone first.
        bool moves_temperature;
    };
    const std::vector<Case> cases = {
        {"Gemini 2.5: another temperature", std::string(kLiteStream), true},
        {"Gemini 3: the refusal's cause in the prompt", gemini3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gemini.clear_requests();
        // Availability outlasts a call, so marks left by an earlier case or test would change
        // which model is asked first.
        services::gemini::model_availability().reset();
        if (!c.moves_temperature) {
            services::gemini::model_availability().mark_gone("gemini-2.5-flash-lite");
            services::gemini::model_availability().mark_gone("gemini-2.5-flash");
        }
        gemini.set_refining_answer({});
        // One refused answer only. The repeat finds the queue empty and gets the standing answer,
        // so the call succeeds on its second request to the same path.
        gemini.enqueue("POST", c.path, answer(kRefusedAnswer));

        auto result = refine(testing::plain_words(10), context());

        ASSERT_TRUE(result.has_value()) << result.error().message;
        const auto sent = gemini.requests_to("POST", c.path);
        ASSERT_EQ(sent.size(), 2U);
        const Json first = Json::parse(sent[0].body);
        const Json second = Json::parse(sent[1].body);
        const std::string prompt = first["contents"][0]["parts"][0]["text"];
        const std::string again = second["contents"][0]["parts"][0]["text"];
        EXPECT_EQ(first.at("generationConfig").contains("temperature"), c.moves_temperature);
        if (c.moves_temperature) {
            EXPECT_EQ(again, prompt);
            // The repeat differs by the temperature alone, lowered by 0.5; the prompt must stay
            // the same to the character.
            EXPECT_EQ(second["generationConfig"]["temperature"],
                      first["generationConfig"]["temperature"].get<double>() - 0.5);
        } else {
            // Here the settings stay as they were, with no temperature in them, and the note is
            // added after the unchanged prompt.
            EXPECT_EQ(again, prompt + std::string(kRefusalNote));
            EXPECT_EQ(second["generationConfig"], first["generationConfig"]);
        }
    }
}

// Refused by two models, the call ends with the refusal and writes nothing of the answers; the
// chain's later models are not asked the same. Through the entry the words are the first
// pass's, one refused chunk, whether or not some cues of the answers held.
TEST_F(SingleRequestRefinement, RefusedByTwoModelsWritesTheFirstPassAndAsksNoMore) {
    ask_gemini3_models();
    const std::vector<SubtitleWord> words = testing::plain_words(20);
    const std::vector<SubtitleSegment> first_pass = {
        {0.0, 4.9, "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9"},
        {5.0, 9.9, "w10 w11 w12 w13 w14 w15 w16 w17 w18 w19"}};
    // Twenty words in cues of two, `kept` of every five said as heard (in capitals), the
    // others blank.
    const auto refused_answer = [](std::uint64_t kept) {
        // With `kept` = 2, k = 0, 1, 5 and 6 get text, which covers words 0 to 3 and 10 to 13; the
        // other six cues are blank. With `kept` = 0 all ten are blank.
        Json cues = Json::array();
        for (std::uint64_t k = 0; k < 10; ++k) {
            const std::string text = k % 5 < kept ? fmt::format("W{} w{}.", 2 * k, 2 * k + 1) : "";
            cues.push_back({{"word_start", 2 * k}, {"word_end", 2 * k + 1}, {"text", text}});
        }
        return cues.dump();
    };
    for (const std::uint64_t kept : {0U, 2U}) {
        SCOPED_TRACE(fmt::format("{} of 5 cues held", kept));
        // The same answers are run through both ways in: the direct call reports the refusal,
        // while the entry turns it into the first pass and a success.
        for (const bool through_entry : {false, true}) {
            gemini.clear_requests();
            // Two replies for each model: the first answer and its one changed repeat. The counts
            // of 2 and 2 below show that both queues were used up.
            for (const std::string_view path : {kLiteStream, kFlashStream})
                for (int i = 0; i < 2; ++i)
                    gemini.enqueue("POST", std::string(path), answer(refused_answer(kept)));
            // A new tally for each run, so the counts below start from zero. The test keeps its
            // own pointer to read them after the call.
            auto tally = std::make_shared<RefineTally>();
            RefineContext ctx = context();
            ctx.tally = tally;

            auto result =
                through_entry
                    ? refine_subtitles_chunked_streaming(
                          first_pass,
                          {"gemini-2.5-flash-lite", "en", std::vector<GlossaryItem>{}, 1},
                          std::make_shared<const std::vector<SubtitleWord>>(words), nullptr, ctx)
                    : refine(words, ctx);

            EXPECT_EQ(requests_to(kLiteStream), 2U);
            EXPECT_EQ(requests_to(kFlashStream), 2U);
            EXPECT_EQ(requests_to("/v1beta/models/gemini-3.1-flash-lite:streamGenerateContent"),
                      0U);
            EXPECT_EQ(requests_to("/v1beta/models/gemini-3.5-flash:streamGenerateContent"), 0U);
            // Zero even when four of the ten cues held: the cues that held do not make a refused
            // answer partly usable.
            EXPECT_EQ(tally->restored_words.load(), 0U);
            if (!through_entry) {
                // The single request only returns the refusal. Counting the refused chunk and its
                // fallback words is left to the entry, so the tally is still zero here.
                ASSERT_FALSE(result.has_value());
                EXPECT_TRUE(is_refusal(result.error()));
                EXPECT_EQ(tally->refused_chunks.load(), 0U);
                continue;
            }
            ASSERT_TRUE(result.has_value()) << result.error().message;
            // The first-pass cues come back unchanged, and all twenty words count as fallback, not
            // only those the answers left blank.
            EXPECT_EQ(*result, first_pass);
            EXPECT_EQ(tally->refused_chunks.load(), 1U);
            EXPECT_EQ(tally->fallback_words.load(), words.size());
        }
    }
}

// The fixture refined in one request and written out: what a user's files would hold.
TEST_F(SingleRequestRefinement, TheMixedFixtureBecomesTheGoldenSubtitleFiles) {
    // Hides the answer() helper inside this test. The fence and the trailing comma make the reader
    // cope with untidy JSON over a long answer.
    RefiningAnswer answer;
    answer.words_per_cue = 6;
    answer.fenced = true;
    answer.trailing_comma = true;
    answer.events = 7;
    gemini.set_refining_answer(answer);
    auto words = testing::fixture_words("mixed.origin.verbose.json");
    // The expected cue count rests on this size: 1200 words at 6 per cue give 200.
    ASSERT_EQ(words.size(), 1200U);
    RefinementOptions options{"gemini-2.5-flash-lite", "auto", std::vector<GlossaryItem>{}, 1};

    auto result = refine_subtitles_with_gemini(words, options, context());

    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->size(), 200U);
    // Both files are written from the same cues, so a difference in only one of them points to its
    // writer and not to the refinement.
    testing::expect_golden("mixed.refined.srt", segments_to_srt(*result));
    testing::expect_golden("mixed.refined.vtt", segments_to_vtt(*result));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::subtitle_refine
