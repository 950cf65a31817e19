/*
 * Drives the model chain with scripted failures and checks which models it asks, how often, and
 * what it waits in between. The attempt callback returns a failure or a value, the chain then
 * waits, moves on or stops, and a fake sleeper records the waits. Models found gone or used up are
 * remembered in state shared by the process, so the fixture clears it around each test. Further
 * tests cover quota resets, error wording, cancelling, wait notices and the no-progress limit.
 */
#include "services/gemini/model_chain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "services/gemini/gemini_calls.h"
#include "services/gemini/gemini_errors.h"
#include "services/gemini/gemini_request.h"
#include "services/gemini/quota_reset.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace tarnwick::services::gemini {
namespace TARNWICK_UNITY_ID {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Builds a 429 as already read from the answer: the scope decides between waiting and moving on,
// and the delay is the wait the service asked for.
Error rate_limit(QuotaScope quota, std::optional<milliseconds> delay) {
    ServiceDetail d;
    d.provider = "gemini";
    d.http_status = 429;
    d.status = "RESOURCE_EXHAUSTED";
    d.quota = quota;
    d.retry_delay = delay;
    return Error("API error (429)", ErrorKind::rate_limited, d);
}
Error gone() {
    return Error("API error (404)", ErrorKind::model_unavailable);
}
// Carries no service detail and so no asked wait; where the chain retries such an error, it uses
// the policy's backoff.
Error kind(ErrorKind k) {
    return Error("failed", k);
}

// Each model answers its script in order; past its end, it succeeds.
struct Script {
    std::map<std::string, std::vector<Error>> errors;
    std::map<std::string, int> asked;
};

class ModelChain : public ::testing::Test {
  protected:
    void SetUp() override { model_availability().reset(); }
    void TearDown() override { model_availability().reset(); }

    // Runs the chain over both models with the default policy. The script is taken by reference
    // because the tests read its counters afterwards, and the successful value is the model's own
    // name, so a test sees who answered.
    std::expected<std::string, ChainFailure> run(Script& script, utils::Sleeper& waits) {
        return run_model_chain<std::string>(
            models, ChainPolicy{}, ChainContext{.sleeper = &waits},
            [&](const std::string& model, std::uint32_t) -> Attempt<std::string> {
                // The old count is the index into the script: with two errors, calls 0 and 1 fail
                // and call 2 succeeds. Looking up a model with no script inserts an empty list, so
                // it succeeds at its first call.
                const int n = script.asked[model]++;
                auto& errors = script.errors[model];
                if (n < static_cast<int>(errors.size()))
                    return Attempt<std::string>::failed(errors[n]);
                return Attempt<std::string>::ok(model);
            });
    }

    const std::vector<std::string> models{"a", "b"};
    testing::FakeSleeper sleeper;
};

TEST_F(ModelChain, TheServicesAnswersSteerTheChain) {
    struct Case {
        std::string name;
        std::map<std::string, std::vector<Error>> errors;
        std::optional<std::string> answered_by;
        std::map<std::string, int> asked;
        std::vector<milliseconds> waits;
    };
    // Waits are listed in slices of at most two seconds: an ask of 3s is slept as 2s and 1s, and
    // one of 600s is cut to 120s, which makes 60 slices. The backoff gives 1s after the first
    // failure and 2s after the second; the third uses up the model, so the chain goes to b with no
    // further wait.
    const std::vector<Case> cases = {
        {"a per-minute quota waits what the service asked",
         {{"a", {rate_limit(QuotaScope::per_minute, 3s)}}},
         "a",
         {{"a", 2}},
         {2s, 1s}},
        {"a long ask is cut to two minutes",
         {{"a", {rate_limit(QuotaScope::per_minute, 600s)}}},
         "a",
         {{"a", 2}},
         std::vector<milliseconds>(60, 2s)},
        {"without an ask the policy's backoff",
         {{"a", {kind(ErrorKind::unavailable), kind(ErrorKind::unavailable)}}},
         "a",
         {{"a", 3}},
         {1s, 2s}},
        {"a per-day quota moves on at once",
         {{"a", {rate_limit(QuotaScope::per_day, 30s)}}},
         "b",
         {{"a", 1}, {"b", 1}},
         {}},
        {"a gone model moves on at once", {{"a", {gone()}}}, "b", {{"a", 1}, {"b", 1}}, {}},
        {"a bad answer moves on",
         {{"a", {kind(ErrorKind::bad_answer)}}},
         "b",
         {{"a", 1}, {"b", 1}},
         {}},
        {"a refused key stops",
         {{"a", {kind(ErrorKind::invalid_key)}}},
         std::nullopt,
         {{"a", 1}},
         {}},
        {"three failures on a model, then the next",
         {{"a", std::vector<Error>(3, kind(ErrorKind::unavailable))}},
         "b",
         {{"a", 3}, {"b", 1}},
         {1s, 2s}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases with a per-day quota or a gone model leave a marked as not to be asked; without
        // this reset the next case would skip it.
        model_availability().reset();
        testing::FakeSleeper waits;
        Script script{c.errors, {}};
        auto got = run(script, waits);
        EXPECT_EQ(got.has_value(), c.answered_by.has_value());
        if (got && c.answered_by) {
            EXPECT_EQ(*got, *c.answered_by);
        }
        for (const std::string& m : models)
            EXPECT_EQ(script.asked[m], c.asked.contains(m) ? c.asked.at(m) : 0) << m;
        EXPECT_EQ(waits.waits(), c.waits);
    }
}

// A refused key meets every model the same way: the chain ends with it, also where the policy
// or the caller would move on for an invalid key (a 403, one model's permission, moves on).
TEST_F(ModelChain, ARefusedKeyEndsTheChainAtOnce) {
    ServiceDetail refused;
    refused.provider = "gemini";
    refused.http_status = 400;
    refused.reason = "API_KEY_INVALID";
    ServiceDetail forbidden;
    forbidden.provider = "gemini";
    forbidden.http_status = 403;
    ChainPolicy policy;
    policy.next_model_kinds = {ErrorKind::invalid_key, ErrorKind::bad_answer};
    // Both errors have the kind invalid_key, and the policy and the attempt's step both ask for
    // the next model, so only the detail tells them apart. The second round needs a to be asked
    // again, so a refused key must not mark a model as unavailable.
    for (const auto& [detail, asked_b] : {std::pair{refused, 0}, std::pair{forbidden, 1}}) {
        std::map<std::string, int> asked;
        auto got = run_model_chain<int>(
            models, policy, ChainContext{.sleeper = &sleeper},
            [&](const std::string& model, std::uint32_t) {
                ++asked[model];
                return Attempt<int>::failed(Error("refused", ErrorKind::invalid_key, detail),
                                            Step::next_model);
            });
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(asked["a"], 1);
        EXPECT_EQ(asked["b"], asked_b);
    }
}

TEST_F(ModelChain, GoneAndUsedUpModelsAreNotAskedAgainByTheProcess) {
    Script first{{{"a", {gone()}}, {"b", {rate_limit(QuotaScope::per_day, std::nullopt)}}}, {}};
    auto failed = run(first, sleeper);
    ASSERT_FALSE(failed.has_value());
    // The used-up quota is named first although a failed first, and the error keeps the quota's
    // detail.
    EXPECT_EQ(failed.error().last.message,
              "The daily quota of Gemini model b is used up; Gemini model a is not available");
    EXPECT_EQ(failed.error().last.service.quota, QuotaScope::per_day);

    // A later request of the process asks neither.
    Script second;
    auto again = run(second, sleeper);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(second.asked["a"] + second.asked["b"], 0);
    // Skipped models are still listed as failures, so the caller gets a reason although nothing
    // was asked.
    ASSERT_EQ(again.error().failures.size(), 2u);
    EXPECT_TRUE(again.error().failures[0].skipped);
}

// Per-day quotas reset at midnight Pacific time, standard or daylight as the date says.
TEST(DailyQuotaReset, IsTheNextMidnightPacificTime) {
    using namespace std::chrono;
    const auto at = [](int y, unsigned m, unsigned d, int h, int min) {
        return sys_days{year{y} / month{m} / day{d}} + hours(h) + minutes(min);
    };
    struct Case {
        const char* name;
        system_clock::time_point now;
        system_clock::time_point reset;
    };
    // Midnight Pacific is 08:00 UTC in standard time and 07:00 UTC in daylight time, and the
    // offset that counts is the one at the coming midnight. Where daylight time starts, 09:00 UTC
    // is 01:00 standard time, but the next midnight falls after the change, hence 07:00 the day
    // after. A time exactly at midnight gives the following one, a full day later.
    const Case cases[] = {
        {"winter afternoon UTC", at(2026, 1, 15, 12, 0), at(2026, 1, 16, 8, 0)},
        {"winter, just before the Pacific midnight", at(2026, 1, 16, 7, 59), at(2026, 1, 16, 8, 0)},
        {"winter, at the Pacific midnight", at(2026, 1, 16, 8, 0), at(2026, 1, 17, 8, 0)},
        {"summer", at(2026, 7, 1, 6, 30), at(2026, 7, 1, 7, 0)},
        {"the night daylight time starts", at(2026, 3, 8, 9, 0), at(2026, 3, 9, 7, 0)},
        {"the night daylight time ends", at(2026, 11, 1, 6, 0), at(2026, 11, 1, 7, 0)},
        {"the day daylight time ended", at(2026, 11, 1, 12, 0), at(2026, 11, 2, 8, 0)},
        {"new year's eve", at(2026, 12, 31, 20, 0), at(2027, 1, 1, 8, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(daily_quota_reset(c.now), c.reset);
    }
}

// A used-up day is forgotten at its reset: a window left open overnight asks Gemini again.
TEST_F(ModelChain, AUsedUpDayIsAskedAgainAfterItsReset) {
    using namespace std::chrono;
    // 12:00 UTC in January is 04:00 Pacific, so the reset at 08:00 UTC the next day is 20 hours
    // away, the wait expected below.
    testing::FakeClock clock(sys_days{year{2026} / 1 / 15} + hours(12));
    model_availability().set_clock(&clock);
    Script first{{{"a", {rate_limit(QuotaScope::per_day, 30s)}},
                  {"b", {rate_limit(QuotaScope::per_day, std::nullopt)}}},
                 {}};
    auto failed = run(first, sleeper);
    ASSERT_FALSE(failed.has_value());
    // The wait the card shows is the one until the reset, not the one the answer named.
    EXPECT_EQ(failed.error().last.service.reason, kDailyQuotaUsedUp);
    EXPECT_EQ(failed.error().last.service.retry_delay, milliseconds(20h));

    // Now it is 07:59 UTC, one minute short of the reset. Both models are still passed over, and
    // the wait given for a has shrunk from 20 hours to one minute, so it follows the clock.
    clock.advance(19h + 59min);
    Script before;
    EXPECT_FALSE(run(before, sleeper).has_value());
    EXPECT_EQ(before.asked["a"] + before.asked["b"], 0);
    const auto refused = model_availability().refusal("a");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->service.retry_delay, milliseconds(1min));

    // Exactly at the reset a is free again: that instant already belongs to the new day.
    clock.advance(1min);
    Script after;
    auto answered = run(after, sleeper);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(*answered, "a");
    model_availability().set_clock(nullptr);
}

TEST_F(ModelChain, EveryModelGoneOrUsedUpIsNamed) {
    const std::vector<ModelFailure> gone_both{{"a", gone(), false}, {"b", gone(), true}};
    EXPECT_EQ(unavailable_models_error(gone_both)->message,
              "Gemini models a and b are not available");
    EXPECT_EQ(unavailable_models_error(gone_both)->kind, ErrorKind::model_unavailable);
    const std::vector<ModelFailure> days{{"a", rate_limit(QuotaScope::per_day, {}), false},
                                         {"b", rate_limit(QuotaScope::per_day, {}), false}};
    EXPECT_EQ(unavailable_models_error(days)->message,
              "The daily quota of Gemini models a and b is used up");
    // One model that failed in another way is enough to give no such error, since the trouble is
    // then not that every model is gone or used up.
    const std::vector<ModelFailure> mixed{{"a", gone(), false},
                                          {"b", kind(ErrorKind::unavailable), false}};
    EXPECT_FALSE(unavailable_models_error(mixed).has_value());
}

TEST_F(ModelChain, ACancelDuringAServiceAskedWaitEndsItWithinASlice) {
    // The fourth poll cancels. The asked 100s would take 50 slices of 2s, so fewer than five
    // recorded waits shows that the chain polls between slices and not just between attempts.
    int polls = 0;
    auto got = run_model_chain<int>(
        models, ChainPolicy{},
        ChainContext{.sleeper = &sleeper, .cancelled = [&] { return ++polls > 3; }},
        [&](const std::string&, std::uint32_t) {
            return Attempt<int>::failed(rate_limit(QuotaScope::per_minute, 100s));
        });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().last.kind, ErrorKind::cancelled);
    // No slice is longer than two seconds, and the wait ended long before its hundred.
    for (const milliseconds w : sleeper.waits())
        EXPECT_LE(w, 2s);
    EXPECT_LT(sleeper.waits().size(), 5u);
}

// A feature's chain logs each wait and each model it leaves in its own words, and tells who
// else listens of every wait before it and when it is over, in that order.
TEST_F(ModelChain, AMadeContextLogsAndTellsEveryWait) {
    testing::LogCapture logs{"debug"};
    std::vector<std::string> told;
    // The attempt count is given both here and in the policy below; the two must agree for the
    // logged 2/2 to match what the chain does.
    const ChainContext context = make_chain_context(
        {.log_target = "test::chain",
         .log_label = "[Sub:Test]",
         .model_role = "test",
         .attempts_per_model = 2,
         .sleeper = &sleeper,
         .on_wait =
             [&](const ChainWait& wait) {
                 told.push_back(fmt::format("wait {} {} {}", wait.model, wait_text(wait.delay),
                                            wait.service_asked));
             },
         .on_wait_over = [&] { told.emplace_back("over"); }});
    ChainPolicy policy;
    policy.attempts_per_model = 2;
    // One list serves both models in call order: the first two errors meet a and the third meets
    // b.
    std::vector<Error> script = {rate_limit(QuotaScope::per_minute, 1500ms),
                                 kind(ErrorKind::unavailable), kind(ErrorKind::unavailable)};
    std::size_t asked = 0;
    auto got =
        run_model_chain<int>(models, policy, context, [&](const std::string&, std::uint32_t) {
            told.emplace_back("ask");
            if (asked < script.size())
                return Attempt<int>::failed(script[asked++]);
            return Attempt<int>::ok(1);
        });
    ASSERT_TRUE(got.has_value());
    // a waits the asked 1.5s and fails its second and last try, then b is asked with no wait
    // between. The backoff for b starts at 1s, and its flag is false because the service asked for
    // nothing.
    EXPECT_EQ(told, (std::vector<std::string>{"ask", "wait a 1.5s true", "over", "ask", "ask",
                                              "wait b 1s false", "over", "ask"}));
    std::vector<std::string> lines;
    for (const auto& r : logs.records())
        if (r.target == "test::chain")
            lines.push_back(r.message);
    EXPECT_EQ(lines, (std::vector<std::string>{"[Sub:Test] Retrying test model 2/2 after 1.5s",
                                               "[Sub:Test] Test model failed after 2 attempts",
                                               "[Sub:Test] Retrying test model 2/2 after 1s"}));
}

// The suites shorten the no-progress limit with whole seconds up to the product's own limit;
// anything else leaves it as it is.
TEST(NoProgressLimit, TheEnvironmentShortensItWithinTheProductLimit) {
    using std::chrono::milliseconds;
    // 300 is still taken and 301 is not, so the limit can be reached but not passed. The text must
    // be a positive whole number and nothing else: a unit, a minus sign, zero, an empty or unset
    // variable and a number too large to hold each give no value.
    const std::vector<std::pair<const char*, std::optional<milliseconds>>> cases = {
        {"3", milliseconds(3000)},
        {"300", milliseconds(300000)},
        {"301", std::nullopt},
        {"0", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
        {"2s", std::nullopt},
        {"-1", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(no_progress_from_environment(value), expected) << (value ? value : "unset");
    // The suites' own runs set nothing: the product's limit.
    EXPECT_EQ(no_progress_limit(), kNoProgressLimit);
    // Limits left at their defaults already carry the product's limit, and an answer read whole
    // takes it as its total time.
    EXPECT_EQ(request_timeouts(AnswerShape::whole, {}).total, kNoProgressLimit);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::services::gemini
