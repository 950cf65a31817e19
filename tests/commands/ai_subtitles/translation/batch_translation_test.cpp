// One batch translated against the Gemini fake: the request, the walk along the translate
// chain with its attempts and waits, what the answer may and may not look like, and the
// errors.

#include "commands/ai_subtitles/translation/batch_translation.h"

#include "commands/ai_subtitles/translation/answer_matching.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "commands/api_keys/api_key_commands.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/prompts/translation_prompt.h"
#include "commands/subtitle_refine/refine_harness.h"

namespace tarnwick::commands::ai_subtitles {
namespace TARNWICK_UNITY_ID {

using namespace std::chrono_literals;
using segmentation::SubtitleSegment;
using subtitle_refine::testing::kFlashStream;
using subtitle_refine::testing::kLiteStream;
using tarnwick::testing::FakeGemini;
using tarnwick::testing::FakeReply;

// Tests drive the batch translator through a scripted Gemini fake: replies are queued per model
// endpoint, the call runs, and the fake's recorded requests, the sleeper's recorded waits and the
// captured log lines are compared with what the case expects. The constants and small reply
// builders come first, because the scripted answers and expected logs are put together from them.
// The fixture adds a shortcut for the call and a filter for the log, while the AnswerMatching
// tests need no fake and call the matching functions directly. Tests that loop over cases clear
// whatever they count or compare between rounds, since the fake and the log live as long as the
// test.
const std::vector<SubtitleSegment> kBatch = {{0.0, 1.5, "Hello"}, {2.0, 3.5, "World"}};

// Two cues as the model writes them back (times moved, an extra key); they land on the batch's
// cues in order.
const std::string kGood =
    R"([{"start":0.5,"end":2,"text":"你好","speaker":"A"},{"text":"世界","end":4,"start":2.5}])";
const std::vector<SubtitleSegment> kGoodCues = {{0.0, 1.5, "你好"}, {2.0, 3.5, "世界"}};
// One cue too many at times of no batch cue (times that split a cue would be placed).
const std::string kThree =
    R"([{"start":0,"end":1,"text":"a"},{"start":5,"end":6,"text":"b"},{"start":8,"end":9,"text":"c"}])";

// The whole text travels in one event with its finish reason. The test with MAX_TOKENS and a
// complete array builds its stream by hand instead, because it needs two events.
FakeReply answer(const std::string& text, std::string_view finish = "STOP") {
    return FakeReply::event_stream({FakeGemini::sse_event(text, finish, true)});
}
// The error body here carries details, and for a 429 they ask for a wait of 1s. The chain then
// waits 1s before each retry instead of 1s and then 2s.
FakeReply api_error(int status, std::string_view google_status) {
    return FakeReply::json(status, FakeGemini::error_body(status, google_status, "denied"));
}
// Without details: a 429 that asks for no wait, so the chain's growing waits apply.
FakeReply bare_api_error(int status, std::string_view google_status) {
    return FakeReply::json(status, FakeGemini::bare_error_body(status, google_status, "denied"));
}
// Each request to a model uses up one queued reply, so a model that is to fail all its three
// attempts needs three copies.
std::vector<FakeReply> times(std::size_t n, const FakeReply& reply) {
    return std::vector<FakeReply>(n, reply);
}

// An answer the service refused before writing anything.
const std::string kPromptBlocked =
    "data: {\"promptFeedback\":{\"blockReason\":\"SAFETY\"},"
    "\"usageMetadata\":{\"promptTokenCount\":12}}\r\n\r\n";

// The expected text is built from the status alone. The message in the fake's body, "denied", has
// no place in it, nor in the 401 text below.
const std::string k429 = "API error (429): provider_status=RESOURCE_EXHAUSTED http_status=429";
const std::string k401 =
    "API error (401): provider_status=UNAUTHENTICATED http_status=401 - Invalid API key (Gemini)";

const std::string kTrying1 = "[Sub:Translate] Trying translation model (1/4)";
const std::string kTrying2 = "[Sub:Translate] Trying translation model (2/4)";
// The number is that of the attempt about to start, and the time is the wait just before it. The
// line follows the "will retry" line of the attempt before: attempt 1 fails, then "2/3 after 1s".
const std::string kRetry2 = "[Sub:Translate] Retrying translation model 2/3 after 1s";
const std::string kRetry3 = "[Sub:Translate] Retrying translation model 3/3 after 2s";
// The same third attempt when the service itself asked for 1s: the asked wait replaces the 2s the
// chain would have grown to.
const std::string kRetry3AsAsked = "[Sub:Translate] Retrying translation model 3/3 after 1s";
const std::string kWillRetry1 = "[Sub:Translate] Translation model attempt 1 failed and will retry";
const std::string kWillRetry2 = "[Sub:Translate] Translation model attempt 2 failed and will retry";
const std::string kGaveUp = "[Sub:Translate] Translation model failed after 3 attempts";
// Used where asking the same model again is pointless, such as an answer that cannot be read or a
// refusal. It stands in the log without any retry line before it.
const std::string kGaveUpAtOnce = "[Sub:Translate] Translation model failed after 1 attempt";
const std::string kSucceeded = "[Sub:Translate] Translation model succeeded (2 segments)";
std::string count_warning(int attempt) {
    return "[Sub:Translate] Translation model returned unexpected segment count (attempt " +
           std::to_string(attempt) + "/3)";
}

// Adds to the refine harness only what these tests share. Tests that loop over cases with waits
// make their own sleeper, so that the waits of one case are not counted in the next.
class BatchTranslation : public subtitle_refine::testing::RefineHarness {
  protected:
    // Passes no glossary and no previous lines, and hands over the harness's sleeper, so a test
    // reads the waits from there afterwards.
    Result<std::vector<SubtitleSegment>> translate(
        const std::vector<SubtitleSegment>& batch = kBatch, std::string_view target = "zh-TW") {
        return translate_subtitles_with_gemini_and_glossary(batch, target, {}, {}, &sleeper);
    }
    // Keeps the order of the records but drops lines with another prefix, so a test can compare
    // the whole list exactly without depending on what other parts log during the call.
    std::vector<std::string> translate_log() const {
        std::vector<std::string> out;
        for (const auto& r : logs.records())
            if (r.message.starts_with("[Sub:Translate]"))
                out.push_back(r.message);
        return out;
    }
};

TEST_F(BatchTranslation, TheRequest) {
    gemini.enqueue("POST", std::string(kLiteStream), answer(kGood));
    // Both lists hold something on purpose: with empty ones the prompt comparison below would pass
    // even if the glossary or the previous lines were dropped on the way.
    const std::vector<GlossaryItem> glossary = {{"g", "Tarnwick", "塔恩维克", false, std::nullopt}};
    const std::vector<std::string> previous = {"上一句"};
    auto result =
        translate_subtitles_with_gemini_and_glossary(kBatch, "zh-TW", glossary, previous, &sleeper);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // At the batch's times, the extra key ignored.
    EXPECT_EQ(*result, kGoodCues);

    const auto sent = gemini.requests();
    // A fatal check, because the lines below index the first request.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, std::string(kLiteStream) + "?alt=sse");
    const utils::Json body = utils::Json::parse(sent[0].body);
    // The expected prompt comes from the same builder the translator is expected to use. This test
    // pins that all four inputs reach the prompt in the right places, not how the prompt is
    // worded.
    const std::string prompt =
        prompts::build_translation_prompt(kBatch, "zh-TW", glossary, previous);
    // Compares the whole array, so a second turn or a second part would fail as well as a
    // different text.
    EXPECT_EQ(body["contents"],
              utils::Json::array({{{"role", "user"}, {"parts", {{{"text", prompt}}}}}}));
    EXPECT_EQ(body["generationConfig"]["responseMimeType"], "application/json");
    // A budget of 0 turns thinking off. The whole object is compared, so an additional thinking
    // option would fail here too.
    EXPECT_EQ(body["generationConfig"]["thinkingConfig"], utils::Json({{"thinkingBudget", 0}}));
    EXPECT_EQ(body["generationConfig"]["maxOutputTokens"], 65536);
    // The instructions travel inside the user turn checked above, so there must be no separate
    // system instruction.
    EXPECT_FALSE(body.contains("systemInstruction"));
    EXPECT_EQ(translate_log(), (std::vector<std::string>{kTrying1, kSucceeded}));
}

// Each row scripts the replies of both models and states what the walk must look like. The rows
// show the kinds of failure: 429 and 503 are tried again on the same model after a wait, an
// unusable or withheld answer moves to the next model at once, and a 401 or an answer cut at the
// output limit ends the walk.
TEST_F(BatchTranslation, ScriptedAnswersAlongTheChain) {
    struct Case {
        std::string name;
        // Replies are used in the order given, one for each request to that model. An empty list
        // goes with an expected count of 0.
        std::vector<FakeReply> lite;
        std::vector<FakeReply> flash;
        std::size_t lite_requests;
        std::size_t flash_requests;
        // The waits of both models in one list. Only retries on the same model wait, so moving to
        // the next model adds no entry.
        std::vector<std::chrono::milliseconds> waits;
        std::optional<std::string> error;   // else the good cues
        std::vector<std::string> log;       // every "[Sub:Translate]" line (when given)
        ErrorKind kind = ErrorKind::other;  // of the error
    };
    // One line for each model, in the order they were tried, each with the last error of that
    // model.
    const std::string both_429 =
        "Translation failed after trying all 2 models:\n"
        "  - Gemini 2.5 Flash-Lite: " +
        k429 + "\n  - Gemini 2.5 Flash: " + k429;
    // Worked through for the bare 429 row: three attempts on each of two models make six requests,
    // and two waits per model make four. The list 1s, 2s, 1s, 2s shows that the growing wait
    // starts over with the second model. In the cut-off row a good answer is queued for the second
    // model just to show that it is not asked for.
    const std::vector<Case> cases = {
        {"one cue too many: the next model at once, not the same one again",
         {answer(kThree)},
         {answer(kGood)},
         1,
         1,
         {},
         std::nullopt,
         {kTrying1, count_warning(1), kGaveUpAtOnce, kTrying2, kSucceeded}},
        {"a code fence gives the model up at once",
         {answer("```json\n" + kGood + "\n```")},
         {answer(kGood)},
         1,
         1,
         {},
         std::nullopt,
         {kTrying1, kGaveUpAtOnce, kTrying2, kSucceeded}},
        {"a trailing comma is forgiven",
         {answer(R"([{"start":0.5,"end":2,"text":"你好","speaker":"A"},)"
                 R"({"text":"世界","end":4,"start":2.5},
])")},
         {},
         1,
         0,
         {},
         std::nullopt,
         {kTrying1, kSucceeded}},
        {"words around the array",
         {answer("Here you go: " + kGood)},
         {answer(kGood)},
         1,
         1,
         {},
         std::nullopt,
         {}},
        {"rate limited once, then success",
         {api_error(429, "RESOURCE_EXHAUSTED"), answer(kGood)},
         {},
         2,
         0,
         {1s},
         std::nullopt,
         {kTrying1, kWillRetry1, kRetry2, kSucceeded}},
        {"rate limited throughout, asking no wait: six requests, three lines",
         times(3, bare_api_error(429, "RESOURCE_EXHAUSTED")),
         times(3, bare_api_error(429, "RESOURCE_EXHAUSTED")),
         3,
         3,
         {1s, 2s, 1s, 2s},
         both_429,
         {kTrying1, kWillRetry1, kRetry2, kWillRetry2, kRetry3, kGaveUp, kTrying2, kWillRetry1,
          kRetry2, kWillRetry2, kRetry3, kGaveUp},
         ErrorKind::rate_limited},
        {"rate limited throughout, asking 1s each time: the asked waits",
         times(3, api_error(429, "RESOURCE_EXHAUSTED")),
         times(3, api_error(429, "RESOURCE_EXHAUSTED")),
         3,
         3,
         {1s, 1s, 1s, 1s},
         both_429,
         {kTrying1, kWillRetry1, kRetry2, kWillRetry2, kRetry3AsAsked, kGaveUp, kTrying2,
          kWillRetry1, kRetry2, kWillRetry2, kRetry3AsAsked, kGaveUp},
         ErrorKind::rate_limited},
        {"unavailable once, then success",
         {api_error(503, "UNAVAILABLE"), answer(kGood)},
         {},
         2,
         0,
         {1s},
         std::nullopt,
         {}},
        {"a permanent error on the second model is the whole error",
         {answer("not json")},
         {api_error(401, "UNAUTHENTICATED")},
         1,
         1,
         {},
         k401,
         {kTrying1, kGaveUpAtOnce, kTrying2, "[Sub:Translate] Permanent error: " + k401},
         ErrorKind::invalid_key},
        // Withheld content goes to the next model once; two models withholding it is enough.
        {"a prompt the filter refused: the next model answers",
         {FakeReply::event_stream({kPromptBlocked})},
         {answer(kGood)},
         1,
         1,
         {},
         std::nullopt,
         {kTrying1, "[Sub:Translate] Model Gemini 2.5 Flash-Lite blocked the request: SAFETY",
          kGaveUpAtOnce, kTrying2, kSucceeded}},
        {"withheld by both: prohibited",
         {answer("", "PROHIBITED_CONTENT")},
         {answer("", "PROHIBITED_CONTENT")},
         1,
         1,
         {},
         "Gemini blocked the request: blocked by the model's safety filter (PROHIBITED_CONTENT)",
         {},
         ErrorKind::bad_answer},
        {"withheld by both: recitation with text",
         {answer(R"([{"start":0,"end":1.5,"text":"你好"})", "RECITATION")},
         {answer(R"([{"start":0,"end":1.5,"text":"你好"})", "RECITATION")},
         1,
         1,
         {},
         "Gemini blocked the request: blocked by the model's safety filter (RECITATION)",
         {},
         ErrorKind::bad_answer},
        {"cut at the output limit: no other model, no parse error",
         {answer(R"([{"start":0,"end":1.5,"text":"你好"},{"start":2,)", "MAX_TOKENS")},
         {answer(kGood)},
         1,
         0,
         {},
         std::string(kAnswerCutOff),
         {},
         ErrorKind::bad_answer},
    };
    // The fatal checks in the body return from the test function, so the first row that fails one
    // of them also keeps the rows after it from running.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The breaker is reached through a global accessor and outlives a row. Without the reset,
        // failures counted in the rate-limited rows could change how the rows after them run.
        gemini_circuit_breaker::gemini_circuit_breaker().reset();
        gemini.clear_requests();
        logs.clear();
        // A fresh sleeper for each row, because its list of waits is compared as a whole.
        tarnwick::testing::FakeSleeper local;
        for (const auto& reply : c.lite)
            gemini.enqueue("POST", std::string(kLiteStream), reply);
        for (const auto& reply : c.flash)
            gemini.enqueue("POST", std::string(kFlashStream), reply);

        auto result = translate_subtitles_with_gemini_and_glossary(kBatch, "zh", {}, {}, &local);

        EXPECT_EQ(requests_to(kLiteStream), c.lite_requests);
        EXPECT_EQ(requests_to(kFlashStream), c.flash_requests);
        EXPECT_EQ(local.waits(), c.waits);
        // An empty list means the row does not look at the log, not that the log must be empty.
        if (!c.log.empty()) {
            EXPECT_EQ(translate_log(), c.log);
        }
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, *c.error);
            // The kind defaults to "other", so a row that expects an error must name its kind or
            // this check fails for any more precise one.
            EXPECT_EQ(result.error().kind, c.kind);
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(*result, kGoodCues);
        }
    }
}

// These answers arrive whole and with a normal finish, but do not hold the array of cues asked
// for. The repeated key matters because many JSON parsers quietly keep one of the two values,
// which would hide that a text was lost.
TEST_F(BatchTranslation, AnswersThatDoNotRead) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a cue without text", R"([{"start":0,"end":1},{"start":1,"end":2,"text":"b"}])"},
        {"a repeated key",
         R"([{"start":0,"end":1,"text":"a","text":"b"},{"start":1,"end":2,"text":"b"}])"},
        {"a cut-off array", R"([{"start":0,"end":1,"text":"a"},{"start":1,)"},
        {"an object", R"({"start":0,"end":1,"text":"a"})"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        gemini.clear_requests();
        // Both models get the same bad text, so the chain runs out and the error lists both
        // reasons.
        gemini.enqueue("POST", std::string(kLiteStream), answer(text));
        gemini.enqueue("POST", std::string(kFlashStream), answer(text));
        auto result = translate();
        ASSERT_FALSE(result.has_value());
        const std::string& e = result.error().message;
        // Only the fixed start of each reason is compared. The detail after "JSON parse error: "
        // depends on the case and is left open.
        EXPECT_TRUE(
            e.starts_with("Translation failed after trying all 2 models:\n"
                          "  - Gemini 2.5 Flash-Lite: JSON parse error: "))
            << e;
        EXPECT_NE(e.find("\n  - Gemini 2.5 Flash: JSON parse error: "), std::string::npos) << e;
        EXPECT_EQ(requests_to(kLiteStream), 1u);
        EXPECT_EQ(requests_to(kFlashStream), 1u);
    }
    // One check after the loop covers all cases, as they share the harness's sleeper: an
    // unreadable answer must not cause a wait in any of them.
    EXPECT_TRUE(sleeper.waits().empty());
}

// Commas in the texts are the model's words, in an answer that reads as it stands and in one
// that needs its trailing commas dropped.
TEST_F(BatchTranslation, CommasInTextsAreKept) {
    // The second text holds a comma directly before a closing bracket, the very pattern that
    // dropping trailing commas looks for. A repair that ignored quotes would turn "[soupire,]"
    // into "[soupire]".
    const std::vector<SubtitleSegment> expected = {{0.0, 1.5, "Il fut un temps,"},
                                                   {2.0, 3.5, "[soupire,]"}};
    for (const std::string& text :
         {std::string(R"([{"start":0,"end":1.5,"text":"Il fut un temps,"},)"
                      R"({"start":2,"end":3.5,"text":"[soupire,]"}])"),
          std::string(R"([{"start":0,"end":1.5,"text":"Il fut un temps,"},)"
                      R"({"start":2,"end":3.5,"text":"[soupire,]",},])")}) {
        SCOPED_TRACE(text);
        // Only the first model gets a reply, so success means its answer was accepted as it came
        // or after the repair. In the second text there is a comma to drop before the closing
        // brace and another before the closing bracket.
        gemini.enqueue("POST", std::string(kLiteStream), answer(text));
        auto result = translate(kBatch, "fr");
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(*result, expected);
    }
}

// Uses a batch larger than the usual two cues, so that the numbers in the message must come from
// the batch and the answer.
TEST_F(BatchTranslation, ACountMismatchNamesTheBatchSize) {
    std::vector<SubtitleSegment> batch;
    utils::Json answer_cues = utils::Json::array();
    for (int i = 0; i < 25; ++i) {
        batch.push_back({static_cast<double>(i), i + 0.5, "c" + std::to_string(i)});
        answer_cues.push_back({{"start", i}, {"end", i + 0.5}, {"text", "x"}});
    }
    // The batch ends at 24.5, so a cue from 99 to 100 overlaps nothing. Inside the time of a batch
    // cue it could be taken as a piece of a split cue, and the count would no longer be an error.
    answer_cues.push_back({{"start", 99}, {"end", 100}, {"text", "extra"}});
    const FakeReply too_many = answer(answer_cues.dump());
    gemini.enqueue("POST", std::string(kLiteStream), too_many);
    gemini.enqueue("POST", std::string(kFlashStream), too_many);
    auto result = translate(batch);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message,
              "Translation failed after trying all 2 models:\n"
              "  - Gemini 2.5 Flash-Lite: CountMismatch: expected 25, got 26\n"
              "  - Gemini 2.5 Flash: CountMismatch: expected 25, got 26");
    // One request a model: asked again, a model mostly answers the same.
    EXPECT_EQ(gemini.request_count(), 2u);
}

TEST_F(BatchTranslation, MaxTokensWithACompleteArrayIsUsedWithAWarning) {
    // The first 30 bytes end right after the opening quote of the first text. Neither piece is
    // JSON by itself, so the translator has to join the events before it parses, and the cut does
    // not fall inside a multi-byte character.
    gemini.enqueue(
        "POST", std::string(kLiteStream),
        FakeReply::event_stream({FakeGemini::sse_event(kGood.substr(0, 30)),
                                 FakeGemini::sse_event(kGood.substr(30), "MAX_TOKENS", true)}));
    auto result = translate();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, kGoodCues);
    // The length in the warning is in bytes and covers both events. The finish reason alone does
    // not reject an answer: here the array is complete and used, while the cut-off row of the
    // chain test fails on the same reason.
    EXPECT_EQ(translate_log(), (std::vector<std::string>{
                                   kTrying1,
                                   "[Sub:Translate] Model Gemini 2.5 Flash-Lite hit MAX_TOKENS "
                                   "(length: " +
                                       std::to_string(kGood.size()) + ")",
                                   kSucceeded}));
}

// The three cues are far enough apart that a time shows clearly which cue it belongs to. Rows
// whose answer cannot be placed or holds a blank text fail on the first model and are then rescued
// by the second.
TEST_F(BatchTranslation, AnswersAreTakenByTimeOrByPosition) {
    const std::vector<SubtitleSegment> batch = {
        {0.0, 1.5, "One"}, {2.0, 3.5, "Two"}, {4.0, 5.5, "Three"}};
    const auto cue = [](double start, double end, std::string_view text) {
        return utils::Json{{"start", start}, {"end", end}, {"text", text}};
    };
    const std::vector<SubtitleSegment> in_order = {
        {0.0, 1.5, "一"}, {2.0, 3.5, "二"}, {4.0, 5.5, "三"}};
    // Carries the same cues as the expected list at their exact times, so a row whose first answer
    // is refused still ends with that list.
    const std::string flash_answer =
        utils::Json::array({cue(0, 1.5, "一"), cue(2, 3.5, "二"), cue(4, 5.5, "三")}).dump();
    struct Case {
        std::string name;
        utils::Json answer;
        std::vector<SubtitleSegment> expected;  // empty: the attempt failed
        std::string warning;                    // logged for the last failed attempt
    };
    // The attempt in the line is always 1 of 3, because an answer that does not fit is not asked
    // for again from the same model.
    const auto unfit = [](std::string_view why) {
        return "[Sub:Translate] Translation model answer does not fit the batch (attempt 1/3): " +
               std::string(why);
    };
    // Answers in rising order with the right count are taken by position, whatever their times
    // say: 9, 11 and 13 still land on cues 1, 2 and 3. Out of order, the times must decide. A
    // start of 2.5 with an end of 3.5 still finds the cue from 2.0 to 3.5, but 9 to 10 finds none
    // and the answer is refused. Blank texts are reported by batch position counted from 1: the
    // blank at 4 to 5.5 comes first in its answer and is named cue 3.
    const std::vector<Case> cases = {
        {"reversed, each cue with its times",
         {cue(4, 5.5, "三"), cue(2, 3.5, "二"), cue(0, 1.5, "一")},
         in_order,
         ""},
        {"times written with a rounding error",
         {cue(0.0001, 1.5, "一"), cue(2, 3.4999, "二"), cue(4, 5.5, "三")},
         in_order,
         ""},
        {"times matching nothing: by position",
         {cue(9, 10, "一"), cue(11, 12, "二"), cue(13, 14, "三")},
         in_order,
         ""},
        {"texts tidied",
         {cue(0, 1.5, "  line\n\nline  "), cue(2, 3.5, "a \r\n \r\nb"), cue(4, 5.5, "\n三\n")},
         {{0.0, 1.5, "line\nline"}, {2.0, 3.5, "a\nb"}, {4.0, 5.5, "三"}},
         ""},
        {"reversed, one start half a second off",
         {cue(4, 5.5, "三"), cue(2.5, 3.5, "二"), cue(0, 1.5, "一")},
         in_order,
         ""},
        {"times rounded to two decimals",
         {cue(0.004, 1.5, "一"), cue(1.996, 3.5, "二"), cue(4.001, 5.5, "三")},
         in_order,
         ""},
        {"one end moved by 0.2 s",
         {cue(0, 1.5, "一"), cue(2, 3.7, "二"), cue(4, 5.5, "三")},
         in_order,
         ""},
        {"times numbered 0, 1, 2",
         {cue(0, 1, "一"), cue(1, 2, "二"), cue(2, 3, "三")},
         in_order,
         ""},
        {"one cue's times twice, in order",
         {cue(0, 1.5, "一"), cue(0, 1.5, "二"), cue(4, 5.5, "三")},
         in_order,
         ""},
        {"out of order, a time naming no cue",
         {cue(9, 10, "三"), cue(0, 1.5, "一"), cue(4, 5.5, "二")},
         {},
         unfit("TimeMismatch: 1 of 3 cues carry no time of the batch")},
        {"out of order, two cues on one",
         {cue(4, 5.5, "三"), cue(0, 1.5, "一"), cue(0.01, 1.5, "二")},
         {},
         unfit("TimeMismatch: 1 of 3 cues carry no time of the batch")},
        {"a cue short",
         {cue(0, 1.5, "一"), cue(2, 3.5, "二")},
         {},
         "[Sub:Translate] Translation model returned unexpected segment count (attempt 1/3)"},
        {"an empty text",
         {cue(0, 1.5, "一"), cue(2, 3.5, ""), cue(4, 5.5, "三")},
         {},
         unfit("BlankText: cue 2 has no text")},
        {"a text of blanks, placed by time",
         {cue(4, 5.5, " \n\t "), cue(2, 3.5, "二"), cue(0, 1.5, "一")},
         {},
         unfit("BlankText: cue 3 has no text")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gemini.clear_requests();
        logs.clear();
        tarnwick::testing::FakeSleeper local;
        const FakeReply reply = answer(c.answer.dump());
        if (!c.expected.empty()) {
            gemini.enqueue("POST", std::string(kLiteStream), reply);
        } else {
            // A failed attempt goes to the next model, which answers.
            gemini.enqueue("POST", std::string(kLiteStream), reply);
            gemini.enqueue("POST", std::string(kFlashStream), answer(flash_answer));
        }
        auto result = translate_subtitles_with_gemini_and_glossary(batch, "zh", {}, {}, &local);
        // Holds for both kinds of row: either the first answer was accepted or the second model's
        // was.
        ASSERT_TRUE(result.has_value()) << result.error().message;
        if (!c.expected.empty()) {
            EXPECT_EQ(*result, c.expected);
            EXPECT_EQ(requests_to(kLiteStream), 1u);
            EXPECT_EQ(requests_to(kFlashStream), 0u);
        } else {
            // The texts must be the second model's, with nothing left over from the refused
            // answer.
            EXPECT_EQ(*result, in_order);
            EXPECT_EQ(requests_to(kLiteStream), 1u);
            EXPECT_EQ(requests_to(kFlashStream), 1u);
            EXPECT_TRUE(logs.has_message(c.warning)) << c.warning;
        }
        // The row's name decides what is expected: the line must be there when the name starts
        // with "reversed" and must be absent otherwise. Renaming a row can therefore break this
        // check, and a new row that is accepted out of order needs that start to its name.
        EXPECT_EQ(
            logs.has_message("[Sub:Translate] Answer cues out of order, placed by their times"),
            c.name.starts_with("reversed"));
    }
}

// A model that answers with the source texts did not translate: the next model is asked at
// once, and when it echoes too the batch fails saying so.
TEST_F(BatchTranslation, AnEchoOfTheSourceIsNoTranslation) {
    // The middle cue is a bare number, which stays "42" in a correct translation too. One
    // unchanged line like this must not make the good answer count as an echo.
    const std::vector<SubtitleSegment> batch = {
        {0.0, 1.5, "Good morning, Alice."}, {2.0, 3.5, "42"}, {4.0, 5.5, "Where is the station?"}};
    const std::string echo =
        R"([{"start":0,"end":1.5,"text":"Good morning, Alice."},{"start":2,"end":3.5,"text":"42"},)"
        R"({"start":4,"end":5.5,"text":"Where is the station?"}])";
    const std::string translated =
        R"([{"start":0,"end":1.5,"text":"早安，爱丽丝"},{"start":2,"end":3.5,"text":"42"},)"
        R"({"start":4,"end":5.5,"text":"车站在哪里"}])";

    gemini.enqueue("POST", std::string(kLiteStream), answer(echo));
    gemini.enqueue("POST", std::string(kFlashStream), answer(translated));
    auto result = translate(batch);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ((*result)[2].text, "车站在哪里");
    EXPECT_EQ(requests_to(kLiteStream), 1u);
    EXPECT_TRUE(sleeper.waits().empty());

    // Clears the first run's two requests, so that the count at the end belongs to the second run
    // alone.
    gemini.clear_requests();
    gemini.enqueue("POST", std::string(kLiteStream), answer(echo));
    gemini.enqueue("POST", std::string(kFlashStream), answer(echo));
    auto failed = translate(batch);
    ASSERT_FALSE(failed.has_value());
    // The message stands alone here, without the list of models that other failures of the whole
    // chain give, so that callers can recognise this failure.
    EXPECT_EQ(failed.error().message, kNotTranslated);
    EXPECT_TRUE(is_not_translated(failed.error()));
    EXPECT_EQ(gemini.requests().size(), 2u);

    // Names, numbers and symbols read the same in any language.
    EXPECT_FALSE(repeats_source({{0, 1, "Alice"}, {1, 2, "42 ♪"}}, {"Alice", "42 ♪"}));
    // The name is left out of the judgement, which leaves "你好" as the one line with something to
    // translate, and it is repeated. In the next check one of the two lines did change, and that
    // is enough to clear the answer.
    EXPECT_TRUE(repeats_source({{0, 1, "Alice"}, {1, 2, "你好"}}, {"Alice", "你好"}));
    EXPECT_FALSE(repeats_source({{0, 1, "the end"}, {1, 2, "no way"}}, {"the end", "不行"}));
    // Tags are no words: a coloured name is still a name.
    const std::string name = "<font color=\"#ffff00\">Alice</font>";
    EXPECT_FALSE(repeats_source({{0, 1, name}}, {name}));
}

// Models merge the two cues of a sentence split over them and split long ones: the answer's
// times put every piece back on its own cue, also when a merge and a split leave the count.
TEST(AnswerMatching, MergedAndSplitCuesArePlacedByTheirTimes) {
    // The sources have 3, 4 and 2 words in the first three cues, which is what decides how a
    // merged text is divided among them. The gap between 4 and 5 shows that a merged cue may also
    // span a pause.
    const std::vector<SubtitleSegment> batch = {
        {0, 2, "I told you"},       {2, 4, "that we would go"}, {5, 7, "tomorrow morning."},
        {8, 12, "Fine. And then?"}, {13, 15, "Nothing."},       {16, 18, "Good."}};
    struct Case {
        std::string name;
        std::vector<SubtitleSegment> answer;
        std::vector<std::string> texts;
    };
    // In the first row six cues answer six, so a check of the count alone would shift the texts
    // onto wrong cues. The cue from 0 to 4 covers two cues and its 7 words are divided 3 and 4,
    // while the two pieces inside 8 to 12 are joined with a blank. In the second row the 9 words
    // from 0 to 7 become 3, 4 and 2, and starts or ends off by a tenth of a second or less still
    // find their cue.
    const std::vector<Case> cases = {
        {"a merge and a split, the count kept",
         {{0, 4, "Je te l'ai dit que nous irions"},
          {5, 7, "demain matin."},
          {8, 10, "D'accord."},
          {10, 12, "Et ensuite ?"},
          {13, 15, "Rien."},
          {16, 18, "Bien."}},
         {"Je te l'ai", "dit que nous irions", "demain matin.", "D'accord. Et ensuite ?", "Rien.",
          "Bien."}},
        {"a merge of three, times rounded",
         {{0, 7, "Je te l'ai dit que nous irions demain matin."},
          {8.04, 12, "D'accord. Et ensuite ?"},
          {13, 15.1, "Rien."},
          {16, 18, "Bien."}},
         {"Je te l'ai", "dit que nous irions", "demain matin.", "D'accord. Et ensuite ?", "Rien.",
          "Bien."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto matched = match_answer_to_batch(batch, c.answer);
        ASSERT_TRUE(matched.has_value()) << matched.error().message;
        EXPECT_EQ(matched->texts, c.texts);
        // The flag tells the caller that the texts were divided or joined, not taken one to one.
        EXPECT_TRUE(matched->regrouped);
    }
    // Without blanks the text is divided between characters.
    const std::vector<SubtitleSegment> two = {{0, 2, "aaaa"}, {2, 4, "bb"}};
    // Both cues last 2 seconds, yet the six characters fall 4 and 2. The share follows the length
    // of the sources, "aaaa" and "bb", and not the time on screen.
    auto chinese = match_answer_to_batch(two, {{0, 4, "我告诉过你们"}});
    ASSERT_TRUE(chinese.has_value()) << chinese.error().message;
    EXPECT_EQ(chinese->texts, (std::vector<std::string>{"我告诉过", "你们"}));
    // Tags are no text: a styled merge is divided as plain text, by the sources' words.
    auto styled = match_answer_to_batch(
        {{0, 2, "<font color=\"#ff0\">I told you</font>"}, {2, 4, "that we would go"}},
        {{0, 4, "<font color=\"#ff0\">Je te l'ai dit</font> que nous irions"}});
    ASSERT_TRUE(styled.has_value()) << styled.error().message;
    // The division falls inside the coloured part, so keeping the tags would leave one cue with a
    // tag never closed and the other with a closing tag alone. The pieces come out plain.
    EXPECT_EQ(styled->texts, (std::vector<std::string>{"Je te l'ai", "dit que nous irions"}));
    // A cue no answer time covers is no placement.
    auto missing = match_answer_to_batch(two, {{0, 2, "x y"}});
    // The text "x y" has two words and could be spread over both cues, but its time covers only
    // the first. Nothing is invented for the second, and the plain count error is given.
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "CountMismatch: expected 2, got 1");
}

// An answer equal to its source is right once the run has translated (an English scene of a
// French film translated to English, cast names, a site line), unless its script cannot be
// the target's.
TEST(AnswerMatching, AnEchoIsRightWhenTheRunTranslatesAndTheScriptFits) {
    const std::vector<SubtitleSegment> english = {{0, 2, "Where were you last night?"},
                                                  {2, 4, "Downloaded From www.AllSubs.org"}};
    const std::vector<SubtitleSegment> echo = english;
    // The first value in the braces says whether an echo may be right, the second names the
    // target. Before anything has been translated, the echo is refused even though the script fits
    // English.
    EXPECT_FALSE(match_answer_to_batch(english, echo, {false, "en"}).has_value());
    auto kept = match_answer_to_batch(english, echo, {true, "en"});
    ASSERT_TRUE(kept.has_value()) << kept.error().message;
    // An accepted echo is still counted line by line, so a caller can see how much stayed as it
    // was.
    EXPECT_EQ(kept->unchanged, 2u);
    auto chinese_target = match_answer_to_batch(english, echo, {true, "zh"});
    ASSERT_FALSE(chinese_target.has_value());
    EXPECT_EQ(chinese_target.error().message, kNotTranslated);
    EXPECT_TRUE(is_not_translated(chinese_target.error()));
    // The text alone is no echo: only the error the matching made says so.
    EXPECT_FALSE(is_not_translated(Error(std::string(kNotTranslated), ErrorKind::bad_answer)));
    // Latin text cannot be Chinese, Chinese text can. For a target code it does not know, the
    // function answers false, so an unknown language is no reason to refuse an answer.
    EXPECT_TRUE(script_differs_from_target("Hello there", "zh-CN"));
    EXPECT_FALSE(script_differs_from_target("你好", "zh-CN"));
    EXPECT_FALSE(script_differs_from_target("Hello", "xx"));
}

// Names, credits and sites are kept in any target script once the run has translated; a
// batch of dialogue in a script the target does not use is still no translation.
TEST(AnswerMatching, KeptLinesAreRightInAnyScript) {
    struct Case {
        std::vector<std::string> texts;
        std::string_view target;
        bool echo_may_be_right;
        bool accepted;
    };
    // A single line of dialogue is enough to refuse the batch, even beside a name: "Il est parti"
    // fails for Russian. Capitals alone do not save a line either, since a question built around a
    // full name is refused. The two names that pass in the first row are refused once the flag
    // says the run has not translated yet.
    const std::vector<Case> cases = {
        {{"Marion Cotillard", "Jean-Pierre Léaud", "Juliette Binoche as Anna"},
         "zh-TW",
         true,
         true},
        {{"Downloaded From www.AllSubs.org"}, "zh-TW", true, true},
        {{"Sous-titres : opensubtitles.com"}, "ja", true, true},
        {{"Jean Dupont", "Directed by Paul Martin"}, "ru", true, true},
        {{"Jean Dupont", "Il est parti"}, "ru", true, false},
        {{"Jean Dupont", "Où étais-tu hier soir ?"}, "ar", true, false},
        {{"Qui est Paul Martin ?", "Paul Martin !"}, "zh-TW", true, false},
        {{"Marion Cotillard", "Jean-Pierre Léaud"}, "zh-TW", false, false},
        // Caseless letters are no capitals: an echoed Chinese scene is no translation to Russian.
        {{"我告诉过你们", "她"}, "ru", true, false},
    };
    // The cues get the times 0 to 1, 2 to 3 and so on, taken from the size of the batch before
    // each one is added.
    for (const Case& c : cases) {
        std::vector<SubtitleSegment> batch;
        for (const std::string& text : c.texts)
            batch.push_back({2.0 * static_cast<double>(batch.size()),
                             2.0 * static_cast<double>(batch.size()) + 1.0, text});
        // The batch serves as its own answer, so count and times match exactly and only the check
        // for echoes can refuse it.
        auto matched = match_answer_to_batch(batch, batch, {c.echo_may_be_right, c.target});
        EXPECT_EQ(matched.has_value(), c.accepted) << c.texts.front() << " -> " << c.target;
    }
}

// Lines kept as their source are counted among the lines with words to translate, and many of
// them (at least three, and a tenth) call for a warning.
TEST(AnswerMatching, UnchangedLinesAreCounted) {
    const std::vector<SubtitleSegment> sources = {{0, 1, "Where were you?"},
                                                  {1, 2, "Alice"},
                                                  {2, 3, "I was <i>out</i> there."},
                                                  {3, 4, "Say that again"}};
    const std::vector<SubtitleSegment> translated = {{0, 1, "Where were you?"},
                                                     {1, 2, "Alice"},
                                                     {2, 3, "I was <i>out</i> there."},
                                                     {3, 4, "Redis-le"}};
    const UnchangedLines counted = count_unchanged_lines(sources, translated);
    // The first and third lines are repeated and the fourth is translated, which gives 2 of 3.
    // "Alice" is in neither number, because a name has nothing to translate.
    EXPECT_EQ(counted.unchanged, 2u);
    EXPECT_EQ(counted.translatable, 3u);
    struct Case {
        std::size_t unchanged;
        std::size_t translatable;
        bool many;
    };
    // Both limits are tested at their edge: 2 of 2 is too few although it is everything, 3 of 30
    // is exactly a tenth and counts, and 3 of 31 falls just below. With 0 of 0 the answer must be
    // false as well.
    for (const Case& c : std::vector<Case>{
             {2, 2, false}, {3, 3, true}, {3, 30, true}, {3, 31, false}, {0, 0, false}}) {
        EXPECT_EQ((UnchangedLines{c.unchanged, c.translatable}.many()), c.many)
            << c.unchanged << " of " << c.translatable;
    }
}

// Covers a cancel at two moments: while a request is waiting for its answer, and before the first
// one goes out.
TEST_F(BatchTranslation, ACancelAbortsTheRequestUnderWay) {
    FakeReply held = answer(kGood);
    // The reply is held back for good, so the call can only come back through the cancel check. If
    // that check were not made during the request, the test would not get its answer.
    held.never_answer = true;
    gemini.enqueue("POST", std::string(kLiteStream), held);
    // The callback turns true once the fake has seen a request, which lets the first request out
    // and cancels it on the way. The call must then end without a retry, a wait or a request to
    // the second model.
    auto result = translate_subtitles_with_gemini_and_glossary(
        kBatch, "zh-TW", {}, {}, &sleeper, [this] { return gemini.request_count() > 0; });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Cancelled");
    EXPECT_TRUE(result.error().is(ErrorKind::cancelled));
    EXPECT_EQ(gemini.request_count(), 1u);
    EXPECT_TRUE(sleeper.waits().empty());

    // Cancelled before the first attempt: nothing is sent.
    gemini.clear_requests();
    result = translate_subtitles_with_gemini_and_glossary(kBatch, "zh-TW", {}, {}, &sleeper,
                                                          [] { return true; });
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(ErrorKind::cancelled));
    // The callback is true from the start, so it has to be asked before the first request is sent
    // and not only while one is running.
    EXPECT_EQ(gemini.request_count(), 0u);
}

TEST_F(BatchTranslation, NoKeyNoRequest) {
    // A fatal check, because with the key still in place the rest of the test would prove nothing.
    ASSERT_TRUE(api_keys::delete_api_key("gemini").has_value());
    auto result = translate();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Gemini API key not configured");
    // The missing key is reported before the chain starts: the message names no model, and no
    // reply has been queued for a request.
    EXPECT_EQ(gemini.request_count(), 0u);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::ai_subtitles
