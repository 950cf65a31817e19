/*
 * Runs one chunk of a subtitle refinement through process_chunk_implicit_cache against a fake
 * Gemini server and checks both the result and its traces. A test queues scripted replies, makes
 * the call through the fixture, then reads the requests the fake received, the waits a fake
 * sleeper recorded, the log lines and the circuit breaker's failure count. Replies must be queued
 * before the call that is to consume them. The breaker and the model availability outlive a single
 * call, so the table-driven test resets both before each row.
 */
#include "commands/subtitle_refine/implicit_cache_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/subtitle_refine/answer_parsing.h"
#include "commands/subtitle_refine/refine_harness.h"
#include "commands/subtitle_refine/refine_prompt_templates.h"
#include "commands/subtitle_refine/refine_prompts.h"
#include "commands/subtitle_refine/refusal_retry.h"
#include "services/gemini/model_chain.h"
#include "support/time_scale.h"

namespace tarnwick::commands::subtitle_refine {
namespace TARNWICK_UNITY_ID {

using namespace std::chrono_literals;
using tarnwick::testing::FakeGemini;
using tarnwick::testing::FakeReply;
using testing::kGeminiKey;
using utils::Json;

// The name is spelled out again in kGenerate, in sanitized_log and in the gone-model row, so a
// change here has to be made there too.
constexpr std::string_view kModel = "gemini-2.5-flash-lite";
constexpr std::string_view kGenerate = "/v1beta/models/gemini-2.5-flash-lite:generateContent";
// Put into the message of the scripted API errors. The tests then search the returned error and
// the log for it, which catches provider text being passed on verbatim.
constexpr std::string_view kSecret = "violet-otter-4411";
// Text of the failures that tests record in the breaker directly, without a request, to give it a
// history before the call.
constexpr std::string_view kEarlierFailure = "Connection failed: connection reset by peer";
// The expected log lines and errors say "Chunk 2" literally, so this number cannot change alone.
constexpr std::uint64_t kChunk = 2;
constexpr std::uint64_t kStart = 10;
// Inclusive: words 10 to 19 are ten words, the last half of the fixture's twenty. kRefined and
// kGood are written for exactly this range.
constexpr std::uint64_t kEnd = 19;

// This body also asks for a wait of 1 s, as the rate-limit row that uses it shows: its retries
// sleep 1 s each instead of the growing 2 s and 4 s.
FakeReply api_error(int status, std::string_view google_status) {
    return FakeReply::json(
        status, FakeGemini::error_body(status, google_status, "Details: " + std::string(kSecret)));
}

// The same without details: a 429 that asks for no wait of its own.
FakeReply bare_api_error(int status, std::string_view google_status) {
    // With no wait asked for, the caller falls back on its own growing waits, which is the
    // difference the two rate-limit rows compare.
    return FakeReply::json(status, FakeGemini::bare_error_body(status, google_status,
                                                               "Details: " + std::string(kSecret)));
}

// A generateContent answer whose first candidate has these parts (the one at `thought` a
// thought of the model's).
FakeReply answer_with_parts(const std::vector<std::string>& texts,
                            std::optional<std::size_t> thought = std::nullopt) {
    // An array even for a single text, since the text of an answer may be spread over several
    // parts that have to be joined in order.
    Json parts = Json::array();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        parts.push_back({{"text", texts[i]}});
        // An empty optional compares unequal to every index, so without `thought` no part gets the
        // mark.
        if (thought == i)
            parts.back()["thought"] = true;
    }
    // The finish reason is STOP, so a failure that follows from such an answer comes from its text
    // and not from a block.
    return FakeReply::json(
        200, utils::dump_json(Json{
                 {"candidates", Json::array({{{"content", {{"parts", parts}, {"role", "model"}}},
                                              {"finishReason", "STOP"}}})}}));
}

// The cues the fake's refining answer gives for words 10..19, four words a cue.
const std::vector<SubtitleSegment> kRefined = {
    {5.0, 6.9, "w10 w11 w12 w13"}, {7.0, 8.9, "w14 w15 w16 w17"}, {9.0, 9.9, "w18 w19"}};

// The same three cues as kRefined, in the form the model sends them: word indices count from the
// start of the whole transcript and both ends are inclusive. The times are not sent but come from
// the words. Word 10 starts at 5.0 and word 13 ends at 6.9, which gives the first cue.
const std::string kGood = R"([{"word_start":10,"word_end":13,"text":"w10 w11 w12 w13"},)"
                          R"({"word_start":14,"word_end":17,"text":"w14 w15 w16 w17"},)"
                          R"({"word_start":18,"word_end":19,"text":"w18 w19"}])";

// Expected once for each HTTP error status, ahead of the chunk's own warning. It has the two
// status values but none of the error's message, so kSecret must not show up in it.
std::string sanitized_log(int status, std::string_view google_status) {
    return "WARN [Sub:Refine] Gemini API request failed provider=gemini "
           "model=gemini-2.5-flash-lite http_status=" +
           std::to_string(status) + " google_status=" + std::string(google_status) +
           " status=implicit_cache_generate";
}

// The reason is the block or finish reason exactly as the answer gave it, for example SAFETY.
std::string blocked(std::string_view reason) {
    return "Gemini blocked the request: blocked by the model's safety filter (" +
           std::string(reason) + ")";
}

// `k` counts retries, not attempts: retry 1 is announced after attempt 1 has failed. The seconds
// are the whole wait, which may be slept in slices. The 4 s before retry 2 is recorded by the
// sleeper as two sleeps of 2 s.
std::string retry_log(int k, int secs) {
    return "DEBUG [Sub:Refine] Retry " + std::to_string(k) +
           " for chunk 2 (implicit cache), waiting " + std::to_string(secs) + "s...";
}

// The wording differs from retry_log so that a test can tell whether the wait came from the
// service or from the growing schedule, even where the seconds might agree.
std::string asked_retry_log(int k, int secs) {
    return "DEBUG [Sub:Refine] Retry " + std::to_string(k) +
           " for chunk 2 (implicit cache), waiting " + std::to_string(secs) +
           "s as the service asked...";
}

// Holds the inputs of a call as members, so a test can change one of them, such as the generation
// config, and leave the rest valid.
class ImplicitCacheRequest : public testing::RefineHarness {
  protected:
    void SetUp() override {
        RefineHarness::SetUp();
        // A request that finds no queued reply gets this answer. That is why rows with an empty
        // reply list succeed, and why a retry after a queued failure can.
        gemini.set_refining_answer({});
    }

    // Reads the members at the time of the call, so a change made to generation_config beforehand
    // takes effect.
    Result<ChunkResult> call(std::uint64_t attempt_limit, const RefineContext& ctx) {
        return process_chunk_implicit_cache(kGeminiKey, kModel, system_instruction, words_block,
                                            words, kChunk, kStart, kEnd, attempt_limit,
                                            generation_config, ctx);
    }
    // Three attempts leave room for two retries. The harness's own context supplies the sleeper
    // that waits() reports on.
    Result<ChunkResult> call(std::uint64_t attempt_limit = 3) {
        return call(attempt_limit, context());
    }

    // "LEVEL message" of every line of the request itself (answer parsing has its own).
    std::vector<std::string> chunk_log() const {
        // The level is put in front of the message so that one list comparison checks level, text
        // and order together.
        std::vector<std::string> out;
        for (const auto& r : logs.records()) {
            const std::string_view m = r.message;
            // Both the target and the prefix must match. A new kind of chunk message with another
            // opening would be dropped here without notice, so the list of prefixes has to grow
            // with the messages.
            if (r.target != kLogTarget ||
                !(m.starts_with("Chunk 2 ") || m.starts_with("Rate limited on chunk ") ||
                  m.starts_with("[Sub:Refine]"))) {
                continue;
            }
            // An unlisted level becomes OTHER, which matches no expected line and so fails the
            // comparison instead of hiding.
            const char* level = r.level == logger::Level::Warn    ? "WARN"
                                : r.level == logger::Level::Info  ? "INFO"
                                : r.level == logger::Level::Debug ? "DEBUG"
                                                                  : "OTHER";
            out.push_back(std::string(level) + " " + r.message);
        }
        return out;
    }

    // Members are initialized in the order they are declared, and words_block is built from
    // `words`, so `words` has to stay above it.
    std::vector<SubtitleWord> words = testing::plain_words(20);
    std::string system_instruction = refine_system_instruction("zh");
    std::string words_block = build_words_block(words);
    // The temperature matters to the refusal test, which expects it to move from 0.3 to 0.8 on the
    // second request.
    Json generation_config = {{"maxOutputTokens", 65536}, {"temperature", 0.3}};
};

// Every queued reply is used up by its run; a retry after them gets the refining answer.
struct ScriptedChunk {
    std::string name;
    std::vector<FakeReply> replies;  // queued before the refining answer
    // Absent and 0 differ: with no count in the answer no line is logged, while a count of 0 still
    // produces the cache line.
    std::optional<long long> cached_tokens;
    std::uint64_t attempt_limit;
    // Requests that reach the fake, which may be fewer than attempt_limit when an error is final
    // or the breaker opens.
    std::size_t requests;
    // Single sleeps as the sleeper saw them, not one entry per retry: waits of 2 s and then 4 s
    // read as 2 s, 2 s, 2 s.
    std::vector<std::chrono::milliseconds> waits;
    // Empty means the call must succeed with kRefined.
    std::optional<std::string> error;  // the whole error text, or the refined cues
    std::vector<std::string> log;      // every line of this module, in order
    // The count starts at 1. A 503 adds one, a usable or blocked answer sets it back to 0, and a
    // 429, a 400, a 404 or an answer that cannot be used leaves it at 1.
    std::uint32_t breaker_failures;    // after one earlier counted failure
};

// Takes the expected text from the parser itself, so these tests do not pin its wording. If the
// parser ever accepts the answer, the placeholder text matches no real error and the row fails.
std::string parse_failure(std::string_view answer, const std::vector<SubtitleWord>& words) {
    auto parsed = parse_chunk_response(answer, words, kEnd);
    return parsed ? std::string("(it parsed)") : parsed.error().message;
}

std::vector<ScriptedChunk> scripted_chunks(const std::vector<SubtitleWord>& words) {
    // Expected errors are made of the status line and the provider's status name alone. The
    // message in the body, which holds kSecret, is left out.
    const std::string e503 =
        "Gemini API error (503 Service Unavailable): provider_status=UNAVAILABLE http_status=503";
    const std::string e429 =
        "Gemini API error (429 Too Many Requests): provider_status=RESOURCE_EXHAUSTED "
        "http_status=429";
    const std::string e400 =
        "Gemini API error (400 Bad Request): provider_status=INVALID_ARGUMENT http_status=400";
    // Left open after "attempt " so that a row can add the attempt number and the rest of the
    // line.
    const std::string rate_limited = "WARN Rate limited on chunk 2 (attempt ";
    // The model's own words name a status: the error policy would retry the parse error.
    const std::string busy = "Sorry, error 503: the service is busy.";
    const std::string busy_error = parse_failure(busy, words);
    const std::string not_json =
        "Failed to parse response JSON: parse error at line 1, column 1: "
        "syntax error while parsing value - invalid literal";
    // The status still arrives although the body stops early. The 503 therefore counts as a
    // failure for the breaker, while the status name can no longer be read and becomes UNKNOWN.
    FakeReply cut_error = api_error(503, "UNAVAILABLE");
    cut_error.drop_after = 10;

    // Values follow the field order of ScriptedChunk: name, replies, cached tokens, attempt limit,
    // requests, waits, error, log, breaker failures. In the first row 512, 3, 1 mean 512 cached
    // tokens, up to three attempts and one request made. The two numbers after the token count
    // have nearly the same type, so swapping them would still compile.
    return {
        {"cache hit on the first attempt",
         {},
         512,
         3,
         1,
         {},
         std::nullopt,
         {"INFO Chunk 2 implicit cache hit: 512 tokens cached"},
         0},
        {"no cached count, no line", {}, std::nullopt, 3, 1, {}, std::nullopt, {}, 0},
        {"a count of 0 is written",
         {},
         0,
         3,
         1,
         {},
         std::nullopt,
         {"INFO Chunk 2 implicit cache hit: 0 tokens cached"},
         0},
        // The breaker opens after the second 503 (with the earlier failure): the service is
        // judged down, so no third attempt goes out and the chunk keeps its first pass.
        {"two 503 answers open the breaker",
         {api_error(503, "UNAVAILABLE"), api_error(503, "UNAVAILABLE")},
         std::nullopt,
         3,
         2,
         {2s},
         "Chunk 2 failed after 2 attempts: " + e503,
         {sanitized_log(503, "UNAVAILABLE"), "WARN Chunk 2 API error (attempt 1): " + e503,
          retry_log(1, 2), sanitized_log(503, "UNAVAILABLE"),
          "WARN Chunk 2 API error (attempt 2): " + e503},
         3},
        {"rate limited throughout, asking no wait: the growing waits",
         std::vector<FakeReply>(3, bare_api_error(429, "RESOURCE_EXHAUSTED")),
         std::nullopt,
         3,
         3,
         {2s, 2s, 2s},
         "Chunk 2 failed after 3 attempts: " + e429,
         {sanitized_log(429, "RESOURCE_EXHAUSTED"), rate_limited + "1), will retry...",
          retry_log(1, 2), sanitized_log(429, "RESOURCE_EXHAUSTED"),
          rate_limited + "2), will retry...", retry_log(2, 4),
          sanitized_log(429, "RESOURCE_EXHAUSTED"), rate_limited + "3), will retry..."},
         1},
        {"rate limited throughout, asking 1s each time: the asked waits",
         std::vector<FakeReply>(3, api_error(429, "RESOURCE_EXHAUSTED")),
         std::nullopt,
         3,
         3,
         {1s, 1s},
         "Chunk 2 failed after 3 attempts: " + e429,
         {sanitized_log(429, "RESOURCE_EXHAUSTED"), rate_limited + "1), will retry...",
          asked_retry_log(1, 1), sanitized_log(429, "RESOURCE_EXHAUSTED"),
          rate_limited + "2), will retry...", asked_retry_log(2, 1),
          sanitized_log(429, "RESOURCE_EXHAUSTED"), rate_limited + "3), will retry..."},
         1},
        {"a 400 is not retried",
         {api_error(400, "INVALID_ARGUMENT")},
         std::nullopt,
         3,
         1,
         {},
         "Chunk 2 failed after 1 attempt: " + e400,
         {sanitized_log(400, "INVALID_ARGUMENT"), "WARN Chunk 2 API error (attempt 1): " + e400},
         1},
        {"an error body that breaks off reads as \"Unknown error\"",
         {cut_error},
         std::nullopt,
         1,
         1,
         {},
         "Chunk 2 failed after 1 attempt: Gemini API error (503 Service Unavailable): "
         "provider_status=UNKNOWN http_status=503",
         {sanitized_log(503, "UNKNOWN"),
          "WARN Chunk 2 API error (attempt 1): Gemini API error (503 Service Unavailable): "
          "provider_status=UNKNOWN http_status=503"},
         2},
        // Withheld content is withheld again, whatever the reason: never asked again.
        {"a blocked answer without parts",
         {FakeReply::json(
             200, R"({"candidates":[{"content":{"role":"model"},"finishReason":"SAFETY"}]})")},
         std::nullopt,
         3,
         1,
         {},
         "Chunk 2 failed after 1 attempt: " + blocked("SAFETY"),
         {"WARN Chunk 2 API error (attempt 1): " + blocked("SAFETY")},
         0},
        {"a prompt refused for its content",
         {FakeReply::json(200, R"({"promptFeedback":{"blockReason":"PROHIBITED_CONTENT"}})")},
         std::nullopt,
         3,
         1,
         {},
         "Chunk 2 failed after 1 attempt: " + blocked("PROHIBITED_CONTENT"),
         {"WARN Chunk 2 API error (attempt 1): " + blocked("PROHIBITED_CONTENT")},
         0},
        {"an answer without a text part",
         {FakeReply::json(
             200, R"({"candidates":[{"content":{"role":"model"},"finishReason":"STOP"}]})")},
         std::nullopt,
         3,
         1,
         {},
         "Chunk 2 failed after 1 attempt: Failed to extract text from response",
         {"WARN Chunk 2 no text in response (attempt 1)"},
         1},
        // The answer's text is every part but the model's thoughts, in order.
        {"an answer in parts, with a thought",
         {answer_with_parts({kGood.substr(0, 30), "(thinking)", kGood.substr(30)}, 1)},
         std::nullopt,
         3,
         1,
         {},
         std::nullopt,
         {},
         0},
        {"a gone model is not asked again",
         {FakeGemini::gone_model("gemini-2.5-flash-lite")},
         std::nullopt,
         3,
         1,
         {},
         "Chunk 2 failed after 1 attempt: Gemini API error (404 Not Found): "
         "provider_status=NOT_FOUND http_status=404",
         {sanitized_log(404, "NOT_FOUND"),
          "WARN Chunk 2 API error (attempt 1): Gemini API error (404 Not Found): "
          "provider_status=NOT_FOUND http_status=404"},
         1},
        {"an answer that is not JSON is not retried",
         {FakeReply::text(200, "<html>busy, 503</html>")},
         std::nullopt,
         3,
         1,
         {},
         "Chunk 2 failed after 1 attempt: " + not_json,
         {"WARN Chunk 2 JSON parse error (attempt 1): " + not_json},
         1},
        {"a parse error quoting a status is not retried",
         {answer_with_parts({busy})},
         std::nullopt,
         3,
         1,
         {},
         "Chunk 2 failed after 1 attempt: " + busy_error,
         {"WARN Chunk 2 parse error (attempt 1): " + busy_error},
         1},
        {"an answer whose cues all fall outside the words",
         {answer_with_parts({R"([{"word_start":40,"word_end":41,"text":"far"}])"})},
         std::nullopt,
         3,
         1,
         {},
         "Chunk 2 failed after 1 attempt: Failed to reconstruct segments from word indices",
         {"WARN [Sub:Refine] Dropped 1 cues outside word range 10..19",
          "WARN Chunk 2 parse error (attempt 1): Failed to reconstruct segments from word "
          "indices"},
         1},
        {"attempt limit 0", {}, std::nullopt, 0, 0, {}, "Chunk 2 failed after 0 attempts: ", {}, 1},
    };
}

// Rows share one fixture, so the steps before the call have to undo whatever the previous row left
// behind.
TEST_F(ImplicitCacheRequest, ScriptedChunksRetryOnlyWhatTheServiceMayAnswerBetter) {
    for (const ScriptedChunk& run : scripted_chunks(words)) {
        SCOPED_TRACE(run.name);
        // Reset first, then record one failure, so each row starts from a count of exactly 1. A
        // final 0 then shows that the call cleared the count, and a final 1 that it left it alone.
        gemini_circuit_breaker::gemini_circuit_breaker().reset();
        gemini_circuit_breaker::record_gemini_failure(
            Error(std::string(kEarlierFailure), ErrorKind::unavailable), kModel);
        gemini.clear_requests();
        gemini.set_cached_content_token_count(run.cached_tokens);
        // Keeps anything the gone-model row leaves behind from reaching the rows after it.
        services::gemini::model_availability().reset();
        // Cleared after the failure was recorded, so lines logged during the preparation are not
        // taken for the call's own.
        logs.clear();
        for (const auto& reply : run.replies)
            gemini.enqueue("POST", std::string(kGenerate), reply);
        // A new sleeper for each row, so its list of waits starts empty. The context's cancel
        // function is left empty because no row cancels.
        tarnwick::testing::FakeSleeper local_sleeper;

        auto result = call(run.attempt_limit, RefineContext{{}, &local_sleeper});

        // Requests, waits, log and breaker count are checked for failed and successful rows alike,
        // before the result itself.
        EXPECT_EQ(requests_to(kGenerate), run.requests);
        EXPECT_EQ(local_sleeper.waits(), run.waits);
        EXPECT_EQ(chunk_log(), run.log);
        EXPECT_EQ(gemini_circuit_breaker::gemini_circuit_breaker()
                      .model_snapshot(kModel)
                      .consecutive_failures,
                  run.breaker_failures);
        if (run.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, *run.error);
            // Comparing the whole message already rules the secret out, but this keeps the check
            // if an expected text were ever changed to contain it.
            EXPECT_EQ(result.error().message.find(kSecret), std::string::npos);
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(result->chunk_index, kChunk);
            EXPECT_EQ(result->segments, kRefined);
        }
        // Searches the captured log as a whole, not only the lines that chunk_log() lets through.
        EXPECT_FALSE(logs.any_line_contains(kSecret));
        EXPECT_FALSE(logs.any_line_contains(kGeminiKey));
    }
}

// Implicit caching depends on requests beginning alike, so the body is compared as exact text,
// including the order of its fields.
TEST_F(ImplicitCacheRequest, TheBodyRepeatsTheSharedPrefixBeforeTheRangeAndNothingElse) {
    // One failure forces a second request, which gives the test two bodies to compare. A single
    // 503 is not enough to open the breaker.
    gemini.enqueue("POST", std::string(kGenerate), api_error(503, "UNAVAILABLE"));

    auto result = call();

    ASSERT_TRUE(result.has_value()) << result.error().message;
    const auto sent = gemini.requests_to("POST", kGenerate);
    ASSERT_EQ(sent.size(), 2U);
    // Yields the text as a JSON string with its quotes and escapes, ready to be placed in the
    // expected body.
    auto quoted = [](const std::string& text) { return utils::dump_json(Json(text)); };
    // The word list is the first user turn and the range the second. With the range first,
    // requests for different chunks would differ from their opening turn on.
    EXPECT_EQ(sent[0].body, R"({"contents":[{"parts":[{"text":)" + quoted(words_block) +
                                R"(}],"role":"user"},{"parts":[{"text":)" +
                                quoted(build_chunk_range_prompt(kStart, kEnd)) +
                                R"(}],"role":"user"}],"generationConfig":{"maxOutputTokens":65536,)"
                                R"("temperature":0.3},"systemInstruction":{"parts":[{"text":)" +
                                quoted(system_instruction) + "}]}}");
    // A retry after a service error repeats the request byte for byte. Only a refused answer
    // changes it.
    EXPECT_EQ(sent[1].body, sent[0].body);
    for (const auto& r : sent) {
        EXPECT_EQ(r.target, kGenerate);
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.header("x-goog-api-key"), std::string(kGeminiKey));
        // The key belongs in the header alone. A key in the target could end up wherever request
        // addresses are written down.
        EXPECT_EQ(r.target.find(kGeminiKey), std::string::npos);
        EXPECT_EQ(r.body.find(kGeminiKey), std::string::npos);
    }
}

// A refused answer is asked for once more with the shared prefix unchanged: the temperature
// moved where the settings have one, else the range prompt says why the answer was refused.
TEST_F(ImplicitCacheRequest, ARefusedAnswerIsAskedForOnceMoreInAnotherWay) {
    // The first cue says its words, the other four are blank: too many for the hold.
    const std::string refused =
        R"([{"word_start":10,"word_end":11,"text":"w10 w11"},{"word_start":12,"word_end":13,"text":""},)"
        R"({"word_start":14,"word_end":15,"text":""},{"word_start":16,"word_end":17,"text":""},)"
        R"({"word_start":18,"word_end":19,"text":""}])";
    // `config` goes into the call and the first request, `changed` is what the second request must
    // carry, and `range_prompt` is the second request's range text.
    struct Case {
        std::string name;
        Json config;
        Json changed;
        std::string range_prompt;
    };
    const std::string range = build_chunk_range_prompt(kStart, kEnd);
    // No temperature is set, so there is nothing to move: the config must stay as it is and the
    // prompt has to change instead.
    const Json gemini3 = {{"maxOutputTokens", 65536}, {"topP", 0.95}};
    const std::vector<Case> cases = {
        {"a set temperature moves", generation_config,
         Json{{"maxOutputTokens", 65536}, {"temperature", 0.8}}, range},
        {"without one, the prompt says why", gemini3, gemini3, range + std::string(kRefusalNote)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gemini.clear_requests();
        gemini.enqueue("POST", std::string(kGenerate), answer_with_parts({refused}));
        // call() reads the member, so the case's config has to be stored there first. The last
        // case's config stays in place for the check after the loop.
        generation_config = c.config;

        auto result = call();

        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->segments, kRefined);
        const auto sent = gemini.requests_to("POST", kGenerate);
        ASSERT_EQ(sent.size(), 2U);
        // Parsed rather than compared as text, because one part is meant to differ and each part
        // is checked by itself.
        const Json first = Json::parse(sent[0].body);
        const Json second = Json::parse(sent[1].body);
        EXPECT_EQ(first["generationConfig"], c.config);
        EXPECT_EQ(second["generationConfig"], c.changed);
        // The first turn and the system instruction form the shared prefix. Were either altered,
        // the second request could no longer profit from what was cached.
        EXPECT_EQ(second["contents"][0], first["contents"][0]);
        EXPECT_EQ(second["systemInstruction"], first["systemInstruction"]);
        EXPECT_EQ(first["contents"][1]["parts"][0]["text"], range);
        EXPECT_EQ(second["contents"][1]["parts"][0]["text"], c.range_prompt);
    }
    // Refused twice: the chunk fails as refused, saying so, after two requests; nothing of
    // either answer is kept (the run writes its first pass).
    gemini.clear_requests();
    // Both answers are queued because a missing second one would be replaced by the good refining
    // answer and the call would succeed.
    gemini.enqueue("POST", std::string(kGenerate), answer_with_parts({refused}));
    gemini.enqueue("POST", std::string(kGenerate), answer_with_parts({refused}));
    auto twice = call();
    ASSERT_FALSE(twice.has_value());
    // The refusal must still be recognizable after the "failed after" text was put in front of it,
    // since callers get only this error.
    EXPECT_TRUE(is_refusal(twice.error()));
    EXPECT_EQ(twice.error().message,
              "Chunk 2 failed after 2 attempts: " + std::string(kUnfaithfulAnswer));
    // Two requests although the limit is three: a refusal gets one more try, however many attempts
    // are left.
    EXPECT_EQ(requests_to(kGenerate), 2U);
}

// No model is named in these failures, so they count against Gemini as a whole and the third one
// starts the cooldown.
TEST_F(ImplicitCacheRequest, AnOpenBreakerRefusesBeforeAnythingIsSent) {
    for (int i = 0; i < 3; ++i)
        gemini_circuit_breaker::record_gemini_failure(Error(std::string(kEarlierFailure), ErrorKind::unavailable));
    // Taken before the call so that the comparison at the end shows that being turned away is not
    // itself recorded as a failure.
    const auto before = gemini_circuit_breaker::gemini_circuit_breaker().model_snapshot(kModel);

    auto result = call();

    ASSERT_FALSE(result.has_value());
    // Only the beginning is compared, because the remaining time that follows depends on the
    // clock.
    EXPECT_TRUE(result.error().message.starts_with(
        "Gemini service cooldown is active, skipping implicit cache request for about "))
        << result.error().message;
    EXPECT_EQ(gemini.request_count(), 0U);
    EXPECT_TRUE(waits().empty());
    EXPECT_TRUE(chunk_log().empty());
    EXPECT_EQ(gemini_circuit_breaker::gemini_circuit_breaker().model_snapshot(kModel), before);
}

// A line break would end the header that carries the key and start another. The key is rejected
// before sending, so the error speaks of 0 attempts.
TEST_F(ImplicitCacheRequest, AKeyWithALineBreakIsNeverSentNorRetried) {
    auto result = process_chunk_implicit_cache("AIza-bad\nX-Injected: 1", kModel,
                                               system_instruction, words_block, words, kChunk,
                                               kStart, kEnd, 3, generation_config, context());

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message,
              "Chunk 2 failed after 0 attempts: Request failed: API key contains control "
              "characters");
    EXPECT_EQ(gemini.request_count(), 0U);
    EXPECT_TRUE(waits().empty());
    // The service was not contacted, so a bad key must not push the breaker toward opening for
    // other chunks.
    EXPECT_EQ(gemini_circuit_breaker::gemini_circuit_breaker()
                  .model_snapshot(kModel)
                  .consecutive_failures,
              0U);
}

TEST_F(ImplicitCacheRequest, TransportFailuresAreCountedAndRetried) {
    {
        // The server lives only inside this block. Its origin is copied into the settings first,
        // and once the block ends nothing listens there, so connecting fails.
        tarnwick::testing::FakeServer closed("127.0.0.1");
        platform::ServiceOrigins origins = platform::service_origins();
        origins.gemini = closed.origin();
        platform::set_service_origins(origins);
    }

    auto result = call();

    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message.starts_with(
        "Chunk 2 failed after 3 attempts: Request failed: error sending request: "))
        << result.error().message;
    // A wait of 2 s, then one of 4 s slept in two halves. No wait follows the third and last
    // attempt.
    EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{2s, 2s, 2s}));
    const auto warnings = messages(logger::Level::Warn);
    // A lower bound, so that further warnings logged along the way do not matter. The ASSERT also
    // protects the access to warnings[0].
    ASSERT_GE(warnings.size(), 3U);
    EXPECT_TRUE(warnings[0].starts_with(
        "Chunk 2 request error (attempt 1): Request failed: error sending request: "))
        << warnings[0];
    // The model is held from its third failure on; Gemini as a whole is not.
    EXPECT_TRUE(gemini_circuit_breaker::gemini_circuit_breaker().model_snapshot(kModel).open_until);
    EXPECT_FALSE(gemini_circuit_breaker::is_gemini_cooldown_active());
}

// The status 200 has already arrived when the connection breaks, yet the call must treat the body
// as lost and ask again instead of parsing the fragment.
TEST_F(ImplicitCacheRequest, ASuccessBodyThatBreaksOffIsATransportFailure) {
    FakeReply cut = answer_with_parts({kGood});
    // Far shorter than the JSON body, so what arrives cannot be a complete answer.
    cut.drop_after = 20;
    gemini.enqueue("POST", std::string(kGenerate), cut);

    auto result = call();

    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(requests_to(kGenerate), 2U);
    const auto warnings = messages(logger::Level::Warn);
    // Exactly one warning: the second request finds the queue empty, gets the refining answer and
    // succeeds.
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_TRUE(warnings[0].starts_with(
        "Chunk 2 request error (attempt 1): Request failed: error reading response body: "))
        << warnings[0];
}

TEST_F(ImplicitCacheRequest, ACancelledContextStopsBeforeTheNextAttempt) {
    // The context's function captures this flag by reference, so later changes are seen by the
    // same `ctx`.
    std::atomic<bool> cancel{true};
    RefineContext ctx{[&cancel] { return cancel.load(); }, &sleeper};

    auto before_any = call(3, ctx);

    ASSERT_FALSE(before_any.has_value());
    // The bare word, without "Chunk 2 failed after", sets a cancel apart from a failure.
    EXPECT_EQ(before_any.error().message, "Cancelled");
    EXPECT_EQ(gemini.request_count(), 0U);

    // The wait before the second attempt is where the user stops.
    cancel = false;
    // Does not sleep at all but raises the flag, which places the cancel exactly between the first
    // attempt and the second without relying on timing.
    struct StopOnWait final : utils::Sleeper {
        std::atomic<bool>* flag;
        explicit StopOnWait(std::atomic<bool>* f) : flag(f) {}
        void sleep_for(std::chrono::milliseconds) override { *flag = true; }
    } stop_on_wait(&cancel);
    ctx.sleeper = &stop_on_wait;
    gemini.enqueue("POST", std::string(kGenerate), api_error(503, "UNAVAILABLE"));

    auto after_one = call(3, ctx);

    ASSERT_FALSE(after_one.has_value());
    EXPECT_EQ(after_one.error().message, "Cancelled");
    // The count covers both calls. The first sent nothing, so the 1 is the single attempt of the
    // second.
    EXPECT_EQ(gemini.request_count(), 1U);
}

// Here the cancel comes while a request is waiting for its answer, so checking the flag between
// attempts would not be enough.
TEST_F(ImplicitCacheRequest, ACancelAbortsTheRequestUnderWayWithoutBlamingTheService) {
    FakeReply held;
    held.never_answer = true;
    gemini.enqueue("POST", std::string(kGenerate), held);
    std::atomic<bool> cancel{false};
    // Waits until the request has reached the fake before setting the flag. Setting it earlier
    // would only repeat the case of a call cancelled before it sends.
    std::thread user([&] {
        gemini.wait_for_requests(1);
        cancel = true;
    });

    const auto started = std::chrono::steady_clock::now();
    auto result = call(3, RefineContext{[&cancel] { return cancel.load(); }, &sleeper});
    // Joined before the first ASSERT, which returns from the test when it fails. Destroying a
    // thread that is still joinable ends the whole program.
    user.join();

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Cancelled");
    // Well within what the fake would hold it: until it stops, idle for kMaxIdle (scaled).
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              tarnwick::testing::scaled(tarnwick::testing::FakeServer::kMaxIdle / 3));
    EXPECT_EQ(gemini.request_count(), 1U);
    EXPECT_TRUE(waits().empty());
    EXPECT_TRUE(messages(logger::Level::Warn).empty());
    // A request the user broke off says nothing about the service, so it leaves the count at 0.
    EXPECT_EQ(gemini_circuit_breaker::gemini_circuit_breaker()
                  .model_snapshot(kModel)
                  .consecutive_failures,
              0U);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::subtitle_refine
