/*
 * Drives the chunk functions and the chunk task against a fake Gemini service and checks what goes
 * out, what comes back and what is logged or reported. A test prepares the fake's replies, runs a
 * chunk of words, then compares the requests, waits, warnings and cues with values built by the
 * helpers at the top. The fixture holds the generation config and the name of a stored prompt,
 * which is made on first use and then shared by the test's cases. The circuit breaker, recorded
 * requests and logs also outlive a case, so the looping tests reset or clear what they go on to
 * check. Replies must be queued before the chunk runs, and after any earlier chunk that should not
 * take them.
 */
#include "commands/subtitle_refine/chunk_task.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/streaming_gemini/streaming_client.h"
#include "commands/subtitle_refine/answer_parsing.h"
#include "commands/subtitle_refine/refine_harness.h"
#include "commands/subtitle_refine/refine_prompt_templates.h"
#include "commands/subtitle_refine/refine_prompts.h"
#include "commands/subtitle_refine/refusal_retry.h"
#include "models/model_presets.h"
#include "platform/http_client.h"
#include "support/soak_checks.h"
#include "utils/json_text.h"

namespace tarnwick::commands::subtitle_refine {
namespace TARNWICK_UNITY_ID {

using namespace std::chrono_literals;
using tarnwick::testing::FakeGemini;
using tarnwick::testing::FakeReply;
using tarnwick::testing::RefineWord;
using tarnwick::testing::RefiningAnswer;
using testing::kGeminiKey;
using testing::kLiteStream;
using testing::plain_words;
using testing::RecordingReporter;
using utils::Json;

// Has to name the model whose streaming path is kLiteStream: replies are queued and requests
// counted on that path, so another model would miss both.
constexpr std::string_view kModel = "gemini-2.5-flash-lite";
const std::string kInstruction = refine_system_instruction("en");

// Explicit sends the name of a stored prompt with a word range; Standalone sends the instruction
// and the chunk's own words in each request.
enum class Mode { Explicit, Standalone };

const char* mode_name(Mode mode) {
    return mode == Mode::Explicit ? "explicit" : "standalone";
}

// The whole text arrives in one event that finishes with STOP. The text need not be JSON, so the
// same helper serves the cases where parsing fails.
FakeReply answer(const std::string& text) {
    return FakeReply::event_stream({FakeGemini::sse_event(text, "STOP", true)});
}

FakeReply api_error(int status, std::string_view google_status) {
    return FakeReply::json(status, FakeGemini::error_body(status, google_status, "denied"));
}

// Without details: a 429 that asks for no wait, so the chunk's own wait applies.
FakeReply bare_api_error(int status, std::string_view google_status) {
    return FakeReply::json(status, FakeGemini::bare_error_body(status, google_status, "denied"));
}

// Two events of an answer, then the connection drops without the closing chunk.
FakeReply cut_stream() {
    // Neither event carries a finish reason, so this is a broken connection and not an answer that
    // ended early. The chunk asks again after it, whereas an answer cut at the token limit is
    // repaired without a second request.
    FakeReply reply = FakeReply::event_stream({FakeGemini::sse_event(R"([{"word_start":10,)"),
                                               FakeGemini::sse_event(R"("word_end":13,)")});
    reply.drop_after = 0;
    return reply;
}

// A model answer of one cue per inclusive word range.
// Cues over the ranges, each saying its words ("w<i>", as plain_words names them).
std::string cues_answer(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
    // The texts are made from the indices alone, without a word list, so a range may lie outside
    // the chunk or even the list. For example {10, 12} gives one cue with word_start 10, word_end
    // 12 and the text "w10 w11 w12".
    Json cues = Json::array();
    for (const auto& [first, last] : ranges) {
        std::string text;
        for (std::uint64_t i = first; i <= last; ++i)
            text += (i == first ? "w" : " w") + std::to_string(i);
        cues.push_back({{"word_start", first}, {"word_end", last}, {"text", text}});
    }
    return utils::dump_json(cues);
}

// The words' texts the cues hold, in order.
std::vector<std::string> cue_words(const std::vector<SubtitleSegment>& cues) {
    // Splitting at blanks discards the cue boundaries, so a test can check that each word is there
    // once and in order without fixing where long cues are split.
    std::vector<std::string> out;
    for (const SubtitleSegment& cue : cues) {
        std::istringstream in(cue.text);
        for (std::string w; in >> w;)
            out.push_back(w);
    }
    return out;
}

// Both ends are inclusive, as in a chunk span, so `last` must be a valid index and not the size of
// the list.
std::vector<std::string> word_texts(const std::vector<SubtitleWord>& words, std::size_t first,
                                    std::size_t last) {
    std::vector<std::string> out;
    for (std::size_t i = first; i <= last; ++i)
        out.push_back(words[i].word);
    return out;
}

// The cues the fake's refining answer gives for words first..last, four words each.
std::vector<SubtitleSegment> fake_cues(const std::vector<SubtitleWord>& words, std::size_t first,
                                       std::size_t last) {
    std::vector<SubtitleSegment> cues;
    // Words 10..19 give the ranges 10..13, 14..17 and 18..19: the last cue takes what is left,
    // which the std::min below cuts off at `last`.
    for (std::size_t from = first; from <= last; from += 4) {
        const std::size_t to = std::min(from + 3, last);
        std::string text;
        for (std::size_t i = from; i <= to; ++i)
            text += (i == from ? "" : " ") + words[i].word;
        // A cue's times are the start of its first word and the end of its last, so the comparison
        // with a result covers timing as well as text.
        cues.push_back({words[from].start, words[to].end, text});
    }
    return cues;
}

// The words as the fake reads them back from a request, for sizing its answers.
std::vector<RefineWord> refine_words(const std::vector<SubtitleWord>& words, std::size_t first,
                                     std::size_t last) {
    // Keeps each word's index in the full list and rounds its times with the prompt's own
    // function. Otherwise the digits in the computed answer, and so its length, could differ from
    // those of the answer really sent.
    std::vector<RefineWord> out;
    for (std::size_t i = first; i <= last; ++i)
        out.push_back({static_cast<long long>(i), words[i].word,
                       prompt_centiseconds(words[i].start), prompt_centiseconds(words[i].end)});
    return out;
}

// Builds the same reply the fake would give and adds up the bytes of its pieces. The expected
// warnings take their "length: N" from this, so they follow the fake's format without a number
// written by hand.
std::size_t answer_length(const std::vector<RefineWord>& words, const RefiningAnswer& options) {
    std::size_t n = 0;
    for (const auto& piece : tarnwick::testing::refining_reply(words, options).pieces)
        n += piece.size();
    return n;
}

// Adds to the harness the two ways of processing a chunk, the set-up of a run and the log filters.
// GoogleTest builds a new fixture for each test, so cache_ is empty when a test begins and lives
// through all of its cases.
class ChunkTask : public testing::RefineHarness {
  protected:
    // Stores the run's shared prompt on the fake, as the run does before its chunks start.
    std::string create_cache(const std::vector<SubtitleWord>& words) {
        // The body holds the instruction and the block of all the words, which is what an explicit
        // request later leaves out.
        const Json body = {
            {"model", "models/" + std::string(kModel)},
            {"systemInstruction", {{"parts", Json::array({{{"text", kInstruction}}})}}},
            {"contents",
             Json::array({{{"role", "user"},
                           {"parts", Json::array({{{"text", build_words_block(words)}}})}}})},
            {"ttl", "3600s"}};
        auto client = platform::HttpClient::create();
        EXPECT_TRUE(client.has_value());
        platform::HttpRequest request;
        request.method = "POST";
        request.url = gemini.origin() + "/v1beta/cachedContents";
        request.headers = {{"Content-Type", "application/json"},
                           {"x-goog-api-key", std::string(kGeminiKey)}};
        request.body = utils::dump_json(body);
        auto response = client->send(request);
        EXPECT_TRUE(response.has_value() && response->status == 200);
        // The request that stored the prompt must not be counted among the chunk's own, since
        // tests compare exact request counts and read sent[0] as the first attempt.
        gemini.clear_requests();
        // A failed send or an answer without a name gives an empty string, which the callers'
        // cache_.empty() check reads as no cache yet.
        return response ? Json::parse(response->body, nullptr, false).value("name", "")
                        : std::string();
    }

    // Calls the function of the chosen mode directly, without the run's counter or reports. The
    // span is passed on as index, first word and inclusive last word.
    Result<ChunkResult> process(Mode mode, const std::vector<SubtitleWord>& words, ChunkSpan chunk,
                                std::uint64_t limit, const RefineContext& ctx) {
        if (mode == Mode::Explicit) {
            // The stored prompt holds the words of the first call and is not made again. A test
            // must therefore keep to one word list for all its explicit calls, or the indices
            // would refer to other words.
            if (cache_.empty())
                cache_ = create_cache(words);
            return process_chunk_with_retry(kGeminiKey, cache_, kModel, words, config_, chunk.index,
                                            chunk.start, chunk.end, limit, ctx);
        }
        return process_chunk_standalone(kGeminiKey, kModel, kInstruction, words, config_,
                                        chunk.index, chunk.start, chunk.end, limit, ctx);
    }

    // A run of one mode over `words`; its counter starts at 0.
    void prepare_run(ChunkRun& run, Mode mode, const std::vector<SubtitleWord>& words,
                     std::uint64_t chunk_count) {
        // Fills in what a run shares between its chunks. Reporter and bound keep their defaults; a
        // test that needs them sets them afterwards.
        run.api_key = std::string(kGeminiKey);
        run.model_id = std::string(kModel);
        run.words = std::make_shared<const std::vector<SubtitleWord>>(words);
        run.generation_config = config_;
        run.system_instruction = kInstruction;
        run.words_block = build_words_block(words);
        // Makes a cache for this run alone and does not touch cache_. In the other mode the cache
        // name stays unset, which matters because a name wins over the standalone flag.
        if (mode == Mode::Explicit)
            run.cache_name = create_cache(words);
        run.standalone = mode == Mode::Standalone;
        run.chunk_count = chunk_count;
        // The harness's context; a test that cancels replaces it after this call.
        run.context = context();
    }

    // The chunk task's own warnings, in order.
    std::vector<std::string> chunk_warnings() const {
        std::vector<std::string> out;
        // Character 6 is the first one after "Chunk ", so "Chunk 1 API error" passes and "Chunk
        // truncated" does not. The size check comes first so that a message of just those six
        // characters is not read past its text.
        for (const auto& m : messages(logger::Level::Warn))
            // Not the parser's own "Chunk truncated: ..." line.
            if ((m.starts_with("Chunk ") && m.size() > 6 && std::isdigit(m[6]) != 0) ||
                m.starts_with("Rate limited on chunk ") || m.starts_with("[Sub:Refine] "))
                out.push_back(m);
        return out;
    }

    // The retry announcements are logged at debug level, so they are collected apart from the
    // warnings and compared on their own.
    std::vector<std::string> retry_lines() const {
        std::vector<std::string> out;
        for (const auto& m : messages(logger::Level::Debug))
            if (m.starts_with("[Sub:Refine] Retry "))
                out.push_back(m);
        return out;
    }

    // Run at the head of each case. The breaker is reached through a global function, so the
    // failures of one case, above all the case that opens it, would have the next case's requests
    // refused unsent. cache_ is kept on purpose.
    void restart() {
        gemini_circuit_breaker::gemini_circuit_breaker().reset();
        gemini.clear_requests();
        logs.clear();
    }

    // Read by process and prepare_run at the time of the call, so a test can put another preset's
    // config here for a single case.
    Json config_ = models::refine::GEMINI_2_5_FLASH_LITE.llm_config.to_gemini_json();
    // Empty until an explicit call needs it.
    std::string cache_;
};

// ---------------------------------------------------------------------------------------
// Attempts and retries

struct RetryCase {
    // One row of the attempts table, run in both modes. The expectations are the same for both,
    // apart from the one warning that explicit_first holds.
    std::string name;
    std::vector<FakeReply> replies;  // queued; then the fake refines the words it is asked for
    std::uint64_t attempt_limit = 3;
    bool open_breaker = false;
    // Requests that reach the streaming route; an attempt refused by the breaker is not among
    // them.
    std::size_t requests;
    // One entry per retry, in whole waits: the test cuts them into slices itself and also derives
    // the expected retry lines from them.
    std::vector<std::chrono::seconds> waits;
    std::vector<std::string> warnings;  // each a prefix of the logged warning at its place
    std::optional<std::string> error;   // a prefix of the error text; none: the fake's cues
    std::optional<std::string> explicit_first{};  // a warning only the explicit mode logs first
};

std::vector<RetryCase> retry_cases() {
    // The expected error texts are prefixes, so what the service's message adds after them is left
    // open.
    const std::string e500 = "API error (500): provider_status=INTERNAL http_status=500";
    const std::string e401 = "API error (401): provider_status=UNAUTHENTICATED http_status=401 - Invalid API key (Gemini)";
    // Stops before the number of seconds, which depends on how much of the cooldown is left when
    // the request is refused.
    const std::string cooldown =
        "Gemini service cooldown is active, skipping Gemini request for about ";
    // Three attempts have two waits, 2 s and 4 s, as none follows the last. The breaker's warning
    // says attempt 1 while the final error says 0 attempts, because the latter counts what was
    // sent. The "length: 41" is the byte count of the sentence the fake answers with. Faults in an
    // answer's content end the chunk after one request; only the 500, the bare 429 and the cut
    // stream are tried again.
    return {
        {"HTTP 500 throughout",
         std::vector<FakeReply>(3, api_error(500, "INTERNAL")),
         3,
         false,
         3,
         {2s, 4s},
         {"Chunk 1 API error (attempt 1): " + e500, "Chunk 1 API error (attempt 2): " + e500,
          "Chunk 1 API error (attempt 3): " + e500},
         "Chunk 1 failed after 3 attempts: " + e500},
        {"HTTP 401 is final, after one attempt",
         {api_error(401, "UNAUTHENTICATED")},
         3,
         false,
         1,
         {},
         {"Chunk 1 API error (attempt 1): " + e401},
         "Chunk 1 failed after 1 attempt: " + e401},
        {"an open breaker refuses unsent, and is not retried",
         {},
         3,
         true,
         0,
         {},
         {"Chunk 1 API error (attempt 1): " + cooldown},
         "Chunk 1 failed after 0 attempts: " + cooldown},
        {"rate limited, retried after the normal wait",
         {bare_api_error(429, "RESOURCE_EXHAUSTED")},
         3,
         false,
         2,
         {2s},
         {"Rate limited on chunk 1 (attempt 1), will retry..."},
         std::nullopt},
        {"a broken stream is retried",
         {cut_stream()},
         3,
         false,
         2,
         {2s},
         {"Chunk 1 API error (attempt 1): "},
         std::nullopt},
        // The parse error quotes the answer, whose "error 500" must not read as a server
        // status.
        {"an answer that is no JSON is not asked again",
         {answer("Server error 500, please try again later.")},
         3,
         false,
         1,
         {},
         {"Chunk 1 parse error (attempt 1): Failed to parse and fix JSON: "},
         "Chunk 1 failed after 1 attempt: Failed to parse and fix JSON: ",
         "[Sub:Refine] Streaming response JSON invalid (length: 41), returning as-is"},
        {"an empty array is not asked again",
         {answer("[]")},
         3,
         false,
         1,
         {},
         {"Chunk 1 parse error (attempt 1): Empty segments array"},
         "Chunk 1 failed after 1 attempt: Empty segments array"},
        {"cues outside the word list keep nothing",
         {answer(cues_answer({{40, 41}}))},
         3,
         false,
         1,
         {},
         {"[Sub:Refine] Dropped 1 cues outside word range 10..19",
          "Chunk 1 parse error (attempt 1): Failed to reconstruct segments from word indices"},
         "Chunk 1 failed after 1 attempt: Failed to reconstruct segments from word indices"},
        {"attempt limit 0 sends nothing",
         {},
         0,
         false,
         0,
         {},
         {},
         "Chunk 1 failed after 0 attempts: "},
    };
}

TEST_F(ChunkTask, AttemptsWaitAndGiveUpAsTheErrorDecides) {
    const auto words = plain_words(20);
    // Index 1, words 10 to 19 inclusive. The chunk does not begin at word 0, so an index counted
    // from the chunk's start instead of the list's would give the wrong words.
    const ChunkSpan chunk{1, 10, 19};
    for (const Mode mode : {Mode::Explicit, Mode::Standalone}) {
        for (const RetryCase& c : retry_cases()) {
            SCOPED_TRACE(std::string(mode_name(mode)) + ": " + c.name);
            restart();
            // The standing reply once the queued ones are used up; a case that expects success
            // gets its cues from here.
            gemini.set_refining_answer({});
            if (c.open_breaker) {
                // Three recorded connection failures are enough to open the breaker, so the chunk
                // meets it open at its first attempt.
                for (int i = 0; i < 3; ++i)
                    gemini_circuit_breaker::record_gemini_failure(Error(
                        "Connection failed: connection reset by peer", ErrorKind::unavailable));
            }
            // The cache is made before the replies are queued on the generation route.
            if (mode == Mode::Explicit && cache_.empty())
                cache_ = create_cache(words);
            for (const auto& reply : c.replies)
                gemini.enqueue("POST", std::string(kLiteStream), reply);

            // New for each case, so that its list of waits holds this case's waits only.
            tarnwick::testing::FakeSleeper local_sleeper;

            // The empty first member means no cancel check: these cases end by result or by error,
            // not by a stop.
            auto result =
                process(mode, words, chunk, c.attempt_limit, RefineContext{{}, &local_sleeper});

            EXPECT_EQ(requests_to(kLiteStream), c.requests);
            // Each wait is slept in slices of at most 2 s, so a cancel cuts it short.
            std::vector<std::chrono::milliseconds> waits;
            // A wait of 4 s becomes 2 s and 2 s, and one of 2 s stays whole, so the case with
            // waits of 2 s and 4 s expects three slices of 2 s.
            for (const std::chrono::seconds wait : c.waits)
                for (auto left = std::chrono::milliseconds(wait); left > 0ms; left -= 2s)
                    waits.push_back(std::min<std::chrono::milliseconds>(left, 2s));
            EXPECT_EQ(local_sleeper.waits(), waits);
            std::vector<std::string> retries;
            // Retry k is announced before attempt k + 1, so the first line is "Retry 1" with the
            // first wait. Only the standalone mode adds its name to the line.
            for (std::size_t k = 1; k <= c.waits.size(); ++k)
                retries.push_back(fmt::format("[Sub:Refine] Retry {} for chunk 1{}, waiting {}s...",
                                              k, mode == Mode::Standalone ? " (standalone)" : "",
                                              c.waits[k - 1].count()));
            EXPECT_EQ(retry_lines(), retries);
            std::vector<std::string> expected = c.warnings;
            // This warning comes from reading the stream, before the answer is parsed, so it
            // stands ahead of the chunk's parse error.
            if (mode == Mode::Explicit && c.explicit_first)
                expected.insert(expected.begin(), *c.explicit_first);
            const auto warnings = chunk_warnings();
            // Has to be an ASSERT: the loop below indexes both lists by the same i.
            ASSERT_EQ(warnings.size(), expected.size()) << ::testing::PrintToString(warnings);
            for (std::size_t i = 0; i < warnings.size(); ++i)
                EXPECT_TRUE(warnings[i].starts_with(expected[i])) << warnings[i];
            if (c.error) {
                ASSERT_FALSE(result.has_value());
                EXPECT_TRUE(result.error().message.starts_with(*c.error)) << result.error().message;
                // With no attempt made there is no cause to append, so the text must end right
                // after the colon and blank, which a prefix check alone would not show.
                if (c.attempt_limit == 0) {
                    EXPECT_EQ(result.error().message, *c.error);
                }
            } else {
                ASSERT_TRUE(result.has_value()) << result.error().message;
                EXPECT_EQ(result->chunk_index, 1U);
                // Successful cases must give the fake's own cues exactly, so nothing of the failed
                // attempt before them may remain.
                EXPECT_EQ(result->segments, fake_cues(words, 10, 19));
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// What an answer comes to

TEST_F(ChunkTask, OnlyTheExplicitModeWarnsOfAnAnswerThatStopsShort) {
    // Ten words more than the chunks need: words 3000..3009 exist but lie beyond this chunk, so
    // the cue ending at 3005 further down is dropped for leaving the chunk, not for leaving the
    // list.
    const auto words = plain_words(3010);
    const ChunkSpan chunk{1, 1500, 2999};
    const std::string incomplete = "[Sub:Refine] Chunk 1 incomplete: expected end=2999, got 2990";
    const std::string standalone_done = "Chunk 1 (standalone) completed: ";
    struct Case {
        Mode mode;
        std::uint64_t last_word;
        std::vector<std::string> warnings;
        // Whether the log has the completion line of the standalone mode, which shows that the
        // chosen function really ran.
        bool standalone_line;
    };
    // Ending at 2990 leaves out words 2991..2999. Both modes put them back, but only the explicit
    // one says so; the third row shows that it is silent when the answer reaches 2999.
    const std::vector<Case> cases = {
        {Mode::Explicit, 2990, {incomplete}, false},
        {Mode::Standalone, 2990, {}, true},
        {Mode::Explicit, 2999, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(mode_name(c.mode)) + " ending at " + std::to_string(c.last_word));
        restart();
        if (c.mode == Mode::Explicit && cache_.empty())
            cache_ = create_cache(words);
        // Two cues meeting at 1999 and 2000, so the only gap is the one at the end.
        gemini.enqueue("POST", std::string(kLiteStream),
                       answer(cues_answer({{1500, 1999}, {2000, c.last_word}})));

        auto result = process(c.mode, words, chunk, 3, context());

        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->chunk_index, 1U);
        // Long cues are split at word gaps, and the words the answer left out come back.
        EXPECT_EQ(cue_words(result->segments), word_texts(words, 1500, 2999));
        EXPECT_EQ(result->segments.front().start, words[1500].start);
        // An answer that stops short is accepted and completed, not asked for again.
        EXPECT_EQ(requests_to(kLiteStream), 1U);
        EXPECT_EQ(chunk_warnings(), c.warnings);
        EXPECT_EQ(logs.any_line_contains(standalone_done), c.standalone_line);
    }

    // A cue that runs past the chunk's last word names the next chunk's words: it is dropped,
    // and what is left stops short.
    restart();
    if (cache_.empty())
        cache_ = create_cache(words);
    // The second cue is dropped whole and not trimmed to 2999, so the last word covered is 1999
    // and words 2000..2999 all have to come from the first pass.
    gemini.enqueue("POST", std::string(kLiteStream),
                   answer(cues_answer({{1500, 1999}, {2000, 3005}})));
    auto result = process(Mode::Explicit, words, chunk, 3, context());
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(cue_words(result->segments), word_texts(words, 1500, 2999));
    EXPECT_EQ(chunk_warnings(),
              (std::vector<std::string>{"[Sub:Refine] Dropped 1 cues outside word range 1500..2999",
                                        "[Sub:Refine] Chunk 1 incomplete: expected end=2999, got "
                                        "1999"}));
}

TEST_F(ChunkTask, CutAndWrappedAnswersArePreparedForTheParser) {
    const auto words = plain_words(20);
    const ChunkSpan chunk{1, 10, 19};
    // The same ten words the fake will read from the request, which makes the computed answer
    // lengths agree with the logged ones.
    const auto asked = refine_words(words, 10, 19);
    const auto all_cues = fake_cues(words, 10, 19);
    // Takes the reply's options because a cut answer is shorter than a whole one, and the warning
    // gives the length received, before any repair.
    const auto max_tokens = [&](const RefiningAnswer& a) {
        return fmt::format(
            "[Sub:Refine] Streaming response hit MAX_TOKENS (length: {}), attempting JSON repair",
            answer_length(asked, a));
    };
    struct Case {
        std::string name;
        RefiningAnswer reply;
        std::vector<SubtitleSegment> cues;
        std::vector<std::string> explicit_warnings;  // the standalone mode lacks the last two kinds
        std::vector<std::string> standalone_warnings;
    };
    // 100 bytes end inside the second cue; the repair keeps the first.
    const RefiningAnswer cut{.cut_at_bytes = 100};
    // Complete JSON that still ends for reaching the token limit: the warning appears, yet no cue
    // is lost.
    const RefiningAnswer whole_at_limit{.max_tokens = true};
    const RefiningAnswer fenced{.fenced = true};
    const RefiningAnswer trailing{.trailing_comma = true};
    // In the first row the model's second and third cues, 14..17 and 18..19, are gone. Their six
    // words return as one cue, which tells restored words from refined ones. Only the explicit
    // mode also reports the gap, with 13 as the last word covered.
    const std::vector<Case> cases = {
        // The words after the repaired cue come back from the first pass.
        {"cut at the token limit and repaired",
         cut,
         {all_cues[0], {words[14].start, words[19].end, "w14 w15 w16 w17 w18 w19"}},
         {max_tokens(cut), "[Sub:Refine] Chunk 1 incomplete: expected end=19, got 13"},
         {max_tokens(cut)}},
        {"whole answer at the token limit",
         whole_at_limit,
         all_cues,
         {max_tokens(whole_at_limit)},
         {max_tokens(whole_at_limit)}},
        {"fenced answer passed on as it is",
         fenced,
         all_cues,
         {fmt::format("[Sub:Refine] Streaming response JSON invalid (length: {}), returning as-is",
                      answer_length(asked, fenced))},
         {}},
        {"trailing comma repaired before the parser", trailing, all_cues, {}, {}},
    };
    for (const Mode mode : {Mode::Explicit, Mode::Standalone}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode_name(mode)) + ": " + c.name);
            restart();
            gemini.set_refining_answer(c.reply);

            auto result = process(mode, words, chunk, 3, context());

            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(result->segments, c.cues);
            // Each of these faults is mended from the answer at hand, so none may cost a second
            // request.
            EXPECT_EQ(requests_to(kLiteStream), 1U);
            EXPECT_EQ(chunk_warnings(),
                      mode == Mode::Explicit ? c.explicit_warnings : c.standalone_warnings);
        }
    }
}

// An answer the hold refuses: its first cue says what its words say, the other four are
// blank.
std::string refused_answer() {
    Json cues = Json::array();
    // Gives the ranges 10..11, 12..13 and so on to 18..19. Together they cover the chunk exactly,
    // so the refusal can only come from the texts: eight of the ten words are left unsaid.
    for (std::uint64_t first = 10; first <= 18; first += 2) {
        const std::string text =
            first == 10 ? "w10 w11" : std::string();
        cues.push_back({{"word_start", first}, {"word_end", first + 1}, {"text", text}});
    }
    return utils::dump_json(cues);
}

// Asked again unchanged, a model gives the refused answer again: the one attempt after a
// refusal changes the temperature where the preset sets one, and tells the model why where it
// leaves the service its default (Gemini 3); a second refusal fails the chunk as refused,
// nothing of either answer kept (the run writes its first pass).
TEST_F(ChunkTask, ARefusedAnswerIsAskedForOnceMoreInAnotherWay) {
    const auto words = plain_words(20);
    const ChunkSpan chunk{1, 10, 19};
    const Json gemini3 = models::refine::GEMINI_3_1_FLASH_LITE.llm_config.to_gemini_json();
    // The Gemini 3 row relies on this. If the preset set a temperature, the checks below would
    // take the other branch and the added note would go untested.
    ASSERT_FALSE(gemini3.contains("temperature"));
    struct Case {
        std::string name;
        Json config;
        std::vector<FakeReply> replies;
        std::size_t requests;
        bool refined;  // else failed as refused
    };
    // With one refused reply queued, the second request falls through to the fake's normal
    // refining answer; with two queued, both attempts are refused.
    const std::vector<Case> cases = {
        {"refused, then refined", config_, {answer(refused_answer())}, 2, true},
        {"refused twice", config_, {answer(refused_answer()), answer(refused_answer())}, 2, false},
        {"Gemini 3: refused, then refined", gemini3, {answer(refused_answer())}, 2, true},
    };
    for (const Mode mode : {Mode::Explicit, Mode::Standalone}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode_name(mode)) + ": " + c.name);
            restart();
            gemini.set_refining_answer({});
            if (mode == Mode::Explicit && cache_.empty())
                cache_ = create_cache(words);
            for (const auto& reply : c.replies)
                gemini.enqueue("POST", std::string(kLiteStream), reply);
            // process reads config_, so the case's config is swapped in for this one call and put
            // back before an ASSERT can leave the test.
            const Json kept = config_;
            config_ = c.config;
            auto result = process(mode, words, chunk, 3, context());
            config_ = kept;

            ASSERT_EQ(result.has_value(), c.refined);
            const auto sent = gemini.requests_to("POST", kLiteStream);
            // Guards sent[1] below. Each row expects two requests, so a refusal that led to no
            // second attempt, or to a third, stops here.
            ASSERT_EQ(sent.size(), c.requests);
            const Json first = Json::parse(sent[0].body);
            const Json second = Json::parse(sent[1].body);
            // The first attempt must go out with the preset unchanged; the change belongs to the
            // second alone.
            EXPECT_EQ(first["generationConfig"], c.config);
            const std::string first_prompt = first["contents"][0]["parts"][0]["text"];
            const std::string second_prompt = second["contents"][0]["parts"][0]["text"];
            if (c.config.contains("temperature")) {
                Json moved = c.config;
                // The second attempt is exactly 0.5 lower, so a preset of 1.0 would go out as 0.5,
                // and the rest of the config must stay equal.
                moved["temperature"] = c.config["temperature"].get<double>() - 0.5;
                EXPECT_EQ(second["generationConfig"], moved);
                EXPECT_EQ(second_prompt, first_prompt);
            } else {
                EXPECT_EQ(second["generationConfig"], c.config);
                // The note is appended to the same prompt, so the range and any words in it are
                // sent again as they were.
                EXPECT_EQ(second_prompt, first_prompt + std::string(kRefusalNote));
            }
            if (c.refined) {
                EXPECT_EQ(result->segments, fake_cues(words, 10, 19));
            } else {
                // The failure keeps its mark as a refusal although its message is wrapped in the
                // usual "failed after" text.
                EXPECT_TRUE(is_refusal(result.error()));
                EXPECT_EQ(result.error().message,
                          "Chunk 1 failed after 2 attempts: " + std::string(kUnfaithfulAnswer));
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// What goes out

TEST_F(ChunkTask, TheExplicitRequestNamesTheCacheAndCarriesOnlyTheRangePrompt) {
    gemini.set_refining_answer({});
    const auto words = plain_words(3000);

    auto result = process(Mode::Explicit, words, {1, 1500, 2999}, 3, context());

    ASSERT_TRUE(result.has_value()) << result.error().message;
    const auto sent = gemini.requests_to("POST", kLiteStream);
    ASSERT_EQ(sent.size(), 1U);
    // Built after the call because process fills cache_ on first use. The instruction and the
    // words do not appear here, since the stored prompt holds them.
    const Json expected = {
        {"cachedContent", cache_},
        {"contents",
         Json::array({{{"parts", Json::array({{{"text", build_chunk_range_prompt(1500, 2999)}}})},
                       {"role", "user"}}})},
        {"generationConfig", config_}};
    // Compared as text over the whole body, so an extra member would fail as surely as a missing
    // one.
    EXPECT_EQ(sent[0].body, utils::dump_json(expected));
    EXPECT_EQ(sent[0].target, std::string(kLiteStream) + "?alt=sse");
    EXPECT_EQ(sent[0].header("x-goog-api-key"), std::string(kGeminiKey));
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
}

// The words run to 2399, so the chunk has 900 of them and is not a full 1500.
TEST_F(ChunkTask, TheStandaloneRequestCarriesTheInstructionAndTheChunksOwnWords) {
    gemini.set_refining_answer({});
    const auto words = plain_words(2400);

    // An empty instruction is still sent as a part with empty text: the member is not left out,
    // and the body keeps its four members.
    for (const std::string& instruction : {kInstruction, std::string()}) {
        SCOPED_TRACE(instruction.empty() ? "empty instruction" : "instruction");
        gemini.clear_requests();
        // Called directly because process passes kInstruction in every case.
        auto result = process_chunk_standalone(kGeminiKey, kModel, instruction, words, config_, 1,
                                               1500, 2399, 3, context());

        ASSERT_TRUE(result.has_value()) << result.error().message;
        // 900 words at four to a cue.
        EXPECT_EQ(result->segments.size(), 225U);
        const auto sent = gemini.requests_to("POST", kLiteStream);
        ASSERT_EQ(sent.size(), 1U);
        const Json body = Json::parse(sent[0].body);
        EXPECT_EQ(body["systemInstruction"],
                  (Json{{"parts", Json::array({{{"text", instruction}}})}}));
        EXPECT_EQ(body["safetySettings"], streaming_gemini::gemini_safety_settings());
        EXPECT_EQ(body["generationConfig"], config_);
        // The four are the instruction, the safety settings, the generation config and the
        // contents, so a cachedContent member would show up here.
        EXPECT_EQ(body.size(), 4U);
        ASSERT_EQ(body["contents"].size(), 1U);
        EXPECT_EQ(body["contents"][0]["role"], "user");
        const std::string prompt = body["contents"][0]["parts"][0]["text"];
        // The prompt counts parts from 1, so chunk index 1 is written as part 2.
        EXPECT_EQ(prompt, build_standalone_chunk_prompt(2, 1500, 2399, words));
        EXPECT_TRUE(
            prompt.starts_with("This is part 2 of the word-level transcription data "
                               "(index 1500 to 2399, 900 words total):"))
            << prompt.substr(0, 120);
        // The word array opens with the chunk's first word under its index in the full list, and
        // the word before it must not appear.
        EXPECT_NE(prompt.find("[[1500,\"w1500\","), std::string::npos);
        EXPECT_EQ(prompt.find("[1499,"), std::string::npos);
    }
}

// ---------------------------------------------------------------------------------------
// The task: counter and reports

TEST_F(ChunkTask, ReportsFollowTheOrderInWhichChunksFinish) {
    // The chunks run one after another in the order 0, 2, 1, so a number that follows finishing
    // order can be told from one that follows the chunk index.
    gemini.set_refining_answer({});
    auto reporter = std::make_shared<RecordingReporter>();
    ChunkRun run;
    prepare_run(run, Mode::Explicit, plain_words(4500), 3);
    run.reporter = reporter;
    // A single 401 is queued and the first chunk run takes it; the other two get the refining
    // answer.
    gemini.enqueue("POST", std::string(kLiteStream), api_error(401, "UNAUTHENTICATED"));

    const std::string failure =
        "Chunk 0 failed after 1 attempt: API error (401): provider_status=UNAUTHENTICATED "
        "http_status=401 - Invalid API key (Gemini)";
    auto first = run_chunk_task(run, {0, 0, 1499});
    auto second = run_chunk_task(run, {2, 3000, 4499});
    auto third = run_chunk_task(run, {1, 1500, 2999});

    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message, failure);
    ASSERT_TRUE(second.has_value() && third.has_value());
    EXPECT_EQ(second->chunk_index, 2U);
    EXPECT_EQ(third->chunk_index, 1U);
    // The failed chunk counts too, which is why the first completion below reads 2/3 and not 1/3.
    EXPECT_EQ(run.completed.load(), 3U);

    const auto reports = reporter->reports();
    ASSERT_EQ(reports.size(), 3U);
    EXPECT_EQ(reports[0].chunk_type, "chunk_error");
    EXPECT_EQ(reports[0].content, "Chunk 0 failed: " + failure);
    ASSERT_TRUE(reports[0].metadata.has_value());
    EXPECT_EQ(utils::dump_json(*reports[0].metadata),
              utils::dump_json(Json{{"chunk_id", 0}, {"error", failure}}));
    // Signed and unsigned numbers dump to the same text, so the type needs a check of its own.
    EXPECT_TRUE((*reports[0].metadata)["chunk_id"].is_number_unsigned());

    // The number in the text is how many chunks have finished, while chunk_id is the index: chunk
    // 1 finishes last and reads "Chunk 3/3". Each has 1500 words in cues of four, hence 375.
    const std::vector<std::pair<std::string, std::string>> completes = {
        {"Chunk 2/3 completed: 375 subtitle segments",
         R"({"chunk_id":2,"completed":2,"end_idx":4499,"segment_count":375,"start_idx":3000,"total_chunks":3})"},
        {"Chunk 3/3 completed: 375 subtitle segments",
         R"({"chunk_id":1,"completed":3,"end_idx":2999,"segment_count":375,"start_idx":1500,"total_chunks":3})"},
    };
    for (std::size_t i = 0; i < completes.size(); ++i) {
        // Report 0 is the failure, so the completions start one place later.
        const auto& r = reports[i + 1];
        EXPECT_EQ(r.chunk_type, "chunk_complete");
        EXPECT_EQ(r.content, completes[i].first);
        ASSERT_TRUE(r.metadata.has_value());
        EXPECT_EQ(utils::dump_json(*r.metadata), completes[i].second);
        for (const auto& [key, value] : r.metadata->items())
            EXPECT_TRUE(value.is_number_unsigned()) << key;
    }
}

TEST_F(ChunkTask, TheLastChunkToFinishReportsTheChunkCount) {
    gemini.set_refining_answer({});
    auto reporter = std::make_shared<RecordingReporter>();
    ChunkRun run;
    prepare_run(run, Mode::Standalone, plain_words(4500), 3);
    run.reporter = reporter;

    // Chunk 0 is left until last, so that its "3/3" can only come from the counter.
    ASSERT_TRUE(run_chunk_task(run, {2, 3000, 4499}).has_value());
    ASSERT_TRUE(run_chunk_task(run, {1, 1500, 2999}).has_value());
    // 250 cues of six words.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    // Ranges 0..5, 6..11 and so on to 1494..1499, which cover the chunk without a gap.
    for (std::uint64_t j = 0; j < 250; ++j)
        ranges.emplace_back(j * 6, j * 6 + 5);
    // Queued only now, or the first chunk above would have taken it.
    gemini.enqueue("POST", std::string(kLiteStream), answer(cues_answer(ranges)));
    auto last = run_chunk_task(run, {0, 0, 1499});

    ASSERT_TRUE(last.has_value()) << last.error().message;
    // Six-word cues pass through unsplit and unmerged; the count of 250, unlike the fake's usual
    // 375, shows the queued answer was used.
    EXPECT_EQ(last->segments.size(), 250U);
    const auto reports = reporter->reports();
    ASSERT_EQ(reports.size(), 3U);
    EXPECT_EQ(reports[2].chunk_type, "chunk_complete");
    EXPECT_EQ(reports[2].content, "Chunk 3/3 completed: 250 subtitle segments");
    ASSERT_TRUE(reports[2].metadata.has_value());
    EXPECT_EQ(
        utils::dump_json(*reports[2].metadata),
        R"({"chunk_id":0,"completed":3,"end_idx":1499,"segment_count":250,"start_idx":0,"total_chunks":3})");
}

// However many tries are left, a chunk whose work passes its bound gives up with its own
// failure (which the run keeps the first pass for), its wait ended as a cancel would end it.
TEST_F(ChunkTask, AChunkGivesUpAtItsBoundInEveryMode) {
    using namespace std::chrono_literals;
    const auto words = plain_words(20);
    // The mode decides whether prepare_run makes a cache and the third value is the run's flag;
    // neither of the two gives the implicit cache.
    for (const auto& [name, mode, standalone] :
         {std::tuple{"explicit cache", Mode::Explicit, false},
          {"standalone", Mode::Standalone, true},
          {"implicit cache", Mode::Standalone, false}}) {
        SCOPED_TRACE(name);
        // The wildcard covers both the streaming and the plain generation path, as the implicit
        // cache uses the latter. Storing a prompt goes to another path and still succeeds.
        gemini.route("POST", "/v1beta/models/*",
                     [](const auto&) { return api_error(500, "INTERNAL"); });
        gemini_circuit_breaker::gemini_circuit_breaker().reset();
        auto reporter = std::make_shared<RecordingReporter>();
        ChunkRun run;
        prepare_run(run, mode, words, 2);
        // Overrides the flag that prepare_run derived from the mode.
        run.standalone = standalone;
        run.reporter = reporter;
        // The first try fails at once; the wait of 4 s before the third passes the bound.
        run.bound = 3s;

        auto result = run_chunk_task(run, {1, 10, 19}, 3);

        ASSERT_FALSE(result.has_value());
        // The bound's own message stands in place of the last HTTP 500, with a kind that marks the
        // service as unavailable.
        EXPECT_EQ(result.error().message, "Chunk 1 gave up after 3 s without an answer");
        EXPECT_EQ(result.error().kind, ErrorKind::unavailable);
        // After the first failure the wait of 2 s fits within 3 s, so a second request goes out; a
        // further 4 s would make 6 s, so there is no third.
        EXPECT_EQ(gemini.requests_to("POST", "/v1beta/models/*").size(), 2U);
        const auto reports = reporter->reports();
        ASSERT_EQ(reports.size(), 1U);
        EXPECT_EQ(reports[0].chunk_type, "chunk_error");
        EXPECT_EQ(reports[0].content,
                  "Chunk 1 failed: Chunk 1 gave up after 3 s without an answer");
        // Requests are counted anew for each mode.
        gemini.clear_requests();
    }
}

TEST_F(ChunkTask, TheRunsCacheNameAndFlagChooseTheRequest) {
    gemini.set_refining_answer({});
    const auto words = plain_words(20);
    // The implicit cache uses the plain generation call, not the streaming one, so the path alone
    // tells it from the other two kinds.
    const std::string generate = "/v1beta/models/gemini-2.5-flash-lite:generateContent";
    struct Case {
        std::string name;
        bool cache;
        bool standalone;
        std::string path;
        std::string body_key;  // a member only that mode's body has
    };
    // All four combinations of name and flag. The flag matters only when there is no cache name.
    const std::vector<Case> cases = {
        {"a cache name wins over the flag", true, true, std::string(kLiteStream), "cachedContent"},
        {"a cache name alone", true, false, std::string(kLiteStream), "cachedContent"},
        {"the flag without a cache name", false, true, std::string(kLiteStream), "safetySettings"},
        {"neither: the implicit cache", false, false, generate, "systemInstruction"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkRun run;
        // The mode here serves only to decide whether a cache is made; the flag is then set from
        // the row, so the two vary independently.
        prepare_run(run, c.cache ? Mode::Explicit : Mode::Standalone, words, 2);
        run.standalone = c.standalone;

        auto result = run_chunk_task(run, {1, 10, 19});

        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->segments, fake_cues(words, 10, 19));
        // Takes requests on every path, so a chunk that also tried another route would fail the
        // count. The one that stored the prompt has already been cleared.
        const auto sent = gemini.requests();
        ASSERT_EQ(sent.size(), 1U);
        EXPECT_EQ(sent[0].path, c.path);
        const Json body = Json::parse(sent[0].body);
        EXPECT_TRUE(body.contains(c.body_key)) << sent[0].body.substr(0, 200);
        EXPECT_EQ(body.contains("cachedContent"), c.cache);
        gemini.clear_requests();
    }
}

// The run's reporter is left unset. A failure and a success are both tried, since each path has a
// report to skip and a counter to advance.
TEST_F(ChunkTask, WithoutAReporterTheResultIsTheModesAndTheCounterStillAdvances) {
    gemini.set_refining_answer({});
    const auto words = plain_words(20);
    ChunkRun run;
    prepare_run(run, Mode::Standalone, words, 2);
    gemini.enqueue("POST", std::string(kLiteStream), api_error(401, "UNAUTHENTICATED"));

    auto failed = run_chunk_task(run, {0, 0, 9});
    EXPECT_EQ(run.completed.load(), 1U);
    auto refined = run_chunk_task(run, {1, 10, 19});
    EXPECT_EQ(run.completed.load(), 2U);

    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message,
              "Chunk 0 failed after 1 attempt: API error (401): provider_status=UNAUTHENTICATED "
              "http_status=401 - Invalid API key (Gemini)");
    ASSERT_TRUE(refined.has_value()) << refined.error().message;
    EXPECT_EQ(refined->chunk_index, 1U);
    EXPECT_EQ(refined->segments, fake_cues(words, 10, 19));
}

// Five chunks share one run from five threads. Each must read its completion number from its own
// increment: reading the counter separately afterwards could give two chunks the same number.
TEST_F(ChunkTask, ChunksFinishingTogetherGetDistinctCompletionCounts) {
    gemini.set_refining_answer({});
    auto reporter = std::make_shared<RecordingReporter>();
    ChunkRun run;
    prepare_run(run, Mode::Explicit, plain_words(200), 5);
    run.reporter = reporter;

    {
        // The inner block matters: std::jthread joins on destruction, so all the tasks have ended,
        // and their references to `run` with them, before the counter and reports are read.
        std::vector<std::jthread> tasks;
        // Forty words each: chunk 0 has 0..39, chunk 1 has 40..79, and chunk 4 ends at 199, the
        // last word.
        for (std::uint64_t i = 0; i < 5; ++i)
            tasks.emplace_back([&run, i] { (void)run_chunk_task(run, {i, i * 40, i * 40 + 39}); });
    }

    EXPECT_EQ(run.completed.load(), 5U);
    // Sets, because the order of finishing is open. A number given twice would collapse into one
    // entry and leave the set short of five.
    std::set<std::uint64_t> counts;
    std::set<std::uint64_t> chunks;
    for (const auto& r : reporter->reports()) {
        // An ASSERT because an error report has no "completed" member to read below.
        ASSERT_EQ(r.chunk_type, "chunk_complete") << r.content;
        counts.insert((*r.metadata)["completed"].get<std::uint64_t>());
        chunks.insert((*r.metadata)["chunk_id"].get<std::uint64_t>());
    }
    EXPECT_EQ(counts, (std::set<std::uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(chunks, (std::set<std::uint64_t>{0, 1, 2, 3, 4}));
}

// ---------------------------------------------------------------------------------------
// Cancellation

// Sets the flag when the task starts to wait, as a user stopping between attempts would.
struct CancelOnWait final : utils::Sleeper {
    // Not owned; the flag must outlive the sleeper.
    std::atomic<bool>* flag;
    explicit CancelOnWait(std::atomic<bool>* f) : flag(f) {}
    // Returns at once, so the test does not wait, and the task finds the flag up when it next
    // looks.
    void sleep_for(std::chrono::milliseconds) override { *flag = true; }
};

TEST_F(ChunkTask, ACancelledChunkSendsNothingMoreAndReportsNothing) {
    const auto words = plain_words(20);
    struct Case {
        std::string name;
        bool cancelled_at_start;
        std::vector<FakeReply> replies;
        std::size_t requests;
    };
    // The stream stops after its first event, puts the flag up and goes on only once the run
    // has ended (the client looks at the flag every few milliseconds).
    // Shared with the fake's thread, which may still be holding the stream after the case.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto run_ended = std::make_shared<std::atomic<bool>>(false);
    FakeReply held = FakeReply::event_stream(
        {FakeGemini::sse_event(R"([{"word_start":10,)"),
         FakeGemini::sse_event(R"("word_end":19,"text":"all"}])", "STOP", true)});
    // The flags are captured by value as shared pointers, so every copy of the reply, in the table
    // and in the fake's queue, keeps them alive.
    held.before_piece = [cancel, run_ended](std::size_t) {
        *cancel = true;
        // Holds back the rest of the answer. Without this the stream could complete before the
        // client noticed the flag, and the chunk would succeed.
        tarnwick::testing::wait_until([run_ended] { return run_ended->load(); });
    };
    // The request counts show where each stop falls: nothing sent, one failed attempt with no
    // second, and one answer given up midway.
    const std::vector<Case> cases = {
        {"before the first attempt", true, {}, 0},
        {"while waiting to retry", false, {api_error(500, "INTERNAL")}, 1},
        {"while the answer streams", false, {held}, 1},
    };
    for (const Mode mode : {Mode::Explicit, Mode::Standalone}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode_name(mode)) + ": " + c.name);
            restart();
            gemini.set_refining_answer({});
            auto reporter = std::make_shared<RecordingReporter>();
            ChunkRun run;
            prepare_run(run, mode, words, 2);
            run.reporter = reporter;
            *cancel = c.cancelled_at_start;
            *run_ended = false;
            CancelOnWait cancel_on_wait(cancel.get());
            // Set after prepare_run, which would overwrite it with the harness's context. The
            // check and the sleeper share one flag, so a wait is enough to cancel.
            run.context = RefineContext{[cancel] { return cancel->load(); }, &cancel_on_wait};
            for (const auto& reply : c.replies)
                gemini.enqueue("POST", std::string(kLiteStream), reply);

            // run_ended is raised right after this and before the checks, so a failing ASSERT
            // cannot leave the fake's thread holding the stream.
            auto result = run_chunk_task(run, {1, 10, 19});
            *run_ended = true;

            ASSERT_FALSE(result.has_value());
            // The bare word, without the "failed after" wrapping that other errors get, whichever
            // of the three moments the stop came at.
            EXPECT_EQ(result.error().message, "Cancelled");
            EXPECT_EQ(requests_to(kLiteStream), c.requests);
            EXPECT_TRUE(reporter->reports().empty());
            // A cancelled chunk still counts as finished, as a failed one does, although it sends
            // no report.
            EXPECT_EQ(run.completed.load(), 1U);
        }
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::subtitle_refine
