// One chunk through the transcript chain against the fake Gemini: attempts, pauses, the shape
// test's verdicts, MAX_TOKENS, the service's own quota and gone-model answers, withheld content,
// the circuit breaker and the final error.

#include "commands/video_transcript/transcript_chunk_generation.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "commands/video_transcript/transcript_harness.h"
#include "models/model_presets.h"
#include "services/gemini/model_chain.h"
#include "utils/json_text.h"

namespace tarnwick::commands::video_transcript {
namespace TARNWICK_UNITY_ID {

using namespace std::chrono_literals;
using namespace testing;

// Holds line breaks on purpose: the request test below checks that they survive the JSON escaping.
const std::string kPrompt = "Organize this.\nSubtitle text:\nHello there. General Kenobi.";
const std::string k503 = api_error_text(503, "UNAVAILABLE");
const std::string k429 = api_error_text(429, "RESOURCE_EXHAUSTED");
const std::string k400 = api_error_text(400, "INVALID_ARGUMENT");

// Expected log lines start with the level letter. In the Trying lines the fraction counts models
// in the chain; in the Retrying lines it counts attempts on one model. Chunk index 0 of 1 is
// printed as 1/1.
const std::string kTrying1 = "I [Transcript] Chunk 1/1: Trying transcript model (1/3)";
const std::string kTrying2 = "I [Transcript] Chunk 1/1: Trying transcript model (2/3)";
const std::string kTrying3 = "I [Transcript] Chunk 1/1: Trying transcript model (3/3)";
// The pause grows from 1 s before the second attempt to 2 s before the third, unless the service
// names its own wait.
const std::string kRetry2 = "I [Transcript] Chunk 1/1: Retrying transcript model 2/3 after 1s";
const std::string kRetry3 = "I [Transcript] Chunk 1/1: Retrying transcript model 3/3 after 2s";
// The third attempt when the service asked for 1 s: the asked wait replaces the growing one.
const std::string kRetry3AsAsked =
    "I [Transcript] Chunk 1/1: Retrying transcript model 3/3 after 1s";
const std::string kSucceeded = "I [Transcript] Chunk 1/1: Transcript model succeeded";
// The number counts requests made to the model, the first included, and the text says "attempts"
// even for one.
const std::string kFailed1 = "W [Transcript] Chunk 1/1: Transcript model failed after 1 attempts";
const std::string kFailed3 = "W [Transcript] Chunk 1/1: Transcript model failed after 3 attempts";

// A free-tier 429 as the service sends it: which quota ran out, and how long to wait.
FakeReply quota_reply(std::string_view quota_id, std::string_view delay) {
    return FakeReply::json(
        429, FakeGemini::quota_error_body("You exceeded your current quota.", quota_id, delay));
}
// The quota id decides what follows, not the status, which is 429 in both. This one is waited out
// for the 3 s it names and the same model is asked again.
const FakeReply kPerMinute429 =
    quota_reply("GenerateRequestsPerMinutePerProjectPerModel-FreeTier", "3s");
// The delay of 9 s is not waited: a daily quota sends the chunk to the next model at once.
const FakeReply kPerDay429 = quota_reply("GenerateRequestsPerDayPerProjectPerModel-FreeTier", "9s");
const std::string k404 = api_error_text(404, "NOT_FOUND");

// Fills the queue of a model that has to fail the same way on several attempts.
std::vector<FakeReply> times(std::size_t n, const FakeReply& reply) {
    return std::vector<FakeReply>(n, reply);
}

// One row of the table: what each model will answer and what the chain must then do. Rows are
// filled by position, so the order of the fields must not change without the rows. Exactly one of
// result and error is set; the test reads error without a check when result is empty.
struct Script {
    std::string name;
    std::vector<FakeReply> lite;     // queued for the first model
    std::vector<FakeReply> flash35;  // the second
    std::vector<FakeReply> flash25;  // the third
    // In each row the counts equal the replies queued, so a row that passes leaves nothing in the
    // queues for the next one.
    std::size_t lite_requests;
    std::size_t flash35_requests;
    std::size_t flash25_requests;
    // The pauses as the sleeper saw them, in order. A long wait appears as its slices, so 3 s is
    // listed as 2 s and 1 s.
    std::vector<std::chrono::milliseconds> waits;
    std::optional<std::string> result;  // success: the text; else the error below
    std::optional<std::string> error;
    std::vector<std::string> log;  // every "[Transcript]" line, in order
};

// The rows sort failures by what comes next. A 503, a per-minute 429 and a cut stream ask the same
// model again, up to three attempts. A 400, a 404, a per-day quota, a badly shaped answer and
// MAX_TOKENS move to the next model without a pause. PROHIBITED_CONTENT ends the chunk, as no
// other model may be asked. The logged MAX_TOKENS length is that of the raw text: "Cut off
// mid\nsentence" counts 21 with both spaces and the line break.
std::vector<Script> scripts() {
    // A numbered cue with a time range, as in a subtitle file. The shape test has to turn it down
    // although the request itself succeeded.
    const std::string cues = "1\n00:00:01,000 --> 00:00:02,000\nHello\n";
    return {
        {"the first model answers at once",
         {answer("Hello there.\nGeneral Kenobi.\n")},
         {},
         {},
         1,
         0,
         0,
         {},
         "Hello there. General Kenobi.",
         std::nullopt,
         {kTrying1, kSucceeded}},
        {"503 twice, then an answer from the same model",
         {api_error(503, "UNAVAILABLE"), api_error(503, "UNAVAILABLE"), answer("Third time.")},
         {},
         {},
         3,
         0,
         0,
         {1s, 2s},
         "Third time.",
         std::nullopt,
         {kTrying1, kRetry2, kRetry3, kSucceeded}},
        {"a permanent error moves on without a pause",
         {api_error(400, "INVALID_ARGUMENT")},
         {answer("From the second model.")},
         {},
         1,
         1,
         0,
         {},
         "From the second model.",
         std::nullopt,
         {kTrying1, kFailed1, kTrying2, kSucceeded}},
        // The fake's 429 asks for a wait of 1s each time: that wait, not the growing one.
        {"three retryable failures give the model up with no pause after the third",
         times(3, api_error(429, "RESOURCE_EXHAUSTED")),
         {answer("Second model.")},
         {},
         3,
         1,
         0,
         {1s, 1s},
         "Second model.",
         std::nullopt,
         {kTrying1, kRetry2, kRetry3AsAsked, kFailed3, kTrying2, kSucceeded}},
        {"a cue-shaped answer moves to the next model at once",
         {answer(cues)},
         {answer("Prose at last.")},
         {},
         1,
         1,
         0,
         {},
         "Prose at last.",
         std::nullopt,
         {kTrying1,
          "W [Transcript] Model Gemini 3.1 Flash-Lite: format validation failed: output contains "
          "subtitle timestamps",
          kFailed1, kTrying2, kSucceeded}},
        {"a stream cut while read is logged and retried",
         {cut_stream(), answer("Whole answer.")},
         {},
         {},
         2,
         0,
         0,
         {1s},
         "Whole answer.",
         std::nullopt,
         {kTrying1, "__cut__", kRetry2, kSucceeded}},
        {"an answer cut off at MAX_TOKENS is never kept: the next model is asked at once",
         {answer("Cut off  mid\nsentence", "MAX_TOKENS")},
         {answer("Whole at last.")},
         {},
         1,
         1,
         0,
         {},
         "Whole at last.",
         std::nullopt,
         {kTrying1, "W [Transcript] Model Gemini 3.1 Flash-Lite hit MAX_TOKENS (length: 21)",
          kFailed1, kTrying2, kSucceeded}},
        {"every model cut off at MAX_TOKENS",
         {answer("One", "MAX_TOKENS")},
         {answer("Two", "MAX_TOKENS")},
         {answer("Three", "MAX_TOKENS")},
         1,
         1,
         1,
         {},
         std::nullopt,
         "Chunk 1/1 failed after trying all 3 models:\n  - Gemini 3.1 Flash-Lite: " +
             std::string(kCutOffAtMaxTokens) + "\n  - Gemini 3.5 Flash: " +
             std::string(kCutOffAtMaxTokens) + "\n  - Gemini 2.5 Flash: " +
             std::string(kCutOffAtMaxTokens),
         {kTrying1, "W [Transcript] Model Gemini 3.1 Flash-Lite hit MAX_TOKENS (length: 3)",
          kFailed1, kTrying2, "W [Transcript] Model Gemini 3.5 Flash hit MAX_TOKENS (length: 3)",
          kFailed1, kTrying3, "W [Transcript] Model Gemini 2.5 Flash hit MAX_TOKENS (length: 5)",
          kFailed1}},
        {"a per-minute quota waits what the service asked, then asks the same model",
         {kPerMinute429, answer("After the wait.")},
         {},
         {},
         2,
         0,
         0,
         {2s, 1s},  // waited in slices, so that a cancel would be seen within 2 s
         "After the wait.",
         std::nullopt,
         {kTrying1, "I [Transcript] Chunk 1/1: Retrying transcript model 2/3 after 3s",
          kSucceeded}},
        {"a per-day quota is not asked again: the next model at once",
         {kPerDay429},
         {answer("Next model.")},
         {},
         1,
         1,
         0,
         {},
         "Next model.",
         std::nullopt,
         {kTrying1, kFailed1, kTrying2, kSucceeded}},
        {"a model that is gone is left at once",
         {api_error(404, "NOT_FOUND")},
         {answer("Still here.")},
         {},
         1,
         1,
         0,
         {},
         "Still here.",
         std::nullopt,
         {kTrying1, kFailed1, kTrying2, kSucceeded}},
        {"every model gone: the text names them",
         {api_error(404, "NOT_FOUND")},
         {api_error(404, "NOT_FOUND")},
         {api_error(404, "NOT_FOUND")},
         1,
         1,
         1,
         {},
         std::nullopt,
         "Gemini models gemini-3.1-flash-lite, gemini-3.5-flash and gemini-2.5-flash are not "
         "available",
         {kTrying1, kFailed1, kTrying2, kFailed1, kTrying3, kFailed1}},
        {"withheld content is asked of no other model",
         {answer("Some text", "PROHIBITED_CONTENT")},
         {},
         {},
         1,
         0,
         0,
         {},
         std::nullopt,
         "Chunk 1/1 failed: Gemini blocked the request: blocked by the model's safety filter "
         "(PROHIBITED_CONTENT)",
         {kTrying1,
          "W [Transcript] Model Gemini 3.1 Flash-Lite: Gemini blocked the request: blocked by "
          "the model's safety filter (PROHIBITED_CONTENT)"}},
        {"every model fails",
         {api_error(400, "INVALID_ARGUMENT")},
         {answer("")},
         {api_error(429, "RESOURCE_EXHAUSTED"), api_error(400, "INVALID_ARGUMENT")},
         1,
         1,
         2,
         {1s},
         std::nullopt,
         "Chunk 1/1 failed after trying all 3 models:\n  - Gemini 3.1 Flash-Lite: " + k400 +
             "\n  - Gemini 3.5 Flash: format validation failed: empty output\n  - Gemini 2.5 "
             "Flash: " +
             k400,
         {kTrying1, kFailed1, kTrying2,
          "W [Transcript] Model Gemini 3.5 Flash: format validation failed: empty output", kFailed1,
          kTrying3, kRetry2,
          "W [Transcript] Chunk 1/1: Transcript model failed after 2 "
          "attempts"}},
    };
}

// Adds nothing to the harness; it gives these tests their own suite name.
class TranscriptChunkGeneration : public TranscriptHarness {};

// Plays each row through the real chain and compares result, requests, pauses and log. The rows
// share one harness, so whatever a row leaves behind has to be cleared before the next. A failed
// ASSERT ends the whole walk, while a failed EXPECT lets the later rows run.
TEST_F(TranscriptChunkGeneration, WalksTheChainAsScripted) {
    for (const Script& s : scripts()) {
        // Puts the row name on each failure below, which would otherwise point only at a line
        // shared by all rows.
        SCOPED_TRACE(s.name);
        gemini.clear_requests();
        logs.clear();
        // The breaker is shared by the whole process. Failures of earlier rows would add up and
        // could open it, and later rows would then be refused without a request.
        gemini_circuit_breaker::gemini_circuit_breaker().reset();
        // A model that answered 404 is remembered as gone. Without this reset the rows after the
        // first 404 row would skip that model and miss its expected requests.
        services::gemini::model_availability().reset();
        // A sleeper for this row alone, so its list of waits starts empty and no real time passes.
        tarnwick::testing::FakeSleeper pauses;
        // Each model has its own path and so its own queue; the order matters only within one
        // model.
        for (const auto& r : s.lite)
            gemini.enqueue("POST", std::string(kLiteStream), r);
        for (const auto& r : s.flash35)
            gemini.enqueue("POST", std::string(kFlash35Stream), r);
        for (const auto& r : s.flash25)
            gemini.enqueue("POST", std::string(kFlash25Stream), r);

        const auto got =
            generate_transcript_chunk_with_fallback(kPrompt, std::string(kGeminiKey), 0, 1, pauses);
        if (s.result) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            // The text is compared after the chain has tidied it: "Hello there.\nGeneral
            // Kenobi.\n" comes back as one line with a single space and no line break at the end.
            EXPECT_EQ(*got, *s.result);
        } else {
            ASSERT_FALSE(got.has_value());
            // The message lists the last error of each model. In the last row the third model
            // fails with 429 and then 400, and only the 400 is named. When all three are gone, a
            // shorter text names the models instead.
            EXPECT_EQ(got.error().message, *s.error);
        }
        EXPECT_EQ(requests_to(kLiteStream), s.lite_requests);
        EXPECT_EQ(requests_to(kFlash35Stream), s.flash35_requests);
        EXPECT_EQ(requests_to(kFlash25Stream), s.flash25_requests);
        // No pause follows the last attempt on a model, so three failures give two waits: 1 s and
        // 2 s for 503, but 1 s and 1 s where the 429 asks for 1 s.
        EXPECT_EQ(pauses.waits(), s.waits);

        std::vector<std::string> log = transcript_log();
        // Stops at the shorter list, so a missing or extra line is reported by the full comparison
        // below and never read out of range.
        for (std::size_t i = 0; i < s.log.size() && i < log.size(); ++i) {
            // The end of this line is the stream's own error text, which the row does not fix.
            // Only the start is checked; the line then becomes the marker, so that the whole lists
            // can still be compared.
            if (s.log[i] == "__cut__") {
                EXPECT_TRUE(log[i].starts_with(
                    "W [Transcript] Model Gemini 3.1 Flash-Lite: Stream interrupted: "))
                    << log[i];
                log[i] = "__cut__";
            }
        }
        EXPECT_EQ(log, s.log);
    }
}

TEST_F(TranscriptChunkGeneration, SendsThePromptAsTheOnlyUserTurn) {
    // Sets the answer the fake gives when nothing is queued for a model.
    gemini.set_generation({"Fine."});
    ASSERT_TRUE(
        generate_transcript_chunk_with_fallback(kPrompt, std::string(kGeminiKey), 0, 1, sleeper)
            .has_value());
    const auto sent = gemini.requests_to("POST", kLiteStream);
    ASSERT_EQ(sent.size(), 1u);
    // The request was looked up by its path, but the recorded target keeps the query; alt=sse asks
    // for the answer as server-sent events.
    EXPECT_EQ(sent[0].target, std::string(kLiteStream) + "?alt=sse");
    const utils::Json body = utils::Json::parse(sent[0].body);
    // dump() supplies the quotes and escapes the line breaks of the prompt, which is why the
    // literal stops right before the value. Both sides are parsed, so spacing does not matter.
    EXPECT_EQ(body["contents"], utils::Json::parse(R"([{"role":"user","parts":[{"text":)" +
                                                   utils::Json(kPrompt).dump() + "}]}]"));
    EXPECT_FALSE(body.contains("systemInstruction"));
    // Compared with the preset itself, so a change to the model's settings needs no change here.
    EXPECT_EQ(body["generationConfig"],
              models::transcript::GEMINI_3_1_FLASH_LITE.llm_config.to_gemini_json());
}

// Gemini 3 models loop at low temperatures: their requests leave it at the service's default;
// the older model keeps its own.
TEST_F(TranscriptChunkGeneration, OnlyTheOlderModelIsSentATemperature) {
    // A 400 is not retried, so one for each of the first two models walks the chain to the third,
    // which has nothing queued and gives the fake's ordinary answer. That way one call yields a
    // request from each model.
    gemini.enqueue("POST", std::string(kLiteStream), api_error(400, "INVALID_ARGUMENT"));
    gemini.enqueue("POST", std::string(kFlash35Stream), api_error(400, "INVALID_ARGUMENT"));
    ASSERT_TRUE(
        generate_transcript_chunk_with_fallback(kPrompt, std::string(kGeminiKey), 0, 1, sleeper)
            .has_value());
    for (const std::string_view path : {kLiteStream, kFlash35Stream, kFlash25Stream}) {
        const auto sent = gemini.requests_to("POST", path);
        ASSERT_EQ(sent.size(), 1u) << path;
        const utils::Json config = utils::Json::parse(sent[0].body)["generationConfig"];
        // Checks both directions: the third model must send a temperature and the other two must
        // not.
        EXPECT_EQ(config.contains("temperature"), path == kFlash25Stream) << config.dump();
    }
}

// A model the service no longer serves is asked once per process, not once per chunk.
TEST_F(TranscriptChunkGeneration, AGoneModelIsNotAskedForTheNextChunk) {
    // Only one 404 is queued. If the first model were asked again for the second chunk, it would
    // get an ordinary answer and its count would rise to 2.
    gemini.enqueue("POST", std::string(kLiteStream), api_error(404, "NOT_FOUND"));
    for (std::uint64_t i = 0; i < 2; ++i)
        ASSERT_TRUE(generate_transcript_chunk_with_fallback(kPrompt, std::string(kGeminiKey), i, 2,
                                                            sleeper)
                        .has_value());
    EXPECT_EQ(requests_to(kLiteStream), 1u);
    // The second model serves both chunks: the first after the 404, the second directly.
    EXPECT_EQ(requests_to(kFlash35Stream), 2u);
    EXPECT_EQ(requests_to(kFlash25Stream), 0u);
}

// While the breaker's cooldown runs every model is refused at once without a request or a
// pause, and the final error carries the refusal for each.
// The breaker on a clock that stands still, so every refusal names the same seconds; its own
// clock again afterwards.
class StillBreakerClock final : public gemini_circuit_breaker::MonotonicClock {
  public:
    // at_ is set before this body runs, so the breaker can read the time as soon as it has the
    // clock.
    StillBreakerClock() { gemini_circuit_breaker::gemini_circuit_breaker().set_clock(*this); }
    ~StillBreakerClock() override {
        // The breaker outlives this object, so it must be given its steady clock back before the
        // object is gone.
        gemini_circuit_breaker::gemini_circuit_breaker().set_clock(
            gemini_circuit_breaker::steady_monotonic_clock());
    }
    // The destructor of a copy would put the steady clock back while the first object was still in
    // use.
    StillBreakerClock(const StillBreakerClock&) = delete;
    StillBreakerClock& operator=(const StillBreakerClock&) = delete;
    std::chrono::steady_clock::time_point now() const override { return at_; }

  private:
    std::chrono::steady_clock::time_point at_ = std::chrono::steady_clock::now();
};

TEST_F(TranscriptChunkGeneration, AnOpenBreakerRefusesEveryModelWithoutARequest) {
    // Declared before the failures are recorded, so the cooldown starts on the still clock and its
    // remaining seconds do not change during the test.
    const StillBreakerClock clock;
    auto& breaker = gemini_circuit_breaker::gemini_circuit_breaker();
    // The failures are reported to the breaker directly, not caused through the fake service, so
    // the request count below can be exactly zero.
    for (std::uint32_t i = 0; i < gemini_circuit_breaker::kFailureThreshold; ++i)
        breaker.record_failure(Error("Connection failed: reset", ErrorKind::unavailable));
    ASSERT_TRUE(gemini_circuit_breaker::is_gemini_cooldown_active());
    // Reads the refusal once and expects it word for word three times. With a running clock the
    // seconds in it could differ by the time the chain is asked. The ASSERT above ensures there is
    // a refusal to take.
    const std::string refusal =
        gemini_circuit_breaker::get_gemini_cooldown_error("Gemini request").value();
    const auto got =
        generate_transcript_chunk_with_fallback(kPrompt, std::string(kGeminiKey), 0, 1, sleeper);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "Chunk 1/1 failed after trying all 3 models:\n  - Gemini 3.1 "
                                   "Flash-Lite: " + refusal + "\n  - Gemini 3.5 Flash: " + refusal +
                                       "\n  - Gemini 2.5 Flash: " + refusal);
    EXPECT_EQ(gemini.request_count(), 0u);
    // A refusal is not treated as a failure worth retrying: each model is left after it without a
    // wait.
    EXPECT_TRUE(sleeper.waits().empty());
}

// Three counted failures open the breaker: the later models fail at once with its refusal and
// nothing more reaches the service.
// A busy model is not held against the service while the chain has another one: the next
// model is asked and answers, and the breaker stays closed.
TEST_F(TranscriptChunkGeneration, ABusyModelLeavesTheNextModelToAnswer) {
    // Three 503 answers use up the attempts allowed on one model, so the fourth request has to go
    // to the second model.
    for (int i = 0; i < 3; ++i)
        gemini.enqueue("POST", std::string(kLiteStream), api_error(503, "UNAVAILABLE"));
    // Index 2 of 7 is a chunk in the middle, whereas the table above always runs a single chunk.
    const auto got =
        generate_transcript_chunk_with_fallback(kPrompt, std::string(kGeminiKey), 2, 7, sleeper);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(requests_to(kLiteStream), 3u);
    EXPECT_EQ(requests_to(kFlash35Stream), 1u);
    EXPECT_EQ(requests_to(kFlash25Stream), 0u);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(sleeper.waits(), (std::vector<std::chrono::milliseconds>{1s, 2s}));
    // Checked after the chunk has succeeded: the three 503 answers must not have started a
    // cooldown that would refuse the chunks that follow.
    EXPECT_FALSE(gemini_circuit_breaker::is_gemini_cooldown_active());
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::video_transcript
