/*
 * Feeds failures, successes and questions to a circuit breaker that refuses Gemini requests for
 * 600 seconds once three counted failures come in a row. Time comes from a fake clock that the
 * breaker reads by reference, so a test moves it by hand and can compare deadlines exactly. One
 * fixture gives each test a breaker of its own. Another works on the process-wide breaker behind
 * the free functions and has to leave it reset and on the real clock. The last test runs sixteen
 * threads against one breaker to check that its state stays consistent.
 */
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/gemini/gemini_errors.h"
#include "services/gemini/model_chain.h"
#include "support/fake_clock.h"
#include "support/fake_servers.h"
#include "support/gemini_refusals.h"
#include "support/log_capture.h"

namespace tarnwick::commands::gemini_circuit_breaker {
namespace TARNWICK_UNITY_ID {

using namespace std::chrono_literals;
using testing::FakeGemini;
using testing::gemini_answer_error;

// Stands still until advance() is called, so an expected deadline such as now() + 600s can be
// compared for equality. The mutex is there because breaker calls from many threads read the time,
// and it is mutable because now() is const.
class FakeMonotonicClock final : public MonotonicClock {
  public:
    std::chrono::steady_clock::time_point now() const override {
        std::lock_guard lock(mu_);
        return now_;
    }
    void advance(std::chrono::steady_clock::duration d) {
        std::lock_guard lock(mu_);
        now_ += d;
    }

  private:
    mutable std::mutex mu_;
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

// Tests compare the stored last_error with this text as a whole, so it has to stay within the 200
// characters the breaker keeps.
const std::string kTimeout = "Connection failed: Operation timed out";

// Builds the refusal sentence once for every place it must appear in the same words: the error
// from ensure_available, its log line and cooldown_error. The log line only adds its prefix.
std::string sentence(std::string_view operation, int secs) {
    return "Gemini service cooldown is active, skipping " + std::string(operation) + " for about " +
           std::to_string(secs) + "s.";
}

// A failure as the transport reports it: the service could not be reached or answer in time.
Error unreached(std::string text) {
    // The kind is what makes this failure count. The text is merely stored and logged, so tests
    // can pass any wording here.
    return Error(std::move(text), ErrorKind::unavailable);
}

// The service's answer of a status without a refusal of its own in the fake.
testing::FakeReply status_answer(int code, std::string_view status) {
    return testing::FakeReply::json(code, testing::FakeGemini::error_body(code, status, "m"));
}

// Decides failure by failure whether the service is to blame. Unreachable, overloaded or 5xx
// counts; a limit, a key, a model or a request that was refused does not, since waiting ten
// minutes for the whole service would not be the answer to those.
TEST(GeminiFailureKinds, ServiceAndNetworkFailuresCountUserSideOnesDoNot) {
    using services::gemini::Address;
    struct Case {
        const char* name;
        Error error;
        bool counted;
    };
    // Three counted failures open this breaker, so the next call yields a genuine refusal for the
    // table. That refusal is itself of kind unavailable, so the kind alone cannot keep it out.
    // Were it counted, every refused request would start the cooldown again.
    GeminiCircuitBreaker open_breaker;
    for (int i = 0; i < 3; ++i)
        open_breaker.record_failure(unreached("Connection failed: reset"));
    const Error refusal = open_breaker.ensure_available("Gemini request").error();
    for (const Case& c : {
             Case{"overloaded", gemini_answer_error(FakeGemini::overloaded()), true},
             Case{"deadline", gemini_answer_error(status_answer(504, "DEADLINE_EXCEEDED")), true},
             Case{"files API overloaded",
                  gemini_answer_error(FakeGemini::overloaded(), Address::other), true},
             Case{"host not resolved",
                  unreached("Failed to call Gemini API: Could not resolve host"), true},
             Case{"TLS failed", unreached("Failed to count tokens: SSL connect error"), true},
             Case{"stream cut", unreached("Stream interrupted: unexpected EOF"), true},
             Case{"closed by server", unreached("CONNECTION CLOSED by server"), true},
             Case{"rate limit", gemini_answer_error(status_answer(429, "RESOURCE_EXHAUSTED")),
                  false},
             Case{"unauthenticated", gemini_answer_error(status_answer(401, "UNAUTHENTICATED")),
                  false},
             Case{"files API bad request",
                  gemini_answer_error(status_answer(400, "INVALID_ARGUMENT"), Address::other),
                  false},
             Case{"refused key", gemini_answer_error(FakeGemini::refused_key()), false},
             Case{"gone model", gemini_answer_error(FakeGemini::gone_model("gemini-2.5-flash")),
                  false},
             // A rate limit whose wording names a time limit is still a rate limit.
             Case{"timeout after rate limit",
                  Error("timeout after rate limit", ErrorKind::rate_limited), false},
             // The breaker's own refusal, fed back.
             Case{"cooldown", refusal, false},
             // Every 5xx is read as an unavailable service.
             Case{"unimplemented", gemini_answer_error(status_answer(501, "UNIMPLEMENTED")), true},
             Case{"internal", gemini_answer_error(status_answer(500, "INTERNAL")), true},
             Case{"unreadable answer",
                  Error("Parse error: unexpected token", ErrorKind::bad_answer), false},
             Case{"nothing said", Error(""), false},
         }) {
        EXPECT_EQ(is_counted_gemini_failure(c.error), c.counted) << c.name;
    }
}

// Each row is checked twice: by the classifying function alone, and by a breaker given the same
// failure three times. The two must agree, or a failure called harmless could still close the
// service off.
TEST(GeminiFailureKinds, TheKindDecidesBeforeTheText) {
    struct Case {
        ErrorKind kind;
        const char* text;
        bool counted;
    };
    for (const Case& c : {
             // An upload the user stopped reads like a failed transfer, but is none.
             Case{ErrorKind::cancelled, "Failed to upload file to Gemini Files API: Cancelled",
                  false},
             Case{ErrorKind::cancelled, "Stream interrupted: Cancelled", false},
             Case{ErrorKind::invalid_key, "API error (500) in a quoted answer", false},
             Case{ErrorKind::rate_limited, "Connection failed: timeout", false},
             Case{ErrorKind::bad_answer, "Failed to parse: column 500", false},
             // Counted whatever the text says.
             Case{ErrorKind::unavailable, "API error (501): provider_status=UNIMPLEMENTED", true},
             // Of no kind the service is blamed for: never counted, whatever the text quotes.
             Case{ErrorKind::other, "Stream interrupted: unexpected EOF", false},
             Case{ErrorKind::other, "API error (503): service unavailable", false},
             Case{ErrorKind::other, "Parse error: unexpected token", false},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_counted_gemini_failure(Error(c.text, c.kind)), c.counted);
        // A fresh breaker for each row, so that its three failures alone decide whether the
        // cooldown starts.
        FakeMonotonicClock clock;
        GeminiCircuitBreaker breaker{clock};
        for (int i = 0; i < 3; ++i)
            breaker.record_failure(Error(c.text, c.kind));
        EXPECT_EQ(breaker.is_cooldown_active(), c.counted);
    }
}

// Code that handles an unreachable service by its kind handles a refusal the same way, without
// knowing about the breaker.
TEST(GeminiFailureKinds, ARefusalWhileOpenIsAnUnavailableService) {
    FakeMonotonicClock clock;
    GeminiCircuitBreaker breaker{clock};
    for (int i = 0; i < 3; ++i)
        breaker.record_failure(Error("Connection failed: reset", ErrorKind::unavailable));
    Result<void> refused = breaker.ensure_available("refine");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is(ErrorKind::unavailable));
}

// The breaker holds a reference to the clock, so the clock is declared before it: members are
// built in this order and destroyed in reverse. Each test gets a new set, with a count of zero and
// no cooldown.
class Breaker : public ::testing::Test {
  protected:
    testing::LogCapture logs;
    FakeMonotonicClock clock;
    GeminiCircuitBreaker breaker{clock};

    // Reports n failures without naming a model. Outside a FailureScope each of them adds one to
    // the count; inside one the scope decides how many do.
    void fail_times(int n, const std::string& text = kTimeout) {
        for (int i = 0; i < n; ++i)
            breaker.record_failure(unreached(text));
    }
};

// Walks through a whole opening: two failures leave requests allowed, two failures of other kinds
// change nothing, and the third counted one starts the cooldown. The count of 2 in the middle
// shows that a failure not counted does not break the run either.
TEST_F(Breaker, ThirdCountedFailureInARowOpensItForTenMinutes) {
    fail_times(2);
    EXPECT_TRUE(breaker.ensure_available("Gemini request").has_value());
    // A not-counted failure neither counts nor resets.
    breaker.record_failure(gemini_answer_error(status_answer(401, "UNAUTHENTICATED")));
    breaker.record_failure(gemini_answer_error(FakeGemini::gone_model("gemini-2.5-flash")));
    EXPECT_EQ(breaker.snapshot().consecutive_failures, 2u);
    EXPECT_FALSE(breaker.is_cooldown_active());

    // Nothing is logged below the threshold; the warning belongs to the failure that opens the
    // breaker.
    EXPECT_TRUE(logs.records().empty());
    fail_times(1);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{
                                "WARN [Gemini:Breaker] Opened for 600s after 3 recent failures. "
                                "Last error: " +
                                kTimeout});
    logs.clear();
    const GeminiCircuitBreakerState s = breaker.snapshot();
    EXPECT_EQ(s.consecutive_failures, 3u);
    EXPECT_EQ(s.last_error, kTimeout);
    ASSERT_TRUE(s.open_until.has_value());
    EXPECT_EQ(*s.open_until, clock.now() + 600s);

    const Result<void> refused = breaker.ensure_available("Gemini request");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), sentence("Gemini request", 600));
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{"WARN [Gemini:Breaker] " + sentence("Gemini request", 600)});
    logs.clear();
    // The scheduler's and executor's questions log nothing.
    EXPECT_EQ(breaker.cooldown_error("refine"), sentence("refine", 600));
    EXPECT_EQ(breaker.cooldown_remaining_secs(), 600u);
    EXPECT_TRUE(breaker.is_cooldown_active());
    EXPECT_TRUE(logs.records().empty());

    // Refusals fed back as failures never extend the cooldown.
    clock.advance(100s);
    breaker.record_failure(refused.error());
    // 600 - 100 = 500 seconds are left. A counted failure at this point would have set the
    // remaining time back to 600.
    EXPECT_EQ(breaker.cooldown_remaining_secs(), 500u);
}

// An overloaded model is held on its own: the chain's other models are still asked, and
// Gemini as a whole is held only once every model of the chains is, until the first of them
// is free again.
TEST_F(Breaker, AModelIsHeldAloneUntilEveryChainModelIs) {
    // Names the models that must all be held before Gemini as a whole is. Failures reported with a
    // model name go to that model's own count.
    breaker.set_chain_models({"model-a", "model-b"});
    for (int i = 0; i < 3; ++i)
        breaker.record_failure(unreached(kTimeout), "model-a");

    const Result<void> refused = breaker.ensure_available("Gemini request", "model-a");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(),
              "Gemini model model-a is held after repeated failures, "
              "skipping Gemini request for about 600s.");
    EXPECT_EQ(refused.error().service.reason, kCooldownReason);
    EXPECT_EQ(refused.error().service.provider, "gemini");
    EXPECT_TRUE(breaker.model_hold("model-a").has_value());
    EXPECT_TRUE(breaker.ensure_available("Gemini request", "model-b").has_value());
    // A request that names no model asks about Gemini as a whole, which is still open while
    // model-b is free. The shared snapshot is untouched too, although model-a has failed three
    // times.
    EXPECT_TRUE(breaker.ensure_available("audio upload").has_value());
    EXPECT_FALSE(breaker.is_cooldown_active());
    EXPECT_EQ(breaker.snapshot(), GeminiCircuitBreakerState{});

    // The last model held holds Gemini for a whole cooldown, every model with it.
    clock.advance(100s);
    for (int i = 0; i < 3; ++i)
        breaker.record_failure(unreached(kTimeout), "model-b");
    EXPECT_TRUE(breaker.is_cooldown_active());
    EXPECT_EQ(breaker.cooldown_remaining_secs(), 600u);
    EXPECT_EQ(breaker.ensure_available("audio upload").error().text(),
              sentence("audio upload", 600));
    // Model-a had 500 seconds of its own hold left at this point. Opening Gemini as a whole moves
    // its end to 600 seconds from now, so no model comes free before the shared cooldown ends.
    EXPECT_EQ(*breaker.model_snapshot("model-a").open_until, clock.now() + 600s);

    // A model that answers is free at once, and with it Gemini.
    breaker.record_success("model-a");
    // One free model is enough to end the shared cooldown, while model-b stays held until its own
    // time is up or it answers.
    EXPECT_FALSE(breaker.is_cooldown_active());
    EXPECT_FALSE(breaker.model_hold("model-a").has_value());
    EXPECT_TRUE(breaker.model_hold("model-b").has_value());
}

// A FailureScope lives as long as one request and decides what the failures reported within it add
// to the count. Here the count goes 1 after the first request, still 1 after the optional one, and
// then 2 and 3 with two more requests, which opens the breaker.
TEST_F(Breaker, ScopesCountARequestOnceAndOptionalOnesNever) {
    using Counting = FailureScope::Counting;
    {
        // Three attempts of one request are one failure.
        FailureScope request(Counting::once);
        fail_times(3);
    }
    EXPECT_EQ(breaker.snapshot().consecutive_failures, 1u);
    {
        // A model with another one after it in the chain, or an optional request.
        FailureScope not_last(counting_for_chain(0, 2));
        fail_times(5);
        {
            // Nested: the outer scope still has its say.
            FailureScope inner(Counting::once);
            // The inner scope alone would count this failure once. The outer one forbids it, so an
            // inner helper cannot make an optional request count.
            fail_times(1);
        }
    }
    EXPECT_EQ(breaker.snapshot().consecutive_failures, 1u);
    for (int request = 0; request < 2; ++request) {
        // Index 1 of 2 is the last model, so its three failures count as one for the request. With
        // the 1 from before, the two passes bring the count to 3.
        FailureScope last_model(counting_for_chain(1, 2));
        fail_times(3);
    }
    EXPECT_TRUE(breaker.is_cooldown_active());
    // Without a scope every failure counts, as before.
    breaker.reset();
    fail_times(3);
    EXPECT_TRUE(breaker.is_cooldown_active());
}

// At 250 seconds 350 are left. The fourth failure sets the end to 600 seconds from its own moment
// instead of adding to what is left, and it logs the opening again with the new count and text.
TEST_F(Breaker, EachFurtherCountedFailureRestartsTheCooldown) {
    fail_times(3);
    clock.advance(250s);
    logs.clear();
    fail_times(1, "API error (503): provider_status=UNAVAILABLE http_status=503");
    EXPECT_TRUE(logs.has_message(
        "[Gemini:Breaker] Opened for 600s after 4 recent failures. Last error: API error (503): "
        "provider_status=UNAVAILABLE http_status=503"));
    EXPECT_EQ(breaker.snapshot().consecutive_failures, 4u);
    EXPECT_EQ(breaker.cooldown_remaining_secs(), 600u);
    EXPECT_EQ(breaker.snapshot().last_error,
              "API error (503): provider_status=UNAVAILABLE http_status=503");
}

// 599.9 seconds are cut to 599. At 0.4 seconds cutting would give 0, which would read as no wait
// at all while requests are still refused, so the value is raised to 1.
TEST_F(Breaker, RemainingTimeDropsFractionsButNeverReadsZero) {
    fail_times(3);
    clock.advance(100ms);  // 599.9 s left
    EXPECT_EQ(breaker.cooldown_remaining_secs(), 599u);
    clock.advance(599s + 500ms);  // 0.4 s left
    EXPECT_EQ(breaker.cooldown_remaining_secs(), 1u);
    EXPECT_EQ(breaker.cooldown_error("translate"), sentence("translate", 1));
}

// The end itself already counts as over: at exactly 600 seconds the question finds no cooldown.
// Asking also wipes the count and the last error, whereas snapshot() only reads and changes
// nothing.
TEST_F(Breaker, AnEndedCooldownIsClearedByTheNextQuestion) {
    fail_times(3);
    clock.advance(600s);  // exactly at the end
    // Nothing runs on a timer: the state stays until something asks.
    EXPECT_TRUE(breaker.snapshot().open_until.has_value());
    EXPECT_EQ(breaker.cooldown_error("refine"), std::nullopt);
    EXPECT_EQ(breaker.snapshot(), GeminiCircuitBreakerState{});

    // The count begins again from zero, so one failure after an ended cooldown reads 1 and not 4,
    // and does not open the breaker at once.
    fail_times(1);
    EXPECT_EQ(breaker.snapshot().consecutive_failures, 1u);
    EXPECT_FALSE(breaker.is_cooldown_active());

    // Every kind of question clears it.
    fail_times(2);
    // The single failure above and the two just reported make three, so the breaker was open again
    // before the clock moved past its end.
    clock.advance(601s);
    EXPECT_TRUE(breaker.ensure_available("audio upload").has_value());
    EXPECT_EQ(breaker.snapshot(), GeminiCircuitBreakerState{});
    fail_times(3);
    clock.advance(601s);
    EXPECT_FALSE(breaker.is_cooldown_active());
    EXPECT_EQ(breaker.snapshot(), GeminiCircuitBreakerState{});
}

// A success ends a running cooldown without waiting for its time, and it also breaks an unfinished
// run: two failures, a success and two more failures leave a count of 2, not 4.
TEST_F(Breaker, SuccessResetsAtOnce) {
    fail_times(3);
    breaker.record_success();
    EXPECT_EQ(breaker.snapshot(), GeminiCircuitBreakerState{});
    EXPECT_TRUE(breaker.ensure_available("count tokens").has_value());

    fail_times(2);
    breaker.record_success();
    fail_times(2);
    EXPECT_FALSE(breaker.is_cooldown_active());
}

// The limit is counted in characters, not bytes. "timeout " takes 8, so 192 letters more fill the
// 200, and the dots come on top only when something was cut. Counting bytes would keep just 96 of
// the two-byte letters.
TEST_F(Breaker, StoresTheFirst200CharactersOfTheLastFailure) {
    struct Case {
        std::string text;
        std::string stored;
    };
    const std::string e_acute = "\xc3\xa9";
    std::string accented_250 = "timeout ";
    // The loop runs on bytes: 8 + 242 * 2 = 492 bytes, which are 250 characters.
    while (accented_250.size() < 8 + 242 * 2)
        accented_250 += e_acute;
    std::string accented_200 = "timeout ";
    for (int i = 0; i < 192; ++i)
        accented_200 += e_acute;

    for (const Case& c : {
             Case{"timeout " + std::string(242, 'x'), "timeout " + std::string(192, 'x') + "..."},
             Case{"timeout " + std::string(192, 'x'), "timeout " + std::string(192, 'x')},
             Case{accented_250, accented_200 + "..."},
             Case{"TIMEOUT as written", "TIMEOUT as written"},
         }) {
        breaker.reset();
        breaker.record_failure(unreached(c.text));
        EXPECT_EQ(breaker.snapshot().last_error, c.stored);
    }
}

// The process-wide breaker behind the call sites' functions.
class ProcessBreaker : public ::testing::Test {
  protected:
    FakeMonotonicClock clock;
    // Other tests in the same process may have left failures in the shared breaker, so it is
    // emptied before the fake clock is put in.
    void SetUp() override {
        gemini_circuit_breaker().reset();
        gemini_circuit_breaker().set_clock(clock);
    }
    // The clock is a member of this fixture and dies with it. The shared breaker must be given the
    // real clock back here, or it would go on reading a destroyed object.
    void TearDown() override {
        gemini_circuit_breaker().reset();
        gemini_circuit_breaker().set_clock(steady_monotonic_clock());
    }
};

// Failures of different operations (an upload, a cache, a token count) add up in one count, so the
// third closes the service to all of them. After the second a request is still let through.
TEST_F(ProcessBreaker, CallSitesShareOneState) {
    record_gemini_failure(
        unreached("Failed to upload file to Gemini Files API: connection reset by peer"));
    record_gemini_failure(unreached("Failed to create Gemini cache: timed out"));
    EXPECT_TRUE(ensure_gemini_available("pre-analysis request").has_value());
    record_gemini_failure(unreached("Failed to count tokens: network is unreachable"));

    EXPECT_TRUE(is_gemini_cooldown_active());
    EXPECT_EQ(gemini_cooldown_remaining_secs(), 600u);
    EXPECT_EQ(get_gemini_cooldown_error("transcript"), sentence("transcript", 600));
    EXPECT_EQ(ensure_gemini_available("implicit cache request").error().text(),
              sentence("implicit cache request", 600));

    record_gemini_success();
    EXPECT_FALSE(is_gemini_cooldown_active());
    EXPECT_EQ(get_gemini_cooldown_error("transcript"), std::nullopt);
}

// The chains skip a held model as they skip a gone one: an overloaded first model sends the
// next request to the next model at once, without opening Gemini as a whole.
TEST_F(ProcessBreaker, AChainMovesOnFromAHeldModelAtOnce) {
    const std::vector<std::string> models{"gemini-2.5-flash-lite", "gemini-2.5-flash"};
    std::vector<std::string> asked;
    // Takes the place of real waiting between attempts, so the repeated tries on the first model
    // cost no time.
    testing::FakeSleeper sleeper;
    const services::gemini::ChainContext context{.sleeper = &sleeper};
    const auto run = [&] {
        return services::gemini::run_model_chain<int>(
            models, services::gemini::ChainPolicy{}, context,
            [&](const std::string& model, std::uint32_t) -> services::gemini::Attempt<int> {
                asked.push_back(model);
                if (model == models[0]) {
                    Error busy("Gemini API error (503 Service Unavailable)",
                               ErrorKind::unavailable);
                    // The failure is recorded under the model's name before the error is moved
                    // into the attempt, because the moved-from object no longer holds its text
                    // reliably.
                    record_gemini_failure(busy, model);
                    return services::gemini::Attempt<int>::failed(std::move(busy));
                }
                record_gemini_success(model);
                return services::gemini::Attempt<int>::ok(1);
            });
    };

    ASSERT_TRUE(run().has_value());
    // The first run tries models[0] three times, enough to hold it, and then gets its answer from
    // models[1]. The second run starts at models[1] without a single try on the held one.
    EXPECT_EQ(asked, (std::vector<std::string>{models[0], models[0], models[0], models[1]}));
    asked.clear();
    ASSERT_TRUE(run().has_value());
    EXPECT_EQ(asked, std::vector<std::string>{models[1]});
    EXPECT_FALSE(is_gemini_cooldown_active());
    // This availability record is shared by the whole process, so what the runs left in it is
    // cleared for the tests that follow.
    services::gemini::model_availability().reset();
}

// Many threads reporting and asking at once: no update is lost and every state seen
// is one the rules allow.
TEST(BreakerUnderLoad, SixteenThreadsLeaveAConsistentState) {
    FakeMonotonicClock clock;
    GeminiCircuitBreaker breaker(clock);
    constexpr int kThreads = 16;
    constexpr int kRounds = 500;

    {
        // Each jthread joins when the vector is destroyed, so all threads are done once this block
        // is left and the snapshot after it is final.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&breaker, t] {
                for (int i = 0; i < kRounds; ++i) {
                    breaker.record_failure(unreached("timeout in thread " + std::to_string(t)));
                    (void)breaker.cooldown_error("refine");
                }
            });
        }
    }
    GeminiCircuitBreakerState s = breaker.snapshot();
    // 16 * 500 = 8000 reports with no success between them. The clock does not move in this part,
    // so the questions asked alongside never find an ended cooldown to clear, and a smaller number
    // means a lost update.
    EXPECT_EQ(s.consecutive_failures, static_cast<std::uint32_t>(kThreads * kRounds));
    ASSERT_TRUE(s.open_until.has_value());
    EXPECT_EQ(*s.open_until, clock.now() + 600s);
    ASSERT_TRUE(s.last_error.has_value());
    EXPECT_TRUE(s.last_error->starts_with("timeout in thread "));

    std::atomic<int> violations{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRounds; ++i) {
                    // Adding the thread's number shifts the turn, so in the same round
                    // neighbouring threads do different things: thread 0 starts with a failure
                    // while thread 1 starts with a success.
                    switch ((t + i) % 4) {
                        case 0:
                            breaker.record_failure(gemini_answer_error(FakeGemini::overloaded()));
                            break;
                        case 1:
                            breaker.record_success();
                            break;
                        case 2:
                            breaker.record_failure(
                                gemini_answer_error(status_answer(401, "UNAUTHENTICATED")));
                            break;
                        default:
                            if (t == 0 && i % 50 == 0)
                                clock.advance(601s);
                            (void)breaker.ensure_available("Gemini request");
                            break;
                    }
                    // The copy has to come from a single moment. A count of zero goes with no last
                    // error and any other count with one, and an end time needs at least
                    // kFailureThreshold failures. Fields read apart from each other could break
                    // these rules while other threads write.
                    const GeminiCircuitBreakerState seen = breaker.snapshot();
                    const bool consistent =
                        (seen.consecutive_failures == 0) == !seen.last_error.has_value() &&
                        (!seen.open_until || seen.consecutive_failures >= kFailureThreshold);
                    if (!consistent)
                        ++violations;
                    // A separate question, since other threads may have changed the state after
                    // the snapshot. It is judged by itself: either no cooldown, or between 1 and
                    // 600 seconds.
                    const auto left = breaker.cooldown_remaining_secs();
                    if (left && (*left < 1 || *left > 600))
                        ++violations;
                }
            });
        }
    }
    EXPECT_EQ(violations.load(), 0);
    // The mixed work can end in any allowed state, so one last success brings the breaker to a
    // known one before it is compared.
    breaker.record_success();
    EXPECT_EQ(breaker.snapshot(), GeminiCircuitBreakerState{});
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::gemini_circuit_breaker
