/*
 * Runs perform_pre_analysis against a fake Gemini service and compares the requests, waits, log
 * lines, error texts and circuit breaker state that come out of it. A typical test queues replies
 * on the path of the first or second model, calls the function with a context that carries
 * timeouts, a sleeper and hooks, and then counts what reached the fake. Queued replies are used up
 * first; after them the fake falls back to the answer given to set_generation. The breaker is one
 * object shared by the tests, so tests that depend on its failure count reset it or read the count
 * afterwards. Requests and logs also pile up across the cases of a loop until they are cleared.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "commands/pre_analysis/perform.h"
#include "commands/pre_analysis/pre_analysis_prompt.h"
#include "models/model_presets.h"
#include "pre_analysis_harness.h"
#include "utils/json_text.h"

namespace tarnwick::commands::pre_analysis {
namespace TARNWICK_UNITY_ID {

using pre_analysis::PreAnalysisOutput;
using std::chrono::seconds;
using tarnwick::testing::FakeGemini;
using tarnwick::testing::FakeReply;
using tarnwick::testing::FakeSleeper;
using utils::Json;
using namespace testing;

namespace breaker = gemini_circuit_breaker;

// The counts in the expected log lines come from here: one term and one speaker give "Extracted 1
// terms, 1 speakers", and the empty key_themes gives "themes=0". The Japanese text shows that
// non-ASCII values reach the result and the log unescaped.
constexpr const char* kAnswer =
    R"({"primary_language":"ja",
        "glossary":[{"term":"Shinkansen","translation":"新幹線","keep_original":false}],
        "speakers":[{"id":"Speaker 1","voice_description":"Calm female voice"}],
        "content_summary":{"genre":"旅行","topic":"trains","style":"叙述","key_themes":[]}})";

// The .invalid top-level domain is reserved and never resolves, so the URI can only be passed
// along, not fetched.
const std::vector<ChunkUri> kOneChunk = {{0, "https://files.invalid/a"}};

// Builds the complete message, one line per model in the order they are asked. Comparing it for
// equality therefore fixes the order, the display names and the separators as well as the two
// error texts.
std::string chain_failed(const std::string& lite_error, const std::string& flash_error) {
    return "All 2 models in pre-analysis chain failed:\n  - Gemini 2.5 Flash-Lite: " + lite_error +
           "\n  - Gemini 2.5 Flash: " + flash_error;
}

// The error body carries details that ask for a wait of 1s, which is why three of these 429
// replies give waits of 1s and 1s where the bare form gives 1s and 2s.
FakeReply status_reply(int status, std::string_view google_status) {
    return FakeReply::json(status, FakeGemini::error_body(status, google_status, "refused"));
}

// Without details: a 429 that asks for no wait, so the chain's growing waits apply.
FakeReply bare_status_reply(int status, std::string_view google_status) {
    return FakeReply::json(status, FakeGemini::bare_error_body(status, google_status, "refused"));
}

class PreAnalysisRun : public PreAnalysisHarness {
  protected:
    // Puts the real steady clock back, because one test hands the shared breaker a clock that
    // lives in its own body. Googletest also calls this after an ASSERT has left a test early,
    // which a line at the end of that test would not cover.
    void TearDown() override {
        breaker::gemini_circuit_breaker().set_clock(breaker::steady_monotonic_clock());
        PreAnalysisHarness::TearDown();
    }

    // The [Sub:Analyze] messages of one level, in order.
    std::vector<std::string> analyze_messages(logger::Level level) const {
        // Tests compare whole message lists for equality, so lines logged by other components have
        // to be dropped here or they would break the comparison.
        std::vector<std::string> out;
        for (const auto& m : messages(level))
            if (m.starts_with("[Sub:Analyze]"))
                out.push_back(m);
        return out;
    }
};

// Both ways of skipping count as success, not as an error, so a caller can go on without a
// glossary. The configured language comes back unchanged, even "auto".
TEST_F(PreAnalysisRun, SkipsWithoutARequestWhenDisabledOrGivenNoChunks) {
    struct Case {
        const char* name;
        bool enabled;
        std::vector<ChunkUri> chunks;
        std::string language;
    };
    const std::vector<Case> cases = {
        {"disabled", false, {{0, "https://files.invalid/a"}}, "auto"},
        {"no chunks", true, {}, "de"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = perform_pre_analysis(
            PreAnalysisConfig{std::string(kGeminiKey), c.language, c.enabled}, c.chunks, context());
        ASSERT_TRUE(out.has_value()) << out.error().message;
        // Only the language is set and the other members keep their defaults, so the equality
        // check also fails if a skipped run fills in a glossary, speakers or chunk indices.
        PreAnalysisOutput expected;
        expected.primary_language = c.language;
        EXPECT_EQ(*out, expected);
    }
    // Nothing is cleared between the cases, so checking once after the loop covers both of them.
    EXPECT_EQ(gemini.request_count(), 0U);
    EXPECT_TRUE(analyze_messages(logger::Level::Info).empty());
}

TEST_F(PreAnalysisRun, SendsTheFirstSixChunksThePromptAndTheSchemaToTheFirstModel) {
    // Eight chunks are more than the six that are sent, and starting at index 10 keeps position
    // and index apart: the chunk at position 0 must be reported as index 10.
    const auto chunks = uploaded_chunks(8, 10);
    gemini.set_generation({kAnswer});

    auto out = perform_pre_analysis(config(), chunks, context());
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->primary_language, "ja");
    EXPECT_EQ(out->analyzed_chunk_indices, (std::vector<std::uint64_t>{10, 11, 12, 13, 14, 15}));
    ASSERT_EQ(out->glossary.size(), 1U);
    EXPECT_EQ(out->glossary[0].translation, "新幹線");
    ASSERT_EQ(out->speakers.size(), 1U);
    ASSERT_TRUE(out->content_summary.has_value());

    const auto sent = gemini.requests();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].path, kLitePath);
    // A target equal to the path leaves no room for a query string, so the key is not part of the
    // URL; the next check finds it in its header.
    EXPECT_EQ(sent[0].target, kLitePath);
    EXPECT_EQ(sent[0].header("x-goog-api-key"), std::string(kGeminiKey));
    EXPECT_EQ(sent[0].header("content-type"), "application/json");

    const Json body = Json::parse(sent[0].body);
    // Compact, every object's members in byte order of their names.
    EXPECT_EQ(utils::dump_json(body), sent[0].body);
    // Exact sizes catch additions that lookups by name would miss. The three members are contents,
    // generationConfig and safetySettings, each checked below.
    ASSERT_EQ(body.size(), 3U);
    ASSERT_EQ(body["contents"].size(), 1U);
    const Json& content = body["contents"][0];
    // Parts is the only member of the content, so an added role, for instance, would fail here.
    ASSERT_EQ(content.size(), 1U);
    const Json& parts = content.at("parts");
    // Six file parts in chunk order and then the prompt as the last one, at index 6.
    ASSERT_EQ(parts.size(), 7U);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(parts[i],
                  (Json{{"fileData", {{"fileUri", chunks[i].uri}, {"mimeType", "audio/wav"}}}}))
            << "part " << i;
    }
    EXPECT_EQ(parts[6], (Json{{"text", build_pre_analysis_prompt()}}));

    // This is a copy, so erasing from it leaves body intact. Once the two response members are
    // checked and removed, the rest must equal the preset's own settings exactly, which means that
    // a setting added to the request but not to the preset fails.
    Json generation = body.at("generationConfig");
    EXPECT_EQ(generation.at("responseMimeType"), "application/json");
    EXPECT_EQ(generation.at("responseSchema"), Json::parse(read_fixture("response_schema.json")));
    generation.erase("responseMimeType");
    generation.erase("responseSchema");
    EXPECT_EQ(generation, models::pre_analysis::GEMINI_2_5_FLASH_LITE.llm_config.to_gemini_json());

    // JSON arrays compare in order, so the sequence of the categories matters as well as their
    // thresholds.
    Json safety = Json::array();
    for (const char* category :
         {"HARM_CATEGORY_HARASSMENT", "HARM_CATEGORY_HATE_SPEECH",
          "HARM_CATEGORY_SEXUALLY_EXPLICIT", "HARM_CATEGORY_DANGEROUS_CONTENT"}) {
        safety.push_back({{"category", category}, {"threshold", "BLOCK_NONE"}});
    }
    EXPECT_EQ(body.at("safetySettings"), safety);

    std::vector<std::string> expected_info = {
        "[Sub:Analyze] Analyzing 6 chunk(s) for glossary and speakers",
        "[Sub:Analyze] Trying analysis model (1/4)",
        R"([Sub:Analyze] Content summary: genre=Some("旅行"), topic=Some("trains"), )"
        R"(style=Some("叙述"), themes=0)",
        "[Sub:Analyze] Extracted 1 terms, 1 speakers, language: ja (using model: "
        "gemini-2.5-flash-lite)"};
    EXPECT_EQ(analyze_messages(logger::Level::Info), expected_info);
    std::vector<std::string> expected_debug;
    // The log counts chunks from one while the index counts from zero: index 10 is logged as
    // "Added chunk 11" with the URI of chunks[0], and the last one sent, index 15, as chunk 16.
    for (std::size_t i = 0; i < 6; ++i) {
        expected_debug.push_back("[Sub:Analyze] Added chunk " + std::to_string(11 + i) +
                                 " (URI: " + chunks[i].uri + ")");
    }
    EXPECT_EQ(analyze_messages(logger::Level::Debug), expected_debug);
}

// The second model always answers; the first gets the replies of the case.
TEST_F(PreAnalysisRun, RetriesOnlyRetryWordsAndMovesOnAtOnceOtherwise) {
    const std::string limited =
        "[Sub:Analyze] Gemini API request failed provider=gemini model=gemini-2.5-flash-lite "
        "http_status=429 google_status=RESOURCE_EXHAUSTED";
    const std::string given_up = "[Sub:Analyze] Analysis model failed after 3 attempts";
    const std::string given_up_at_once = "[Sub:Analyze] Analysis model failed after 1 attempt";
    // Here k is the attempt that has just failed, counted from 1. The third failure logs given_up
    // instead, since no attempt on that model follows it.
    auto will_retry = [](int k) {
        return "[Sub:Analyze] Analysis model attempt " + std::to_string(k) +
               " failed and will retry";
    };
    auto refused = [](int status, std::string_view word) {
        return "[Sub:Analyze] Gemini API request failed provider=gemini "
               "model=gemini-2.5-flash-lite http_status=" +
               std::to_string(status) + " google_status=" + std::string(word);
    };
    // The replies in lite_replies go to the first model only. When they run out, that model gets
    // kAnswer as well, so "503 once" means two requests to it and none to the second model.
    struct Case {
        const char* name;
        std::vector<FakeReply> lite_replies;
        std::size_t lite_requests;
        std::size_t flash_requests;
        std::vector<std::chrono::milliseconds> waits;
        std::vector<std::string> warnings;
    };
    // In the first case the three bare 429 replies give a wait of 1s after attempt 1 and 2s after
    // attempt 2. Attempt 3 is followed by no wait, because the chain moves straight on to the
    // second model, which gets one request. In the last case the reply is a 200 whose text is
    // wrapped in a Markdown fence; it does not parse, asking again is not tried, and the second
    // model follows without a wait.
    const std::vector<Case> cases = {
        {"429 three times, asking no wait",
         {bare_status_reply(429, "RESOURCE_EXHAUSTED"), bare_status_reply(429, "RESOURCE_EXHAUSTED"),
          bare_status_reply(429, "RESOURCE_EXHAUSTED")},
         3,
         1,
         {seconds(1), seconds(2)},
         {limited, will_retry(1), limited, will_retry(2), limited, given_up}},
        {"429 three times, asking 1s each time",
         {status_reply(429, "RESOURCE_EXHAUSTED"), status_reply(429, "RESOURCE_EXHAUSTED"),
          status_reply(429, "RESOURCE_EXHAUSTED")},
         3,
         1,
         {seconds(1), seconds(1)},
         {limited, will_retry(1), limited, will_retry(2), limited, given_up}},
        {"503 once",
         {status_reply(503, "UNAVAILABLE")},
         2,
         0,
         {seconds(1)},
         {refused(503, "UNAVAILABLE"), will_retry(1)}},
        // Any server error or timeout status is the service's, retried like 503 by its kind.
        {"500 once",
         {status_reply(500, "INTERNAL")},
         2,
         0,
         {seconds(1)},
         {refused(500, "INTERNAL"), will_retry(1)}},
        {"408 once",
         {status_reply(408, "DEADLINE_EXCEEDED")},
         2,
         0,
         {seconds(1)},
         {refused(408, "DEADLINE_EXCEEDED"), will_retry(1)}},
        {"504 once",
         {status_reply(504, "DEADLINE_EXCEEDED")},
         2,
         0,
         {seconds(1)},
         {refused(504, "DEADLINE_EXCEEDED"), will_retry(1)}},
        {"a fenced answer",
         {FakeReply::json(200, answer_reply("```json\n{}\n```"))},
         1,
         1,
         {},
         {given_up_at_once}},
    };
    const auto chunks = uploaded_chunks(2);
    // Set once for the whole test, since this answer can be served again and again. Each case uses
    // up the replies it queues, so none are left over for the next one.
    gemini.set_generation({kAnswer});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        breaker::gemini_circuit_breaker().reset();
        gemini.clear_requests();
        logs.clear();
        for (const FakeReply& reply : c.lite_replies)
            gemini.enqueue("POST", std::string(kLitePath), reply);
        FakeSleeper waits;

        auto out = perform_pre_analysis(config(), chunks, PreAnalysisContext{{}, &waits});
        ASSERT_TRUE(out.has_value()) << out.error().message;
        EXPECT_EQ(out->primary_language, "ja");
        EXPECT_EQ(requests_to(kLitePath), c.lite_requests);
        EXPECT_EQ(requests_to(kFlashPath), c.flash_requests);
        EXPECT_EQ(waits.waits(), c.waits);
        EXPECT_EQ(analyze_messages(logger::Level::Warn), c.warnings);
        // The closing parenthesis belongs to the comparison because one model name is the
        // beginning of the other: without it, a check for "gemini-2.5-flash" would be less strict
        // about where the name ends.
        const std::string used =
            c.flash_requests > 0 ? "gemini-2.5-flash)" : "gemini-2.5-flash-lite)";
        EXPECT_TRUE(
            analyze_messages(logger::Level::Info).back().ends_with("(using model: " + used));
    }
    // The waits are announced before they are taken.
    gemini.clear_requests();
    logs.clear();
    for (int i = 0; i < 3; ++i)
        gemini.enqueue("POST", std::string(kLitePath), bare_status_reply(429, "RESOURCE_EXHAUSTED"));
    ASSERT_TRUE(perform_pre_analysis(config(), chunks, context()).has_value());
    // The retry lines carry the number of the coming attempt (2/3, 3/3), while the warnings
    // checked above carry the number of the failed one. Comparing the full list also proves that
    // each wait is announced between the right two steps.
    EXPECT_EQ(analyze_messages(logger::Level::Info),
              (std::vector<std::string>{
                  "[Sub:Analyze] Analyzing 2 chunk(s) for glossary and speakers",
                  "[Sub:Analyze] Trying analysis model (1/4)",
                  "[Sub:Analyze] Retrying analysis model 2/3 after 1s",
                  "[Sub:Analyze] Retrying analysis model 3/3 after 2s",
                  "[Sub:Analyze] Trying analysis model (2/4)",
                  R"([Sub:Analyze] Content summary: genre=Some("旅行"), topic=Some("trains"), )"
                  R"(style=Some("叙述"), themes=0)",
                  "[Sub:Analyze] Extracted 1 terms, 1 speakers, language: ja (using model: "
                  "gemini-2.5-flash)"}));
}

// Both models get the same reply (three times where it is retried).
TEST_F(PreAnalysisRun, ReportsEachModelsLastErrorWhenTheWholeChainFails) {
    FakeReply unreadable = status_reply(500, "INTERNAL");
    // The status still arrives but the body is cut short, so the expected error keeps the 500 and
    // gives the provider status as UNKNOWN.
    unreadable.drop_after = 5;
    // The value of times is how many attempts each model makes: 3 where the error is retried, 1
    // where it is not. The same number of replies is queued for each model.
    struct Case {
        const char* name;
        FakeReply reply;
        std::size_t times;
        std::string error;
    };
    // Two cases show where the status comes from. An HTML page with status 502 is retried for its
    // HTTP status although its body says nothing usable. An error object inside a 200 is reported
    // as 503, taken from the body, and is retried three times like a real 503, whereas other
    // unusable 200 replies end the model after one attempt.
    const std::vector<Case> cases = {
        {"server error", status_reply(500, "INTERNAL"), 3,
         "Gemini API error (500 Internal Server Error): provider_status=INTERNAL "
         "http_status=500"},
        {"rate limited", status_reply(429, "RESOURCE_EXHAUSTED"), 3,
         "Gemini API error (429 Too Many Requests): provider_status=RESOURCE_EXHAUSTED "
         "http_status=429"},
        {"unsupported region", FakeGemini::location_unsupported(), 1,
         "Gemini API error (400 Bad Request): provider_status=INVALID_ARGUMENT "
         "http_status=400 reason=GEMINI_REGION_UNSUPPORTED"},
        {"a body that is not JSON", FakeReply::text(502, "<html>bad gateway</html>", "text/html"),
         3, "Gemini API error (502 Bad Gateway): provider_status=UNKNOWN http_status=502"},
        {"a body that cannot be read", unreadable, 3,
         "Gemini API error (500 Internal Server Error): provider_status=UNKNOWN http_status=500"},
        {"an error object in a 200 answer", FakeReply::json(200, FakeGemini::overloaded().body), 3,
         "Gemini API error (503 Service Unavailable): provider_status=UNAVAILABLE "
         "http_status=503"},
        {"a 200 that is not JSON", FakeReply::text(200, "OK"), 1,
         "Failed to parse Gemini response"},
        {"no candidates", FakeReply::json(200, R"({"candidates":[]})"), 1,
         "Failed to extract text from Gemini response"},
        {"no parts", FakeReply::json(200, R"({"candidates":[{"content":{"parts":[]}}]})"), 1,
         "Failed to extract text from Gemini response"},
        {"a text that is no string",
         FakeReply::json(200, R"({"candidates":[{"content":{"parts":[{"text":5}]}}]})"), 1,
         "Failed to extract text from Gemini response"},
        {"a fenced answer", FakeReply::json(200, answer_reply("```json\n{}\n```")), 1,
         "Failed to parse JSON response"},
    };
    const std::vector<ChunkUri>& chunks = kOneChunk;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        breaker::gemini_circuit_breaker().reset();
        gemini.clear_requests();
        // Pre-analysis is optional: however its service fails, it never opens the breaker,
        // so the second model is asked and the refinement after it is not refused.
        for (std::size_t i = 0; i < c.times; ++i) {
            gemini.enqueue("POST", std::string(kLitePath), c.reply);
            gemini.enqueue("POST", std::string(kFlashPath), c.reply);
        }
        FakeSleeper waits;
        auto out = perform_pre_analysis(config(), chunks, PreAnalysisContext{{}, &waits});
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().message, chain_failed(c.error, c.error));
        // The factor stands for the two models: a retried error gives 2 * 3 = 6 requests, one that
        // is not retried gives 2.
        EXPECT_EQ(gemini.request_count(), 2 * c.times);
        // A retried case has six failed requests behind it, twice the three recorded failures that
        // open the cooldown in AnOpenCooldownSendsNothing, so counting them would show here.
        EXPECT_FALSE(breaker::is_gemini_cooldown_active());
        EXPECT_EQ(breaker::gemini_circuit_breaker().snapshot().consecutive_failures, 0U);
    }
}

// Time stands still until advance is called, so a test can place itself at an exact second of the
// cooldown. The mutex lets now be called from one thread while another advances the clock.
class FakeMonotonicClock final : public breaker::MonotonicClock {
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
    std::chrono::steady_clock::time_point now_{};
};

// A refusal is never retried, not even when its seconds count reads like a status code.
TEST_F(PreAnalysisRun, AnOpenCooldownSendsNothing) {
    const std::vector<ChunkUri>& chunks = kOneChunk;
    FakeMonotonicClock clock;
    breaker::gemini_circuit_breaker().set_clock(clock);
    // The clock is never set back between the cases. That works because each case resets the
    // breaker and opens it anew, so the 600s cooldown starts at the clock's current time. With
    // left = 429 the clock moves on 600 - 429 = 171s, and the refusal must then say "about 429s".
    for (const int left : {600, 429, 503}) {
        SCOPED_TRACE(left);
        breaker::gemini_circuit_breaker().reset();
        // Three recorded failures open the breaker. They are recorded directly because failures of
        // pre-analysis itself are not counted and could not open it.
        for (int i = 0; i < 3; ++i)
            breaker::record_gemini_failure(Error("Failed to call Gemini API: request timed out", ErrorKind::unavailable));
        clock.advance(seconds(600 - left));
        FakeSleeper waits;

        auto out = perform_pre_analysis(config(), chunks, PreAnalysisContext{{}, &waits});
        ASSERT_FALSE(out.has_value());
        const std::string refusal =
            "Gemini service cooldown is active, skipping pre-analysis request for about " +
            std::to_string(left) + "s.";
        // The second model is still tried and refused in its turn, so the refusal appears once per
        // model, and no wait is taken between them.
        EXPECT_EQ(out.error().message, chain_failed(refusal, refusal));
        EXPECT_TRUE(waits.waits().empty());
    }
    EXPECT_EQ(gemini.request_count(), 0U);
}

// A key that could end its header early never leaves the process, and is not the service's
// fault.
TEST_F(PreAnalysisRun, AKeyWithControlCharactersIsRefusedBeforeSending) {
    PreAnalysisConfig bad = config();
    bad.api_key += "\r\nX-Other: 1";
    // Two failures leave the breaker closed, one short of the three that open it. They also make
    // the final check work both ways: counting the refusal as a failure would raise the 2, and
    // counting it as a success would clear it to 0.
    for (int i = 0; i < 2; ++i)
        breaker::record_gemini_failure(Error("Failed to call Gemini API: connection reset by peer", ErrorKind::unavailable));

    auto out = perform_pre_analysis(bad, kOneChunk, context());
    ASSERT_FALSE(out.has_value());
    const std::string refused = "Failed to call Gemini API: API key contains control characters";
    // A key refused locally goes through the chain as an ordinary error, so both models are
    // listed. A key refused by the service ends the chain at the first model instead, as
    // ARefusedKeyEndsTheChainAtOnce shows.
    EXPECT_EQ(out.error().message, chain_failed(refused, refused));
    EXPECT_EQ(gemini.request_count(), 0U);
    EXPECT_EQ(breaker::gemini_circuit_breaker().snapshot().consecutive_failures, 2U);
}

// An answer that trickles forever on every model: each try ends at the no-progress limit, and
// the analysis as a whole at its stage bound, whatever tries and models are left.
TEST_F(PreAnalysisRun, ARunThatNoModelAnswersEndsAtItsStageBound) {
    using namespace std::chrono_literals;
    // The body is 200 single spaces sent 50 ms apart, about 10 s in all, and never contains
    // anything to parse. It would far outlast both limits set below.
    FakeReply trickle = FakeReply::text(200, "");
    trickle.pieces = std::vector<std::string>(200, " ");
    trickle.gap = 50ms;
    // A route instead of a queue, because the number of requests depends on timing; every model
    // gets the same trickle however often it is asked.
    gemini.route("POST", "/v1beta/models/*",
                 [trickle](const tarnwick::testing::RecordedRequest&) { return trickle; });
    FakeSleeper waits;
    PreAnalysisContext ctx{{}, &waits};
    // With 200 ms for a try and 500 ms for the whole stage, the bound falls in the middle of the
    // work, at the latest during the third try, and so has to cut off a request that is still
    // running.
    ctx.no_progress_limit = 200ms;
    ctx.stage_bound = 500ms;
    const auto started = std::chrono::steady_clock::now();

    auto out = perform_pre_analysis(config(), kOneChunk, ctx);

    EXPECT_LT(std::chrono::steady_clock::now() - started, tarnwick::testing::scaled(2s));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message, "Pre-analysis gave up after 500 ms without an answer");
    // Not a cancel: the run goes on without the glossary.
    EXPECT_EQ(out.error().kind, ErrorKind::unavailable);
    // Twelve would be three tries for each of the four steps that the "(1/4)" log line counts. At
    // 200 ms each they would take 2.4 s, well past the bound.
    EXPECT_LT(gemini.request_count(), 3U * 4U);
}

// A key belongs to the service, not to a model: once refused, no other model is asked.
TEST_F(PreAnalysisRun, ARefusedKeyEndsTheChainAtOnce) {
    for (const auto& [name, reply] : {std::pair{"refused", FakeGemini::refused_key()},
                                      {"expired", FakeGemini::expired_key()}}) {
        SCOPED_TRACE(name);
        gemini.clear_requests();
        gemini.enqueue("POST", std::string(kLitePath), reply);
        // The second model has a usable answer ready, so a chain that wrongly went on would
        // succeed and fail the test at the ASSERT_FALSE below.
        gemini.enqueue("POST", std::string(kFlashPath), FakeReply::json(200, answer_reply("{}")));
        FakeSleeper waits;

        auto out = perform_pre_analysis(config(), kOneChunk, PreAnalysisContext{{}, &waits});

        ASSERT_FALSE(out.has_value());
        // The kind has to survive as invalid_key instead of being folded into a general chain
        // failure, so that a caller can tell a bad key from a service that is down.
        EXPECT_EQ(out.error().kind, ErrorKind::invalid_key) << out.error().message;
        EXPECT_EQ(out.error().service.provider, "gemini");
        EXPECT_EQ(gemini.request_count(), 1U);
    }
}

TEST_F(PreAnalysisRun, TheBreakerCountsAnyRepliedAnswerAsASuccess) {
    breaker::record_gemini_failure(Error("Failed to call Gemini API: connection reset by peer", ErrorKind::unavailable));
    breaker::record_gemini_failure(Error("Failed to call Gemini API: connection reset by peer", ErrorKind::unavailable));
    // The analysis cannot use this reply, but a reply did arrive, and that is what the breaker
    // goes by: it clears the two failures recorded above.
    gemini.enqueue("POST", std::string(kLitePath),
                   FakeReply::json(200, answer_reply("```json\n{}\n```")));
    FakeReply held;
    held.never_answer = true;
    gemini.enqueue("POST", std::string(kFlashPath), held);
    PreAnalysisContext quick = context();
    // Shortens the wait for the silent request; with the default idle limit the test would sit
    // there for 300 seconds.
    quick.timeouts.idle = std::chrono::milliseconds(300);

    auto out = perform_pre_analysis(config(), kOneChunk, quick);
    ASSERT_FALSE(out.has_value());
    // The fenced answer cleared the two earlier failures; the silent request, optional, is
    // not held against the service.
    const auto state = breaker::gemini_circuit_breaker().snapshot();
    // Zero needs both halves to hold: without the success of the fenced answer the count would
    // still be at least 2, and with the silent request counted it would be at least 1.
    EXPECT_EQ(state.consecutive_failures, 0U);
    EXPECT_FALSE(state.open_until.has_value());
}

TEST_F(PreAnalysisRun, ARequestSilentPastItsLimitFailsLikeOneWithoutAReply) {
    // A context created with no arguments carries the limits callers get unless they change them,
    // so this pins those defaults before the test shortens one for itself.
    const platform::HttpTimeouts limits = PreAnalysisContext{}.timeouts;
    EXPECT_EQ(limits.connect, seconds(30));
    EXPECT_EQ(limits.idle, seconds(300));
    EXPECT_EQ(limits.total.count(), 0);

    FakeReply held;
    held.never_answer = true;
    for (int i = 0; i < 3; ++i)
        gemini.enqueue("POST", std::string(kLitePath), held);
    PreAnalysisContext quick = context();
    quick.timeouts.idle = std::chrono::milliseconds(300);

    auto out = perform_pre_analysis(config(), kOneChunk, quick);
    ASSERT_FALSE(out.has_value());
    const std::string& text = out.error().message;
    EXPECT_TRUE(text.starts_with("All 2 models in pre-analysis chain failed:\n")) << text;
    // The leading newline ties the match to the start of a line in the list, right after the
    // heading or the entry before it.
    const std::string head = "\n  - Gemini 2.5 Flash-Lite: Failed to call Gemini API: ";
    const auto line = text.find(head);
    ASSERT_NE(line, std::string::npos) << text;
    // The search starts one past the match because the match itself begins with a newline;
    // starting at line would find that same one and leave an empty piece to look in. The piece
    // that results is the first model's entry alone, so a timeout reported for the second model
    // cannot satisfy the check.
    const auto end = text.find('\n', line + 1);
    EXPECT_NE(text.substr(line, end - line).find("timed out"), std::string::npos) << text;
    // A silent service is unavailable: retried, but never counted (pre-analysis is
    // optional), so the second model is still asked and the breaker stays closed for the
    // refinement that follows.
    EXPECT_EQ(requests_to(kLitePath), 3U);
    // Nothing was queued for the second model and no generation answer was set, so it gets the
    // fake's default reply, which ends it after a single attempt.
    EXPECT_EQ(requests_to(kFlashPath), 1U);
    EXPECT_EQ(breaker::gemini_circuit_breaker().snapshot().consecutive_failures, 0U);
}

// An answer that trickles in a few bytes at a time never trips the transport's idle limit; the
// no-progress limit ends each request, and the text says that is what happened.
TEST_F(PreAnalysisRun, AnAnswerTricklingPastTheNoProgressLimitEndsAtIt) {
    // Forty spaces 250 ms apart last about 10 s. Each gap is far below the idle limit, yet the
    // body as a whole runs well past the 500 ms allowed without progress.
    FakeReply trickle;
    trickle.status = 200;
    trickle.pieces = std::vector<std::string>(40, " ");
    trickle.gap = std::chrono::milliseconds(250);
    // Running out of progress is retried like a missing reply, so each model needs three of these;
    // with fewer, a later attempt would get a different reply and change the final text.
    for (int i = 0; i < 3; ++i) {
        gemini.enqueue("POST", std::string(kLitePath), trickle);
        gemini.enqueue("POST", std::string(kFlashPath), trickle);
    }
    PreAnalysisContext quick = context();
    quick.no_progress_limit = std::chrono::milliseconds(500);

    auto out = perform_pre_analysis(config(), kOneChunk, quick);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message,
              "All 2 models in pre-analysis chain failed:\n"
              "  - Gemini 2.5 Flash-Lite: Failed to call Gemini API: timed out: the answer made "
              "no progress for 500 ms\n"
              "  - Gemini 2.5 Flash: Failed to call Gemini API: timed out: the answer made no "
              "progress for 500 ms");
    EXPECT_EQ(requests_to(kLitePath), 3U);
    EXPECT_EQ(requests_to(kFlashPath), 3U);
}

// A wait Gemini asks for is told to the run's card, and so is its end.
TEST_F(PreAnalysisRun, AWaitGeminiAsksForIsToldAndItsEnd) {
    // The 3s asked for differs from the 1s that a first retry would wait by itself, so the 3000 in
    // the expected text proves that the service's figure was used.
    gemini.enqueue(
        "POST", std::string(kLitePath),
        FakeReply::json(429, FakeGemini::quota_error_body("quota", FakeGemini::kPerMinuteQuota, "3s")));
    gemini.set_generation({kAnswer});
    std::vector<std::string> told;
    PreAnalysisContext with_card = context();
    // The callbacks write to told by reference, so it is declared before the context that holds
    // them. The word "asked" is added only for a wait the service requested, not for one the chain
    // chose.
    with_card.on_wait = [&](const services::gemini::ChainWait& wait) {
        told.push_back(std::string(wait.model) + " " + std::to_string(wait.delay.count()) +
                       (wait.service_asked ? " asked" : ""));
    };
    with_card.on_wait_over = [&] { told.push_back("over"); };
    auto out = perform_pre_analysis(config(), uploaded_chunks(1, 0), with_card);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    // Exactly one announcement followed by exactly one end: a repeated wait, a missing end or the
    // reverse order would all fail.
    EXPECT_EQ(told, (std::vector<std::string>{"gemini-2.5-flash-lite 3000 asked", "over"}));
    EXPECT_EQ(requests_to(kLitePath), 2U);
}

// Sets the flag when asked to wait, as a cancellation arriving during the wait would.
class CancellingSleeper final : public utils::Sleeper {
  public:
    // Returns without sleeping, so a retry wait costs no real time. The flag is atomic because the
    // cancel check may read it from another thread.
    void sleep_for(std::chrono::milliseconds) override { cancelled = true; }
    std::atomic<bool> cancelled = false;
};

TEST_F(PreAnalysisRun, ACancelledRunEndsAtOnceWithoutAnotherAttemptOrModel) {
    FakeReply held;
    held.never_answer = true;
    // The two cases cover the two places where a run can be stuck when the cancel comes: inside a
    // request that gets no answer, and in the pause before a retry.
    struct Case {
        const char* name;
        FakeReply first_reply;
        bool while_waiting;  // else as soon as the first request reached the service
        std::uint32_t counted_failures;
    };
    const std::vector<Case> cases = {
        {"while the request is held", held, false, 0},
        {"while waiting to retry", status_reply(503, "UNAVAILABLE"), true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        breaker::gemini_circuit_breaker().reset();
        gemini.clear_requests();
        logs.clear();
        // One reply is enough, because a cancelled run must not send a second request; one sent
        // anyway would show in the request count below.
        gemini.enqueue("POST", std::string(kLitePath), c.first_reply);
        CancellingSleeper waits;
        PreAnalysisContext ctx{{}, &waits};
        if (c.while_waiting) {
            // Turns true only once the chain has begun its retry wait, so the 503 has been handled
            // by then and the cancel must stop the second attempt.
            ctx.is_cancelled = [&waits] { return waits.cancelled.load(); };
        } else {
            // Turns true as soon as the fake has recorded the request, while that request is still
            // held, so the cancel has to break off a call in progress.
            ctx.is_cancelled = [this] { return gemini.request_count() > 0; };
        }
        // Bounds the test should the cancellation not reach the request (the fake holds it
        // for longer).
        ctx.timeouts.idle = seconds(60);

        const auto started = std::chrono::steady_clock::now();
        auto out = perform_pre_analysis(config(), kOneChunk, ctx);
        // Ended by the cancel, not by that limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, ctx.timeouts.idle);
        ASSERT_FALSE(out.has_value());
        // The bare word, without the list of models: a cancel is passed on as it is and not
        // reported as a failure of the chain.
        EXPECT_EQ(out.error().message, "Cancelled");
        EXPECT_EQ(gemini.request_count(), 1U);
        // The aborted request is not held against the service.
        EXPECT_EQ(breaker::gemini_circuit_breaker().snapshot().consecutive_failures,
                  c.counted_failures);
        EXPECT_FALSE(logs.has_message("[Sub:Analyze] Trying analysis model (2/4)"));
        // Giving up because of a cancel must not log the warning that a model failed, since the
        // model was not at fault.
        EXPECT_FALSE(logs.any_line_contains("Analysis model failed after"));
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::pre_analysis
