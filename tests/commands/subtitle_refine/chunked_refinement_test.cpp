/*
 * Tests the refinement of a first-pass subtitle track by word chunks, from the pure helpers up to
 * whole runs against a fake Gemini service. The helper tests call chunk planning, merging,
 * first-pass fallback and model thresholds directly with small inputs. The whole-run tests share a
 * fixture whose refine() builds timed words and a first pass, runs the refiner, and leaves three
 * records to check: the requests the fake received, the events the sink recorded and the log
 * lines. Replies must be queued on the fake before refine() is called; a request that matches no
 * queued reply gets the fake's standing refining answer. Most expected counts follow from 1500
 * words per chunk, four words per refined cue and ten words per first-pass cue.
 */
#include "commands/subtitle_refine/chunked_refinement.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "commands/ai_subtitles/store/progress_reporter.h"
#include "commands/api_keys/api_key_commands.h"
#include "commands/subtitle_refine/answer_parsing.h"
#include "commands/subtitle_refine/chunk_task.h"
#include "commands/subtitle_refine/refine_entry.h"
#include "commands/subtitle_refine/refine_harness.h"
#include "commands/subtitle_refine/segment_writers.h"
#include "commands/transcription_core/transcription_run.h"
#include "support/recording_sink.h"
#include "support/temp_data_dir.h"

namespace tarnwick::commands::subtitle_refine {
namespace TARNWICK_UNITY_ID {

using namespace std::chrono_literals;
using tarnwick::testing::FakeGemini;
using tarnwick::testing::FakeReply;
using tarnwick::testing::RefiningAnswer;
using utils::Json;

// The non-streaming endpoint. In these tests the run over the implicit cache uses it, while runs
// with an explicit cache or standalone chunks use streamGenerateContent, so the endpoint that was
// hit tells the modes apart.
constexpr std::string_view kLiteGenerate = "/v1beta/models/gemini-2.5-flash-lite:generateContent";
constexpr std::string_view kLiteCount = "/v1beta/models/gemini-2.5-flash-lite:countTokens";
constexpr std::string_view kCaches = "/v1beta/cachedContents";

// --- the plain parts of a run ---

TEST(ChunkPlan, ChunksOf1500WordsAndAClampedConcurrency) {
    // Spans are {index, first word, last word} with both ends inclusive. 1500 words end at 1499 in
    // one chunk, and word 1500, the 1501st, opens a second chunk that holds nothing else.
    struct Case {
        std::uint64_t words;
        std::vector<ChunkSpan> chunks;
    };
    const std::vector<Case> cases = {
        {0, {}},
        {1500, {{0, 0, 1499}}},
        {1501, {{0, 0, 1499}, {1, 1500, 1500}}},
        {3000, {{0, 0, 1499}, {1, 1500, 2999}}},
        {3001, {{0, 0, 1499}, {1, 1500, 2999}, {2, 3000, 3000}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plan_chunks(c.words), c.chunks) << c.words;
    // Zero is raised to 1 so that a run can make progress, and anything above 5 is cut to 5.
    // UINT64_MAX checks that the largest request is clamped like the others and does not wrap.
    for (const auto& [asked, runs] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {0, 1}, {1, 1}, {3, 3}, {5, 5}, {8, 5}, {UINT64_MAX, 5}})
        EXPECT_EQ(clamp_concurrency(asked), runs) << asked;
}

TEST(ChunkMerge, OrdersByChunkThenTimeAndDropsSeamRepeats) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The chunks are handed over out of order, 2, 0, 1, 3, as parallel tasks might finish. Chunk 3
    // also holds a cue at 5.0 s, which must land second overall: the final order follows the start
    // times across chunks, not the chunk a cue came from.
    std::vector<ChunkResult> results = {
        {2, {{20.0, 21.0, "c"}, {nan, 1.0, "not a time"}}},
        {0, {{0.0, 1.0, "a"}, {9.95, 10.5, "seam"}}},
        {1, {{10.0, 10.6, "seam"}, {10.1, 11.0, "seam"}, {10.5, 11.0, "b"}, {15.0, 16.0, "x"}}},
        {3, {{15.125, 16.0, "x"}, {5.0, 6.0, "early"}}},
    };
    const auto merged = merge_chunk_results(results);
    std::vector<std::string> texts;
    for (const auto& cue : merged)
        texts.push_back(cue.text);
    // 10.0 repeats "seam" 0.05 s after 9.95 and goes; 10.1 is 0.15 s after the kept 9.95 and
    // stays; "x" at 15.125 is past the window and stays; the NaN start goes last.
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "early", "seam", "seam", "b", "x", "x", "c",
                                               "not a time"}));
    // Index 2 is the first "seam". Its start shows which of two repeats survives: the earlier one
    // from chunk 0, not the one at 10.0 from chunk 1.
    EXPECT_DOUBLE_EQ(merged[2].start, 9.95);
}

TEST(ChunkMerge, AllChunksFailedListsEveryTextQuotedAndEscaped) {
    EXPECT_EQ(all_chunks_failed_error({}), "All chunks failed: []");
    // The list is written like a JSON array of strings: quotes, backslashes and line breaks inside
    // a text are escaped, so texts that contain them can still be told apart. The expected value
    // is a raw literal, so its backslashes are the characters really in the message.
    EXPECT_EQ(all_chunks_failed_error({"Chunk 0 failed: \"x\"", "a\\b\nc"}),
              R"(All chunks failed: ["Chunk 0 failed: \"x\"", "a\\b\nc"])");
}

TEST(ChunkMerge, AFailedChunkKeepsTheFirstPassCuesOfItsStretch) {
    const auto words = testing::plain_words(4000);  // word i starts at i/2 s
    const auto chunks = plan_chunks(words.size());  // 0..1499, 1500..2999, 3000..3999
    // Cues are placed by the words they cover, so the cases sit right at the chunk ends: word 1498
    // starts at 749.0, word 1500 at 750.0 and word 3000 at 1500.0. The cues before the first word
    // and after the last one cover no word, yet must still go to the first and the last chunk or
    // their text would be lost.
    const std::vector<SubtitleSegment> first_pass = {
        {-1.0, 0.0, "before"},
        {749.0, 749.4, "end of 0"},
        {750.0, 751.0, "start of 1"},
        {1499.0, 1499.4, "end of 1"},
        {1500.0, 1501.0, "start of 2"},
        {9999.0, 1e4, "after"},
        // Words 1498..1501 and 2998..3001: each chunk keeps its own words of them.
        {749.0, 750.9, "w1498 w1499 w1500 w1501"},
        {1499.0, 1500.9, "w2998 w2999 w3000 w3001"}};
    // Turns the cues into tuples, so that the lists are compared by start, end and text alone and
    // in the order returned.
    auto cues = [&](std::size_t i) {
        std::vector<std::tuple<double, double, std::string>> out;
        for (const auto& cue : first_pass_cues_in_chunk(first_pass, words, chunks, i))
            out.emplace_back(cue.start, cue.end, cue.text);
        return out;
    };
    using Cues = std::vector<std::tuple<double, double, std::string>>;
    // The crossing cue 749.0 to 750.9 is cut after word 1499: chunk 0 keeps "w1498 w1499" and the
    // end moves back to that word's end. Chunk 1 gets the other half, starting at word 1500.
    EXPECT_EQ(cues(0), (Cues{{-1.0, 0.0, "before"},
                             {749.0, 749.4, "end of 0"},
                             {749.0, words[1499].end, "w1498 w1499"}}));
    // The result keeps the order of the first pass and is not sorted: the cut cue at 750.0 follows
    // the one at 1499.0 because it stood later in the input.
    EXPECT_EQ(cues(1), (Cues{{750.0, 751.0, "start of 1"},
                             {1499.0, 1499.4, "end of 1"},
                             {750.0, words[1501].end, "w1500 w1501"},
                             {1499.0, words[2999].end, "w2998 w2999"}}));
    EXPECT_EQ(cues(2), (Cues{{1500.0, 1501.0, "start of 2"},
                             {9999.0, 1e4, "after"},
                             {1500.0, words[3001].end, "w3000 w3001"}}));
}

TEST(ChunkMerge, WhicheverChunksFailEveryWordIsKeptOnce) {
    const auto words = testing::plain_words(4000);
    const auto chunks = plan_chunks(words.size());
    // Seven words a cue: cues cross both inner chunk ends (1498..1504, 2996..3002).
    std::vector<SubtitleSegment> first_pass;
    // 4000 is not a multiple of 7, so the last cue starts at word 3997 and holds three words; the
    // min keeps its end inside the list.
    for (std::size_t i = 0; i < words.size(); i += 7) {
        const std::size_t last = std::min(i + 6, words.size() - 1);
        std::string text;
        for (std::size_t k = i; k <= last; ++k)
            text += (k == i ? "" : " ") + words[k].word;
        first_pass.push_back({words[i].start, words[last].end, text});
    }
    // Each value is a set of failed chunks, bit i standing for chunk i. With three chunks the loop
    // runs from 1 to 7, which covers each combination with at least one failure; 5, for instance,
    // fails chunks 0 and 2 and leaves chunk 1 refined.
    for (unsigned failed = 1; failed < (1U << chunks.size()); ++failed) {
        SCOPED_TRACE(failed);
        // A chunk that succeeds answers exactly its own words.
        std::vector<std::string> kept;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            if ((failed >> i & 1U) == 0) {
                for (std::uint64_t k = chunks[i].start; k <= chunks[i].end; ++k)
                    kept.push_back(words[k].word);
                continue;
            }
            // A cue cut at a chunk end returns only part of its text, so the words are counted one
            // by one by splitting at spaces and not cue by cue.
            for (const auto& cue : first_pass_cues_in_chunk(first_pass, words, chunks, i)) {
                std::istringstream split(cue.text);
                for (std::string word; split >> word;)
                    kept.push_back(word);
            }
        }
        std::vector<std::string> expected;
        for (const auto& word : words)
            expected.push_back(word.word);
        // Both lists are sorted but not made unique, so a word that was lost or kept twice at a
        // seam still makes them differ. The order of the words is left out of this check.
        std::sort(kept.begin(), kept.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(kept, expected);
    }
}

TEST(ChunkEntry, OneRequestThresholdByModelName) {
    // The name is searched for a part, not compared whole: "xo3" gets the same 2500 as "o3x". The
    // search minds upper and lower case, so "GEMINI" falls to the default of 1500, and "gemini"
    // wins over "o3" when a name holds both.
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"gemini-2.5-flash-lite", 3000},
        {"o3x", 2500},
        {"xo3", 2500},
        {"GEMINI", 1500},
        {"", 1500},
        {"o3-gemini", 3000}};
    for (const auto& [model, threshold] : cases)
        EXPECT_EQ(get_chunk_config(model), threshold) << model;
}

// --- whole runs against the fake service ---

// The words of a generated verbose JSON file, as the pipeline reads them: word i starts at
// i/2 s and lasts 0.4 s; the words alternate between English and Chinese.
std::vector<SubtitleWord> generated_words(std::size_t n) {
    std::vector<services::whisper::WhisperWord> whisper;
    for (std::size_t i = 0; i < n; ++i) {
        const double start = 0.5 * static_cast<double>(i);
        // The Chinese words put multi-byte UTF-8 text through the whole run, from the file to the
        // requests and back.
        whisper.push_back({start, start + 0.4, i % 2 == 0 ? "w" + std::to_string(i) : "字"});
    }
    tarnwick::testing::TempFolder folder;
    const auto path = folder.path() / "talk.origin.verbose.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // read below depends on that; a named stream still open here could leave the file short.
    std::ofstream(path) << transcription_core::verbose_json_document("zh", {}, "", whisper);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    auto read = services::whisper::read_whisper_verbose_json(text.str());
    std::vector<SubtitleWord> words;
    // A failed read gives an empty list and reports nothing here; the calling test would then fail
    // on its run's result.
    if (read && read->words)
        for (const auto& w : *read->words)
            words.push_back({w.word, w.start, w.end});
    return words;
}

// The first pass: one cue per ten words.
std::vector<SubtitleSegment> first_pass_of(const std::vector<SubtitleWord>& words) {
    std::vector<SubtitleSegment> cues;
    // The last cue may be short: with 3001 words the cue starting at 3000 ends at word 3000, as
    // the min holds i + 9 to the last index. An empty list never enters the loop, so size() - 1 is
    // not taken from zero.
    for (std::size_t i = 0; i < words.size(); i += 10)
        cues.push_back({words[i].start, words[std::min(i + 9, words.size() - 1)].end,
                        "first pass " + std::to_string(i)});
    return cues;
}

// The message in the body is a marker standing for the service's own words. The logs can be
// searched for it to show that they carry the status and not the message.
FakeReply api_error(int status, std::string_view google_status) {
    return FakeReply::json(status,
                           FakeGemini::error_body(status, google_status, "zebra-secret-77"));
}

// Holds what one run needs and leaves behind. Tests queue replies on the harness's fake, call
// refine(), then read the requests through request_log(), streams() and deletions(), and the
// events through stream_chunk_types() and payloads(). The request and event records add up over
// several runs in one test unless they are cleared, so a second run is checked by difference, by
// total or after a clear.
class ChunkedRefinement : public testing::RefineHarness {
  protected:
    // The base goes first, since the fake must be ready before it is given its standing answer.
    // The default RefiningAnswer lets a test queue just the replies that should differ.
    void SetUp() override {
        RefineHarness::SetUp();
        gemini.set_refining_answer({});
        reporter_ = std::make_shared<ai_subtitles::SubtaskProgressReporter>(
            &sink_, "sub-1", "group-1", ai_subtitles::CancelReceiver{}, std::nullopt, std::nullopt);
    }
    // The task body is a setting outside the fixture and would reach the next test. One test's
    // body also captures a local by reference, which is gone by then, so it has to be taken out
    // before anything else runs.
    void TearDown() override {
        set_chunk_task_body_for_testing({});
        RefineHarness::TearDown();
    }

    // Runs the real entry point on word_count generated words. The model's threshold is 3000, so
    // larger counts run in chunks and smaller ones as one request. The words stay in words_ so
    // that a test can rebuild the same first pass for comparison.
    Result<std::vector<SubtitleSegment>> refine(std::size_t word_count,
                                                std::uint64_t max_concurrent = 1,
                                                RefineContext ctx = {}) {
        words_ = std::make_shared<const std::vector<SubtitleWord>>(generated_words(word_count));
        // A context without a sleeper gets the harness's, so retry pauses can be read back with
        // waits(). A test that passes its own context may therefore leave the sleeper null.
        if (!ctx.sleeper)
            ctx.sleeper = &sleeper;
        RefinementOptions options{"gemini-2.5-flash-lite", "en", std::vector<GlossaryItem>{},
                                  max_concurrent};
        return refine_subtitles_chunked_streaming(first_pass_of(*words_), options, words_,
                                                  reporter_, ctx);
    }

    // The chunk types the window was sent, in order.
    std::vector<std::string> stream_chunk_types() const {
        std::vector<std::string> types;
        for (const auto& e : sink_.events("ai-subtask:stream-chunk"))
            types.push_back(e.json().at("chunk_type").get<std::string>());
        return types;
    }
    // Returns whole events, not just their metadata, so callers can also check fields such as
    // "content" and "subtask_id".
    std::vector<Json> payloads(std::string_view type) const {
        std::vector<Json> out;
        for (const auto& e : sink_.events("ai-subtask:stream-chunk"))
            if (e.json().at("chunk_type") == type)
                out.push_back(e.json());
        return out;
    }
    // "METHOD path" of every request, in arrival order.
    std::vector<std::string> request_log() const {
        std::vector<std::string> out;
        for (const auto& r : gemini.requests())
            out.push_back(r.method + " " + r.path);
        return out;
    }
    std::size_t deletions() const {
        std::size_t n = 0;
        for (const auto& r : gemini.requests())
            n += r.method == "DELETE" ? 1 : 0;
        return n;
    }
    // Counts only streaming requests for one model. An empty result alone does not show that the
    // model was left alone, as it may have been asked through generateContent or countTokens.
    std::vector<tarnwick::testing::RecordedRequest> streams(std::string_view model) const {
        return gemini.requests_to("POST",
                                  fmt::format("/v1beta/models/{}:streamGenerateContent", model));
    }

    // The reporter is given this sink's address. The sink is declared first so that it is
    // destroyed after the reporter.
    tarnwick::testing::RecordingSink sink_;
    std::shared_ptr<ai_subtitles::SubtaskProgressReporter> reporter_;
    SharedWords words_;
};

// The tests compare the full list of keys, in alphabetical order, which shows a field that should
// not be there as well as one that is absent.
std::vector<std::string> keys_of(const std::string& body) {
    const Json parsed = Json::parse(body);
    std::vector<std::string> keys;
    for (const auto& item : parsed.items())
        keys.push_back(item.key());
    return keys;
}

TEST_F(ChunkedRefinement, ExplicitCacheRunCountsCachesStreamsThreeChunksAndDeletesTheCache) {
    auto result = refine(4500);

    ASSERT_TRUE(result.has_value()) << result.error().message;
    const std::string stream = "POST /v1beta/models/gemini-2.5-flash-lite:streamGenerateContent";
    const auto log = request_log();
    // Six requests: one count, one cache creation, three chunk streams for 4500 words, and one
    // deletion. With the default concurrency of 1 the order is fixed.
    ASSERT_EQ(log.size(), 6U);
    EXPECT_EQ(log[0], "POST " + std::string(kLiteCount));
    EXPECT_EQ(log[1], "POST " + std::string(kCaches));
    EXPECT_EQ(log[2], stream);
    EXPECT_EQ(log[4], stream);
    EXPECT_TRUE(log[5].starts_with("DELETE /v1beta/cachedContents/"));
    EXPECT_TRUE(gemini.live_caches().empty());

    const Json create = Json::parse(gemini.requests_to("POST", kCaches)[0].body);
    EXPECT_EQ(create.at("ttl"), "3600s");
    EXPECT_EQ(create.at("displayName"), "subtitle-refine-cache");
    EXPECT_EQ(create.at("model"), "models/gemini-2.5-flash-lite");
    // The cache's name is chosen by the fake, so it is taken from the deletion's path. What
    // follows "DELETE /v1beta/" is the "cachedContents/..." name that each chunk request must
    // carry.
    const std::string cache = log[5].substr(std::string_view("DELETE /v1beta/").size());
    for (const auto& r : streams("gemini-2.5-flash-lite")) {
        // No systemInstruction is sent beside the cache: the Gemini API takes it from the cached
        // content and refuses a request that gives both.
        EXPECT_EQ(keys_of(r.body),
                  (std::vector<std::string>{"cachedContent", "contents", "generationConfig"}));
        EXPECT_EQ(Json::parse(r.body).at("cachedContent"), cache);
    }

    EXPECT_EQ(stream_chunk_types(),
              (std::vector<std::string>{"refine_start", "refine_chunking", "token_count",
                                        "cache_creating", "cache_created", "processing_start",
                                        "chunk_complete", "chunk_complete", "chunk_complete",
                                        "refine_complete"}));
    const auto completes = payloads("chunk_complete");
    // "completed" is a running total, not a chunk index: it goes 1, 2, 3.
    for (std::size_t i = 0; i < completes.size(); ++i) {
        EXPECT_EQ(completes[i].at("metadata").at("completed"), i + 1);
        EXPECT_EQ(completes[i].at("subtask_id"), "sub-1");
    }
    // Two different counts of chunks are reported. This one divides by the model's threshold, 4500
    // / 3000 rounded up to 2, while processing_start below gives the 3 chunks of 1500 words that
    // are really run.
    EXPECT_EQ(payloads("refine_chunking")[0].at("metadata"),
              (Json{{"total_words", 4500}, {"num_chunks", 2}, {"model", "gemini-2.5-flash-lite"}}));
    EXPECT_EQ(payloads("processing_start")[0].at("metadata"), (Json{{"num_chunks", 3},
                                                                    {"chunk_size", 1500},
                                                                    {"max_concurrent", 1},
                                                                    {"use_explicit_cache", true}}));
    testing::expect_golden("chunked_4500.srt", segments_to_srt(*result));
}

TEST_F(ChunkedRefinement, TheSameCuesComeWithoutAReporter) {
    auto with = refine(3200);
    // From here refine() passes a null reporter, which the run must accept. The words are
    // generated afresh but identical, so any difference in the cues would come from the reporting.
    reporter_.reset();
    auto without = refine(3200);
    ASSERT_TRUE(with.has_value() && without.has_value());
    EXPECT_EQ(*with, *without);
}

TEST_F(ChunkedRefinement, ACacheWithoutRoomFallsBackToTheImplicitCacheAndRetriesABusyChunk) {
    // A 429 on creating the cache is not fatal to the model: the same model goes on without an
    // explicit cache. Compare the 403 in the next test, which ends the model's turn.
    gemini.enqueue("POST", std::string(kCaches), api_error(429, "RESOURCE_EXHAUSTED"));
    // The prompt names a chunk by its inclusive word range, "3000 到 4499" (到 means "to"), so
    // matching on that text picks chunk 2 alone, whatever the order of the requests. The last
    // argument queues the reply twice.
    gemini.enqueue_matching("POST", std::string(kLiteGenerate), "3000 到 4499",
                            api_error(503, "UNAVAILABLE"), 2);
    gemini.set_cached_content_token_count(512);

    auto result = refine(4500);

    ASSERT_TRUE(result.has_value()) << result.error().message;
    // Index 4 is where "cache_created" stands in a run whose cache succeeds, right after
    // "cache_creating".
    EXPECT_EQ(stream_chunk_types()[4], "cache_fallback");
    EXPECT_EQ(payloads("processing_start")[0].at("metadata").at("use_explicit_cache"), false);
    const auto sent = gemini.requests_to("POST", kLiteGenerate);
    // Three chunks and two more attempts at chunk 2, whose first two requests were answered with
    // 503.
    ASSERT_EQ(sent.size(), 5U);
    for (const auto& r : sent) {
        EXPECT_EQ(keys_of(r.body),
                  (std::vector<std::string>{"contents", "generationConfig", "systemInstruction"}));
        EXPECT_EQ(Json::parse(r.body).at("contents").size(), 2U);
    }
    EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{2s, 2s, 2s}));
    EXPECT_TRUE(logs.has_message("Chunk 2 implicit cache hit: 512 tokens cached"));
    EXPECT_EQ(deletions(), 0U);
    EXPECT_TRUE(streams("gemini-2.5-flash-lite").empty());
}

TEST_F(ChunkedRefinement, ARefusedCacheFailsTheModelBeforeAnyChunkAndTheNextModelRuns) {
    gemini.enqueue("POST", std::string(kCaches), api_error(403, "PERMISSION_DENIED"));

    auto result = refine(4500);

    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_TRUE(streams("gemini-2.5-flash-lite").empty());
    // The first model ended at its cache, so the next model starts afresh and does all three
    // chunks; nothing is carried over.
    EXPECT_EQ(streams("gemini-2.5-flash").size(), 3U);
    EXPECT_TRUE(logs.has_message(
        "[Sub:Refine] Cache streaming: Model Gemini 2.5 Flash-Lite failed: Gemini API error (403 "
        "Forbidden): provider_status=PERMISSION_DENIED http_status=403. Trying fallback..."));
    EXPECT_FALSE(logs.any_line_contains("zebra-secret-77"));
}

// A refused key is the service's verdict on the key, whichever model asked: no other model is
// sent it, and the failure keeps the kind its record is coded by.
TEST_F(ChunkedRefinement, ARefusedKeyEndsTheChainAtOnce) {
    gemini.enqueue("POST", std::string(kCaches), FakeGemini::refused_key());

    auto result = refine(4500);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::invalid_key) << result.error().message;
    EXPECT_EQ(result.error().service.provider, "gemini");
    EXPECT_TRUE(streams("gemini-2.5-flash-lite").empty());
    EXPECT_TRUE(streams("gemini-2.5-flash").empty());
    // The second model would have begun by creating a cache of its own, so a single creation shows
    // that the chain stopped before it.
    EXPECT_EQ(gemini.requests_to("POST", kCaches).size(), 1U);
}

TEST_F(ChunkedRefinement, TooManyTokensRunsStandaloneChunksWithoutACache) {
    // One token above the limit of 1000000 that the log line below names, so the comparison is
    // tested at its edge.
    gemini.set_token_count(1'000'001);

    auto result = refine(3500);

    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(stream_chunk_types()[3], "cache_skip");
    EXPECT_TRUE(gemini.requests_to("POST", kCaches).empty());
    const auto sent = streams("gemini-2.5-flash-lite");
    ASSERT_EQ(sent.size(), 3U);
    // With no cache to hold them, each request has to bring its own system instruction and safety
    // settings.
    for (const auto& r : sent) {
        const Json body = Json::parse(r.body);
        EXPECT_TRUE(body.contains("systemInstruction") && body.contains("safetySettings"));
        EXPECT_FALSE(body.contains("cachedContent"));
    }
    EXPECT_TRUE(
        logs.has_message("Token count (1000001) exceeds model context limit (1000000), "
                         "using standalone chunk mode"));
}

TEST_F(ChunkedRefinement, AFailedCountStillMakesTheCache) {
    // The count only serves to decide whether a cache would fit. When it fails the run goes on to
    // the cache, and the token_count event is left out since there is no number to report.
    gemini.enqueue("POST", std::string(kLiteCount), api_error(500, "INTERNAL"));

    auto result = refine(3500);

    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_TRUE(logs.has_message(
        "Failed to count tokens (continuing anyway): Gemini API error (500 Internal Server Error): "
        "provider_status=INTERNAL http_status=500"));
    EXPECT_TRUE(payloads("token_count").empty());
    EXPECT_EQ(payloads("cache_created").size(), 1U);
}

TEST_F(ChunkedRefinement, AFailedChunkIsReportedAndItsStretchKeepsTheFirstPass) {
    // One queued 400 is enough to fail the chunk. If it were tried again, the second attempt would
    // meet the standing answer and succeed.
    gemini.enqueue_matching("POST", "/v1beta/models/gemini-2.5-flash-lite:streamGenerateContent",
                            "1500 到 2999", api_error(400, "INVALID_ARGUMENT"), 1);

    auto result = refine(4500);

    ASSERT_TRUE(result.has_value()) << result.error().message;
    // Chunks 0 and 2 refined (375 cues each), chunk 1 as the first pass had it (150 cues).
    ASSERT_EQ(result->size(), 900U);
    // Refined cues hold four words, so chunk 0 gives 1500 / 4 = 375 cues, indexes 0 to 374.
    // First-pass cues hold ten, so chunk 1 gives 150, indexes 375 to 524, and the last one begins
    // at word 2990.
    EXPECT_EQ((*result)[375].text, "first pass 1500");
    EXPECT_EQ((*result)[524].text, "first pass 2990");
    EXPECT_TRUE(logs.has_message("[Sub:Refine] Chunk 1 failed, keeping 150 first-pass segments"));
    const auto errors = payloads("chunk_error");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].at("metadata").at("chunk_id"), 1);
    EXPECT_EQ(payloads("partial_errors")[0].at("metadata"), (Json{{"error_count", 1}}));
    EXPECT_EQ(payloads("refine_complete")[0].at("metadata").at("segment_count"), 900);
}

// Answers whose cues starting at a word `in_refused(start)` holds blank `blank` in five of
// those cues (three or more is too many to pass) and write the others in capitals with a
// full stop, as a refiner may; every other cue is answered as heard.
RefiningAnswer refused_in(std::function<bool(std::uint64_t)> in_refused, std::uint64_t blank = 3) {
    RefiningAnswer answer;
    answer.reshape = [in_refused = std::move(in_refused), blank](Json cues) {
        for (Json& cue : cues) {
            const auto start = cue.at("word_start").get<std::uint64_t>();
            if (!in_refused(start))
                continue;
            // start % 1500 / 4 is the cue's place in its chunk, and % 5 its place in a group of
            // five. Word 1512 gives 12, then 3, then 3: it is kept when blank is 3 and emptied
            // when blank is 5, which empties each cue of the chunk.
            if (start % 1500 / 4 % 5 < blank) {
                cue["text"] = "";
                continue;
            }
            std::string text = cue.at("text").get<std::string>();
            // The cast matters because the text holds UTF-8 bytes above 127, which may be negative
            // as char, and std::toupper is undefined for negative values other than EOF.
            for (char& c : text)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // The full stop also serves as a mark: neither the words nor the first pass contain
            // one, so finding it in a result shows that a cue of a refused answer got through.
            cue["text"] = text + ".";
        }
        return cues;
    };
    return answer;
}

TEST_F(ChunkedRefinement, ARefusedChunkWritesItsFirstPass) {
    // Chunk 1's answers are refused; the other chunks are answered as heard.
    gemini.set_refining_answer(
        refused_in([](std::uint64_t start) { return start >= 1500 && start <= 2999; }));
    const std::string model = "gemini-2.5-flash-lite";

    auto result = refine(4500);

    ASSERT_TRUE(result.has_value()) << result.error().message;
    // The refused chunk is asked once more, then writes its first pass: none of the cues its
    // last answer wrote, not even those the hold would have let stand one by one.
    std::size_t asked = 0;
    // Requests are told apart by the word range in their prompt, so this counts chunk 1 alone,
    // over both its attempts.
    for (const auto& r : streams(model))
        asked += r.body.find("1500 到 2999") != std::string::npos ? 1 : 0;
    EXPECT_EQ(asked, 2U);
    for (const SubtitleSegment& cue : *result) {
        // The bounds are chunk 1's stretch, 750.0 to 1500.0 s. Chunk 2's first cue starts at
        // 1500.0 but ends later, so it is left out.
        if (cue.start >= 1500 * 0.5 && cue.end <= 3000 * 0.5) {
            EXPECT_EQ(cue.text.find('.'), std::string::npos) << cue.text;
        }
    }
    EXPECT_TRUE(logs.any_line_contains("[Sub:Refine] Chunk 1 refused, keeping "));
    const auto errors = payloads("chunk_error");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].at("metadata").at("chunk_id"), 1);
    EXPECT_NE(errors[0].at("metadata").at("error").get<std::string>().find(kUnfaithfulAnswer),
              std::string::npos);
    EXPECT_EQ(payloads("partial_errors")[0].at("metadata"), (Json{{"error_count", 1}}));
}

TEST_F(ChunkedRefinement, EveryChunkRefusedByTwoModelsWritesTheFirstPassAndAsksNoMore) {
    // Every chunk's answers are refused, by every model of the chain: the Gemini 3 ones too.
    // Whether some cues of them would hold one by one or none would, the run is the same.
    ask_gemini3_models();
    for (const std::uint64_t blank : {3U, 5U}) {
        SCOPED_TRACE(fmt::format("{} in 5 cues blank", blank));
        gemini.clear_requests();
        logs.clear();
        // The requests and the logs are cleared for each round but the sink is not, so the events
        // of this round are counted as a difference.
        const std::size_t failed_before = payloads("refine_failed").size();
        const std::size_t complete_before = payloads("refine_complete").size();
        gemini.set_refining_answer(refused_in([](std::uint64_t) { return true; }, blank));
        auto tally = std::make_shared<RefineTally>();
        RefineContext ctx;
        ctx.tally = tally;

        auto result = refine(4500, 1, ctx);

        ASSERT_TRUE(result.has_value()) << result.error().message;
        // The first model's refusals leave the run to one other model, asked as the last, so
        // the run stands on the first pass: each chunk asked twice per model, 12 requests in
        // all.
        EXPECT_EQ(streams("gemini-2.5-flash-lite").size(), 6U);
        EXPECT_EQ(streams("gemini-2.5-flash").size(), 6U);
        EXPECT_TRUE(streams("gemini-3.1-flash-lite").empty());
        EXPECT_TRUE(streams("gemini-3.5-flash").empty());
        // The fallback puts back the first pass exactly, times and texts, and does not merely
        // cover the same words.
        EXPECT_EQ(*result, first_pass_of(*words_));
        for (const std::size_t chunk : {0U, 1U, 2U}) {
            SCOPED_TRACE(chunk);
            EXPECT_TRUE(logs.any_line_contains(
                fmt::format("[Sub:Refine] Chunk {} refused, keeping ", chunk)));
        }
        // The totals describe the final outcome, not each model's try: two models refused three
        // chunks each, yet the tally says 3 chunks and 3 x 1500 = 4500 words.
        EXPECT_EQ(tally->refused_chunks.load(), 3U);
        EXPECT_EQ(tally->fallback_words.load(), 4500U);
        EXPECT_EQ(tally->restored_words.load(), 0U);
        // The first model's run only.
        EXPECT_EQ(payloads("refine_failed").size() - failed_before, 1U);
        EXPECT_EQ(payloads("refine_complete").size() - complete_before, 1U);
        EXPECT_TRUE(gemini.live_caches().empty());
    }
}

// A model the service no longer serves is gone from its first answer, the count: nothing
// else of the run asks it, nor does any later run of the process.
TEST_F(ChunkedRefinement, AModelGoneAtTheCountIsNeverAskedAgain) {
    gemini.enqueue("POST", std::string(kLiteCount),
                   FakeGemini::gone_model("gemini-2.5-flash-lite", "countTokens"));

    // The second run finds no 404 queued, so a request for the model would be answered. The count
    // staying at 1 shows that the first run's verdict was remembered.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto result = refine(3500);

        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(gemini.requests_to("POST", kLiteCount).size(), 1U);
        EXPECT_TRUE(streams("gemini-2.5-flash-lite").empty());
        EXPECT_TRUE(gemini.requests_to("POST", kLiteGenerate).empty());
        // The request record is kept between the runs, hence a running total: 3 streams after the
        // first run, 6 after the second.
        EXPECT_EQ(streams("gemini-2.5-flash").size(), 3U * static_cast<std::size_t>(run + 1));
    }
    EXPECT_EQ(gemini.requests_to("POST", kCaches).size(), 2U);  // both the second model's
}

// Every chunk refused as it was sent (a 400): the next model, over a cache of its own, would
// meet the same refusal, so one cache is made and the run fails with every chunk's text.
TEST_F(ChunkedRefinement, EveryChunkRefusedWithA400FailsTheRunWithOneCache) {
    // Three replies per model, one for each chunk of 3500 words. The second model's are queued so
    // that, were it asked, it would fail in the same way; the checks below show that they stay
    // unused.
    for (const char* model : {"gemini-2.5-flash-lite", "gemini-2.5-flash"})
        for (int i = 0; i < 3; ++i)
            gemini.enqueue("POST", fmt::format("/v1beta/models/{}:streamGenerateContent", model),
                           api_error(400, "INVALID_ARGUMENT"));

    auto result = refine(3500);

    ASSERT_FALSE(result.has_value());
    const std::string chunk_error =
        "failed after 1 attempt: API error (400): provider_status=INVALID_ARGUMENT http_status=400";
    // {0} is filled in three times with the same text. The quotes and brackets come from
    // all_chunks_failed_error, which wraps the chunk texts before the chain adds its own prefix.
    EXPECT_EQ(result.error().message,
              fmt::format("All models in refine chain failed. Last error: All chunks failed: "
                          "[\"Chunk 0 {0}\", \"Chunk 1 {0}\", \"Chunk 2 {0}\"]",
                          chunk_error));
    const auto failed = payloads("refine_failed");
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0].at("metadata").at("errors").size(), 3U);
    EXPECT_TRUE(payloads("refine_complete").empty());
    EXPECT_EQ(gemini.requests_to("POST", kCaches).size(), 1U);
    EXPECT_TRUE(streams("gemini-2.5-flash").empty());
    EXPECT_TRUE(gemini.live_caches().empty());
}

// Every chunk out of its model's day: the run's failure says so, and the chain ends on the day
// used up (with its reset), not on a rate limit to retry.
TEST_F(ChunkedRefinement, EveryChunkOutOfItsDayEndsTheChainOnTheDailyQuota) {
    for (const char* model : {"gemini-2.5-flash-lite", "gemini-2.5-flash"})
        for (int i = 0; i < 3; ++i)
            gemini.enqueue("POST", fmt::format("/v1beta/models/{}:streamGenerateContent", model),
                           FakeReply::json(429, FakeGemini::quota_error_body(
                                                    "You exceeded your current quota.",
                                                    FakeGemini::kPerDayQuota, "20s", model)));

    auto result = refine(3500);

    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(ErrorKind::rate_limited));
    // The kind is rate_limited for a short-term limit too; the quota scope is what tells a used-up
    // day from a limit worth waiting out.
    EXPECT_EQ(result.error().service.quota, QuotaScope::per_day);
    EXPECT_TRUE(result.error().service.retry_delay.has_value());
    EXPECT_TRUE(result.error().message.starts_with("The daily quota of Gemini models"))
        << result.error().message;
}

TEST_F(ChunkedRefinement, ACutStreamIsRetriedAndATokenLimitCutIsRepaired) {
    // The two events together are still an unfinished first cue, so the broken stream leaves
    // nothing to repair and the chunk has to be asked again.
    FakeReply cut = FakeReply::event_stream(
        {FakeGemini::sse_event(R"([{"word_start":0,)"), FakeGemini::sse_event(R"("word_end":3,)")});
    cut.drop_after = 0;
    gemini.enqueue("POST", "/v1beta/models/gemini-2.5-flash-lite:streamGenerateContent", cut);
    RefiningAnswer truncated;
    truncated.cut_at_bytes = 20'000;  // about 300 of a chunk's 375 cues
    gemini.set_refining_answer(truncated);

    auto result = refine(3500);

    ASSERT_TRUE(result.has_value()) << result.error().message;
    // Three chunks and one retry of the broken stream. Answers cut at the token limit are not
    // asked for again: their complete cues are kept, otherwise there would be more requests and
    // waits.
    EXPECT_EQ(streams("gemini-2.5-flash-lite").size(), 4U);
    EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{2s}));
    EXPECT_TRUE(logs.any_line_contains("hit MAX_TOKENS"));
    EXPECT_TRUE(logs.any_line_contains("[Sub:Refine] Chunk 0 incomplete: expected end=1499"));
    // Full answers would give 3500 / 4 = 875 cues. The two long chunks are cut at about 300 each
    // while the last has only 125 and fits, so about 725 are expected; the wide bounds avoid
    // depending on the exact byte where the cut falls.
    EXPECT_LT(result->size(), 875U);
    EXPECT_GT(result->size(), 400U);
}

TEST_F(ChunkedRefinement, NoMoreThanFiveChunksRunAtOnceAndZeroMeansOne) {
    gemini.set_generation_delay(300ms);
    // The first five are answered only once all five are under way, however a loaded machine
    // orders the threads; the delay lets a sixth show.
    gemini.gather_generations(5);
    // 15000 words make ten chunks and 8 are asked for at once, so there is work enough for a sixth
    // request to show if the clamp to 5 did not hold.
    auto five = refine(15000, 8);
    ASSERT_TRUE(five.has_value()) << five.error().message;
    EXPECT_EQ(gemini.max_generations_in_flight(), 5U);
    EXPECT_EQ(payloads("processing_start")[0].at("metadata").at("max_concurrent"), 5);

    // The peak stays at 5 from the first run, so it must be reset before the second can be
    // measured.
    gemini.reset_generations_in_flight();
    auto one = refine(4500, 0);
    ASSERT_TRUE(one.has_value()) << one.error().message;
    EXPECT_EQ(gemini.max_generations_in_flight(), 1U);
}

TEST_F(ChunkedRefinement, ATaskThatThrowsCountsAsAFailedChunkAndTheCacheIsStillDeleted) {
    // The body throws for chunk 1 and passes the others to the real task. The exception must be
    // caught for that one chunk: if it escaped, the run would end before the merge and the cache's
    // deletion.
    set_chunk_task_body_for_testing(
        [](const ChunkRun& run, ChunkSpan chunk) -> Result<ChunkResult> {
            if (chunk.index == 1)
                throw std::runtime_error("boom");
            return run_chunk_task(run, chunk);
        });

    auto result = refine(4500);

    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_TRUE(logs.has_message("[Sub:Refine] Chunk 1 failed, keeping 150 first-pass segments"));
    EXPECT_EQ(payloads("partial_errors").size(), 1U);
    EXPECT_TRUE(gemini.live_caches().empty());
}

TEST_F(ChunkedRefinement, ACancelStopsTheRunWithoutFurtherRequestsOrReports) {
    // Atomic because the task body may set it on one thread while the run polls it on another.
    std::atomic<bool> cancel{false};
    set_chunk_task_body_for_testing([&cancel](const ChunkRun& run, ChunkSpan chunk) {
        auto result = run_chunk_task(run, chunk);
        cancel = true;  // the user stops once the first chunk is in
        return result;
    });

    // With one chunk at a time, the flag is raised before the second chunk starts, which makes the
    // single stream checked below certain.
    auto result = refine(4500, 1, RefineContext{[&cancel] { return cancel.load(); }, nullptr});

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Cancelled");
    EXPECT_EQ(streams("gemini-2.5-flash-lite").size(), 1U);
    EXPECT_TRUE(streams("gemini-2.5-flash").empty());
    EXPECT_TRUE(gemini.live_caches().empty());
    // The deletion is the one request still sent after a cancel, since a cache left behind would
    // stay on the service until its ttl of 3600 s ran out.
    EXPECT_EQ(deletions(), 1U);
    const auto types = stream_chunk_types();
    // The last event is the finished chunk's: a cancel is reported neither as refine_failed nor as
    // refine_complete.
    EXPECT_EQ(types.back(), "chunk_complete");
}

TEST_F(ChunkedRefinement, EntryPicksOneRequestUpToTheThreshold) {
    // The threshold is inclusive: 3000 words still go out as one request, and 3001 is the first
    // count that is split.
    auto single = refine(3000);
    ASSERT_TRUE(single.has_value()) << single.error().message;
    EXPECT_EQ(stream_chunk_types(),
              (std::vector<std::string>{"refine_start", "refine_single_chunk", "refine_complete"}));
    EXPECT_EQ(payloads("refine_single_chunk")[0].at("metadata"),
              (Json{{"total_words", 3000}, {"max_per_chunk", 3000}}));
    EXPECT_TRUE(gemini.requests_to("POST", kLiteCount).empty());

    // payloads(...)[0] below has to be the second run's event, so the first run's are dropped.
    sink_.clear();
    auto chunked = refine(3001);
    ASSERT_TRUE(chunked.has_value()) << chunked.error().message;
    EXPECT_EQ(payloads("refine_chunking")[0].at("metadata").at("num_chunks"), 2);
}

TEST_F(ChunkedRefinement, EntryRefusesARunWithoutWordsAndNeedsAKeyForChunks) {
    // A null pointer and a pointer to an empty list are refused alike, and before the first event,
    // so the window is not shown a run that never began.
    for (SharedWords none : {SharedWords{}, std::make_shared<const std::vector<SubtitleWord>>()}) {
        auto result = refine_subtitles_chunked_streaming({}, {}, none, reporter_, context());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, kWordsRequired);
    }
    EXPECT_TRUE(sink_.events().empty());

    // The key is looked up after the run has announced its chunks but before the first request,
    // hence two events and an empty request count.
    ASSERT_TRUE(api_keys::delete_api_key("gemini").has_value());
    auto result = refine(3500);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Gemini API key not configured");
    EXPECT_EQ(stream_chunk_types(), (std::vector<std::string>{"refine_start", "refine_chunking"}));
    EXPECT_EQ(gemini.request_count(), 0U);
}

// 100 words are far below the threshold, so this goes through the one-request path. The event's
// content carries the "Refinement failed: " prefix for the window, while the caller gets the bare
// message and can add its own.
TEST_F(ChunkedRefinement, AOneRequestFailureIsReportedWithItsTextAndReturnedBare) {
    for (const char* model : {"gemini-2.5-flash-lite", "gemini-2.5-flash"})
        gemini.enqueue("POST", fmt::format("/v1beta/models/{}:streamGenerateContent", model),
                       api_error(401, "UNAUTHENTICATED"));

    auto result = refine(100);

    ASSERT_FALSE(result.has_value());
    // A refused key is refused by every model: the one answer is the failure.
    EXPECT_TRUE(result.error().message.starts_with("API error (401)")) << result.error().message;
    EXPECT_EQ(gemini.request_count(), 1U);
    const auto error = payloads("refine_error");
    ASSERT_EQ(error.size(), 1U);
    EXPECT_EQ(error[0].at("content"), "Refinement failed: " + result.error().message);
    EXPECT_TRUE(error[0].at("metadata").is_null());
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::subtitle_refine
