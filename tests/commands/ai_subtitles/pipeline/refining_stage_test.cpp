// The refining stage over the Gemini fake: which path each mode takes, the progress it
// reports as workers are joined in chunk order, what a retryable, a permanent and an
// unexpected failure leave, how many chunks are refined at once, cancellation, and the
// audio path over uploaded chunks.

#include "commands/ai_subtitles/pipeline/refining_stage.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/ai_subtitles/pipeline/origin_segments.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/subtitle_refine/refine_harness.h"
#include "commands/subtitle_refine/refine_types.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/soak_checks.h"
#include "support/temp_data_dir.h"

namespace tarnwick::commands::ai_subtitles {
namespace TARNWICK_UNITY_ID {

using segmentation::SubtitleSegment;
using subtitle_refine::testing::kFlashStream;
using subtitle_refine::testing::kLiteStream;
using tarnwick::testing::FakeGemini;
using tarnwick::testing::FakeReply;
using namespace std::chrono_literals;

// One record for each progress call. The last two fields have defaults because an ordinary phase
// report fills just the first three, so a set wait is what tells a waiting report from a plain
// one. The fields are filled by position, so their order must match the braces in StageReporter.
struct Report {
    std::string message;
    std::optional<float> progress;
    std::optional<std::uint32_t> current;
    std::optional<tarnwick::utils::Notice> wait{};  // the wait a report shows
    std::string words{};                            // the message's code, when it has one
};

// Implements both reporter interfaces, so the tests pass one object for both reporter inputs of
// the stage. The stage's workers run on their own threads, hence the lock around the list and the
// atomic flags that a test can flip while a run is under way.
class StageReporter final : public engine::ProgressReporter, public StreamingProgressReporter {
  public:
    void report_phase(std::string_view, std::string_view message, std::optional<float> progress,
                      std::optional<std::string_view>, std::optional<std::uint32_t> current,
                      std::optional<std::uint32_t>) override {
        std::lock_guard lock(mu_);
        // The message is copied into a string because a view says nothing about how long its text
        // lives, and the tests read it after the run.
        reports_.push_back({std::string(message), progress, current});
    }
    // Stores the same three values as a plain report, then the notice and the message's code, so a
    // test can check the shown text and the coded wait from one record.
    void report_wait(std::string_view, const engine::ProgressText& message,
                     std::optional<float> progress, std::optional<std::string_view>,
                     std::optional<std::uint32_t> current, std::optional<std::uint32_t>,
                     const tarnwick::utils::Notice& notice) override {
        std::lock_guard lock(mu_);
        reports_.push_back({message.text, progress, current, notice, message.words.code});
    }
    void report_error(std::string_view) override {}
    bool is_cancelled() override { return cancelled.load(); }
    void report_refined_chunk(std::string_view, std::string_view,
                              std::optional<utils::Json>) override {
        // Throwing from this callback is how a test makes a worker stop with something other than
        // a Gemini error. With the flag off, streamed chunks are ignored, since these tests judge
        // the returned lines.
        if (throw_on_stream)
            throw std::runtime_error("the window went away");
    }
    std::vector<Report> reports() const {
        // Returns a copy made under the lock, so a caller can loop over the reports while other
        // threads add more.
        std::lock_guard lock(mu_);
        return reports_;
    }
    // Tests that run several cases on one fixture call this between them. Otherwise the reports of
    // an earlier case would be counted in the next.
    void clear() {
        std::lock_guard lock(mu_);
        reports_.clear();
    }

    // Set from a canceller thread, from a sleeper or by the test itself, and read by the stage
    // through is_cancelled. Nothing here sets it back, so a later run on the same fixture starts
    // out cancelled.
    std::atomic<bool> cancelled{false};
    std::atomic<bool> throw_on_stream{false};

  private:
    mutable std::mutex mu_;
    std::vector<Report> reports_;
};

// Chunk i: words "c<i>w0".. 0.5 s apart from the window's start, one segment over them.
ChunkPipelineData chunk(std::size_t i, std::size_t words = 6, bool with_segment = true) {
    ChunkPipelineData c;
    c.chunk_index = i;
    // Windows are 300 s long and touch: chunk 2 covers 600 to 900. Word times count from the
    // window's start, so the lines of different chunks sort into chunk order by time alone.
    c.window = {i, 300.0 * static_cast<double>(i), 300.0 * static_cast<double>(i + 1)};
    std::string text;
    for (std::size_t j = 0; j < words; ++j) {
        // Each word lasts 0.4 s and leaves a 0.1 s gap. In chunk(1), word 2 runs from 301.0 to
        // 301.4 and reads "c1w2", so any word in a result names its chunk and position.
        const double start = c.window.start + 0.5 * static_cast<double>(j);
        c.words.push_back({start, start + 0.4, fmt::format("c{}w{}", i, j)});
        text += (j == 0 ? "" : " ") + c.words.back().word;
    }
    // The word count is checked because front() and back() need a word to point at. Thus chunk(1,
    // 0) has neither words nor segments, while chunk(0, 5, false) has words alone. With six words
    // the segment of chunk 0 runs from 0.0 to 2.9.
    if (with_segment && words > 0)
        c.segments.push_back({c.words.front().start, c.words.back().end, text});
    return c;
}

// Holds the inputs and outputs of one stage run as members. GoogleTest builds a new fixture for
// each test, so changes to the chunks or options do not reach other tests, but they do carry over
// between the cases of a loop within one.
class RefiningStage : public subtitle_refine::testing::RefineHarness {
  protected:
    void SetUp() override {
        // The base set-up comes first; the fake's refining answer is then put to its default
        // options, which tests override when they need cut or altered cues.
        RefineHarness::SetUp();
        gemini.set_refining_answer({});
    }

    // Runs the stage once with the fixture's own sleeper. The mode and model are set on each call,
    // and the note and codes are emptied first, so what they hold afterwards comes from this run.
    // Tests that need another sleeper call run_refining_stage directly.
    Result<std::vector<SubtitleSegment>> run(std::string mode, bool upload_flag,
                                             const AudioCacheManager* cache = nullptr) {
        options.refinement_mode = std::move(mode);
        options.refine_model = "gemini-2.5-flash-lite";
        note.clear();
        codes.clear();
        return run_refining_stage(RefiningInputs{options, upload_flag, chunks, pre_segmented,
                                                 pre_segmented.size(), analysis, cache, reporter,
                                                 reporter, &sleeper, &note, &codes});
    }

    // Adds the requests to both models, since a chunk refused by the first can be asked of the
    // second. The figure grows over the whole test, so a test with several runs compares it with
    // an earlier reading.
    std::size_t generations() const { return requests_to(kLiteStream) + requests_to(kFlashStream); }
    std::vector<std::string> refining_messages() const {
        std::vector<std::string> out;
        for (const Report& r : reporter.reports())
            out.push_back(r.message);
        return out;
    }

    TranscribeWithRefineOptions options;
    std::vector<ChunkPipelineData> chunks{chunk(0), chunk(1), chunk(2)};
    // Lines unlike any chunk's text. Seeing "first" and "second" in a result shows that the stage
    // returned the earlier segmentation instead of the chunks' lines.
    std::vector<services::whisper::WhisperSegment> pre_segmented{{0.0, 1.0, "first"},
                                                                 {300.0, 301.0, "second"}};
    AnalysisResult analysis;
    StageReporter reporter;
    // Both are filled by the stage through pointers: the note is the sentence for people, the
    // codes are the same facts with their parameters. Tests check the two together so that they do
    // not drift apart.
    std::string note;
    std::vector<tarnwick::utils::Notice> codes;
};

TEST_F(RefiningStage, TheModeChoosesThePath) {
    struct Case {
        std::string mode;
        bool upload_flag;
        bool refines;
        // An empty warning means nothing is checked about warnings, not that none may be logged.
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"none", false, false, ""},
        {"text", true, true, ""},
        {"Text", false, true,
         "[Sub:Pipeline] Audio refinement requested but no audio uploaded, falling back to "
         "text-only"},
        {"audio", true, true, "[Sub:Refine] Chunk 1 has no audio URI, using text-only fallback"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        tarnwick::testing::LogCapture logs{"debug"};
        // Requests pile up over the cases, so the count before the run is what shows whether this
        // mode sent anything.
        const std::size_t before = generations();
        Result<std::vector<SubtitleSegment>> lines = run(c.mode, c.upload_flag);
        ASSERT_TRUE(lines.has_value()) << lines.error().message;
        if (!c.refines) {
            EXPECT_EQ(*lines, (std::vector<SubtitleSegment>{{0.0, 1.0, "first"},
                                                            {300.0, 301.0, "second"}}));
            EXPECT_EQ(generations(), before);
            EXPECT_TRUE(logs.has_message("[Sub:Pipeline] Refinement disabled"));
        } else {
            // Three chunks need at least one request each. The fake's default cue holds four
            // words, so six words become a line of four and a line of two; an unrefined chunk
            // would give all six in one line.
            EXPECT_GE(generations(), before + 3);
            ASSERT_FALSE(lines->empty());
            EXPECT_EQ(lines->front().text, "c0w0 c0w1 c0w2 c0w3");
            EXPECT_EQ(lines->back().text, "c2w4 c2w5");
        }
        if (!c.warning.empty()) {
            EXPECT_TRUE(logs.has_message(c.warning)) << c.warning;
        }
        bool completed = false;
        // The message goes on with the time taken, so just its start can be compared. It is
        // expected in each mode, also when refinement is disabled.
        for (const auto& r : logs.records())
            completed = completed || r.message.starts_with("[Sub:Refine] ✓ Completed in ");
        EXPECT_TRUE(completed);
    }
}

TEST_F(RefiningStage, ProgressFollowsTheRefinedChunksInChunkOrder) {
    struct Case {
        std::string name;
        std::vector<ChunkPipelineData> chunks;
        std::vector<std::string> messages;
        std::vector<float> progress;
    };
    const std::vector<Case> cases = {
        {"three chunks",
         {chunk(0), chunk(1), chunk(2)},
         {"Refining subtitles (1/3)", "Refining subtitles (2/3)", "Refining subtitles (3/3)"},
         {0.7f + 0.2f / 3.0f, 0.7f + 0.4f / 3.0f, 0.9f}},
        {"one without words",
         {chunk(0), chunk(1, 0), chunk(2)},
         {"Refining subtitles (1/3)", "Refining subtitles (2/3)"},
         {0.7f + 0.2f / 3.0f, 0.7f + 0.4f / 3.0f}},
        {"words but no segments", {chunk(0, 5, false)}, {"Refining subtitles (1/1)"}, {0.9f}},
        {"no chunk has words", {chunk(0, 0), chunk(1, 0)}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chunks = c.chunks;
        reporter.clear();
        Result<std::vector<SubtitleSegment>> lines = run("text", false);
        ASSERT_TRUE(lines.has_value()) << lines.error().message;
        std::vector<std::string> messages;
        std::vector<float> progress;
        for (const Report& r : reporter.reports()) {
            // The opening message carries no current number, so this keeps just the reports made
            // as chunks are joined.
            if (r.current) {
                messages.push_back(r.message);
                progress.push_back(*r.progress);
            }
        }
        EXPECT_EQ(messages, c.messages);
        // Must stop the test on a mismatch, because the loop below indexes both vectors by the
        // same position.
        ASSERT_EQ(progress.size(), c.progress.size());
        for (std::size_t i = 0; i < progress.size(); ++i)
            EXPECT_FLOAT_EQ(progress[i], c.progress[i]);
        EXPECT_EQ(reporter.reports().front().message, "Starting parallel subtitle refinement...");
    }
    // Ties the fractions in the table to plain decimals: 0.2 / 3 is 0.0667, which makes 0.7667
    // after the first of three chunks.
    EXPECT_NEAR(0.7f + 0.2f / 3.0f, 0.7667f, 1e-4);
    EXPECT_NEAR(0.7f + 0.4f / 3.0f, 0.8333f, 1e-4);
}

// A wait Gemini asks a chunk's request for shows on the refining card as the coded wait the
// page words, and the card goes back to the stage's own report once the request goes again.
TEST_F(RefiningStage, AWaitGeminiAsksForShowsOnTheCard) {
    chunks = {chunk(0)};
    // One refusal is queued, with a retry delay of two seconds. The repeated request finds the
    // queue empty and gets the usual answer, which gives two requests to the same model and one
    // wait.
    gemini.enqueue(
        "POST", std::string(kLiteStream),
        FakeReply::json(429, FakeGemini::quota_error_body("quota", FakeGemini::kPerMinuteQuota, "2s")));
    reporter.clear();
    Result<std::vector<SubtitleSegment>> lines = run("text", false);
    ASSERT_TRUE(lines.has_value()) << lines.error().message;
    EXPECT_EQ(requests_to(kLiteStream), 2u);
    const std::vector<Report> reports = reporter.reports();
    std::vector<Report> waits;
    for (const Report& r : reports)
        if (r.wait)
            waits.push_back(r);
    ASSERT_EQ(waits.size(), 1u) << ::testing::PrintToString(refining_messages());
    EXPECT_EQ(waits[0].wait->code, "GEMINI_RATE_LIMIT_WAIT");
    EXPECT_EQ(waits[0].wait->params.value("model", ""), "gemini-2.5-flash-lite");
    // The wait is added to the message already on the card, and a clock time follows it. That time
    // changes from run to run, so the text is compared up to there.
    EXPECT_TRUE(waits[0].message.starts_with("Starting parallel subtitle refinement... - Gemini "
                                             "asked to wait; resuming at "))
        << waits[0].message;
    // The phase's own words stay beside the wait, for the card to show both.
    EXPECT_FALSE(waits[0].words.empty());
    // The wait is over before the chunk's own report.
    EXPECT_FALSE(reports.back().wait.has_value());
    EXPECT_EQ(reports.back().message, "Refining subtitles (1/1)");
}

// The breaker's time as the test's sleeper moves it: a cooldown the stage sits out ends.
class SleptClock final : public gemini_circuit_breaker::MonotonicClock {
  public:
    // Installs itself in the breaker, which the whole process shares, and keeps a reference to the
    // sleeper. The sleeper must outlive it, so it has to be declared first.
    explicit SleptClock(const tarnwick::utils::Sleeper& sleeper) : sleeper_(sleeper) {
        gemini_circuit_breaker::gemini_circuit_breaker().set_clock(*this);
    }
    ~SleptClock() override {
        // Clears the breaker before the steady clock goes back in, so that no cooldown measured in
        // slept time is left to be judged by real time. After this the breaker no longer refers to
        // the object being destroyed.
        gemini_circuit_breaker::gemini_circuit_breaker().reset();
        gemini_circuit_breaker::gemini_circuit_breaker().set_clock(
            gemini_circuit_breaker::steady_monotonic_clock());
    }
    std::chrono::steady_clock::time_point now() const override { return sleeper_.steady_now(); }

  private:
    const tarnwick::utils::Sleeper& sleeper_;
};

// A 503 that comes as Gemini as a whole is held (other requests' failures opened it).
FakeReply overloaded_into_cooldown() {
    FakeReply busy = FakeGemini::overloaded();
    // The body is sent in two pieces that join to the same text, with a hook run before a piece
    // goes out. By then the request has already passed the breaker; failures recorded any earlier
    // would have it refused before it was sent.
    busy.pieces = {busy.body.substr(0, 1), busy.body.substr(1)};
    busy.before_piece = [](std::size_t) {
        // Three failures in a row are what opens the breaker, so by the time the chunk has read
        // its 503 the cooldown has begun.
        for (int i = 0; i < 3; ++i)
            gemini_circuit_breaker::gemini_circuit_breaker().record_failure(
                Error("Gemini connection failed", ErrorKind::unavailable));
    };
    return busy;
}

// A chunk whose refinement meets Gemini's cooldown waits for its end, the card saying when, and
// is asked again; when the cooldown opens each time it asks, it keeps its first pass after two
// waits, the reason naming Gemini.
TEST_F(RefiningStage, AChunkThatMeetsTheCooldownWaitsForItsEndOnTheCard) {
    struct Case {
        std::string name;
        std::size_t cooldowns;  // the requests answered as the cooldown opens
        std::size_t waits;
        std::string first_line;
        std::string note;
    };
    const std::vector<Case> cases = {
        {"Gemini answers after it", 1, 1, "c0w0 c0w1 c0w2 c0w3", ""},
        {"Gemini stays down", 100, 2, "c0w0 c0w1 c0w2 c0w3 c0w4 c0w5",
         "Refinement failed (Gemini is temporarily unavailable); first-pass subtitles saved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sleeper for each case starts the slept time afresh. The clock is declared after it
        // and so is destroyed before it, which also closes the breaker ahead of the next case.
        tarnwick::testing::FakeSleeper slept;
        const SleptClock clock(slept);
        chunks = {chunk(0)};
        gemini.clear_requests();
        gemini.enqueue_matching("POST", std::string(kLiteStream), "c0w0",
                                overloaded_into_cooldown(), c.cooldowns);
        reporter.clear();
        // Does by hand what run() does, because the stage has to sleep on the same sleeper that
        // the breaker's clock reads. With the fixture's sleeper, the waits would not move the
        // breaker's time.
        options.refinement_mode = "text";
        options.refine_model = "gemini-2.5-flash-lite";
        note.clear();
        codes.clear();
        Result<std::vector<SubtitleSegment>> lines = run_refining_stage(
            RefiningInputs{options, false, chunks, pre_segmented, pre_segmented.size(), analysis,
                           nullptr, reporter, reporter, &slept, &note, &codes});
        ASSERT_TRUE(lines.has_value()) << lines.error().message;
        ASSERT_FALSE(lines->empty());
        EXPECT_EQ(lines->front().text, c.first_line);
        EXPECT_EQ(note, c.note);
        // Asked once more after each wait; the held model after it is never sent to.
        EXPECT_EQ(requests_to(kLiteStream), c.waits + 1);
        EXPECT_EQ(requests_to(kFlashStream), 0u);
        std::vector<Report> waits;
        for (const Report& r : reporter.reports())
            if (r.wait)
                waits.push_back(r);
        ASSERT_EQ(waits.size(), c.waits) << ::testing::PrintToString(refining_messages());
        for (const Report& w : waits) {
            EXPECT_EQ(w.wait->code, "GEMINI_COOLDOWN_WAIT");
            EXPECT_FALSE(w.wait->params.value("time", "").empty());
            EXPECT_TRUE(
                w.message.starts_with("Starting parallel subtitle refinement... - Gemini "
                                      "is paused after repeated errors; resuming at "))
                << w.message;
        }
        EXPECT_FALSE(reporter.reports().back().wait.has_value());
        // Each wait lasts the cooldown (600 s) and one second past its end.
        EXPECT_GE(slept.steady_now().time_since_epoch(), c.waits * 601s);
    }
}

// A sleeper that cancels the run once it has slept a little.
class CancellingSleeper final : public tarnwick::utils::Sleeper {
  public:
    // Takes the reporter's own flag by reference, so the cancel shows up in is_cancelled just as a
    // user's would.
    explicit CancellingSleeper(std::atomic<bool>& cancelled) : cancelled_(cancelled) {}
    void sleep_for(std::chrono::milliseconds d) override {
        slept_ += d;
        // Returns without really sleeping and just adds up what was asked for. With slices of 250
        // ms, for example, the fourth brings the sum to 1 s and sets the flag.
        if (slept_ >= 1s)
            cancelled_ = true;
    }
    std::chrono::milliseconds slept() const { return slept_; }

  private:
    std::atomic<bool>& cancelled_;
    std::chrono::milliseconds slept_{0};
};

TEST_F(RefiningStage, ACancelDuringACooldownWaitEndsTheStageAtOnce) {
    chunks = {chunk(0)};
    gemini.enqueue_matching("POST", std::string(kLiteStream), "c0w0", overloaded_into_cooldown(),
                            1);
    CancellingSleeper sleeper_that_cancels(reporter.cancelled);
    options.refinement_mode = "text";
    options.refine_model = "gemini-2.5-flash-lite";
    Result<std::vector<SubtitleSegment>> lines = run_refining_stage(
        RefiningInputs{options, false, chunks, pre_segmented, pre_segmented.size(), analysis,
                       nullptr, reporter, reporter, &sleeper_that_cancels, &note, &codes});
    // The breaker is still in its cooldown here, since no clock was moved past its end. It is
    // reset before the assertions, because a failed ASSERT leaves the test at once and later tests
    // would meet an open breaker.
    gemini_circuit_breaker::gemini_circuit_breaker().reset();
    ASSERT_FALSE(lines.has_value());
    EXPECT_EQ(lines.error().message, "Cancelled");
    // A cooldown lasts 600 s, so a total under 2 s shows that the wait is slept in short slices
    // with the flag looked at between them. A single long sleep would have added the whole wait at
    // once.
    EXPECT_LT(sleeper_that_cancels.slept(), 2s);
    EXPECT_EQ(requests_to(kLiteStream), 1u);
}

TEST_F(RefiningStage, EveryFailureButACancelKeepsTheChunksOwnLines) {
    // Chunk 2 is refused by every model, retryably. Its refusals come once chunks 1 and 3 are
    // refined: three in a row open the breaker, which would otherwise also refuse chunk 3 when
    // its request had not gone out yet.
    tarnwick::testing::LogCapture logs{"info"};
    FakeReply busy = FakeGemini::overloaded();
    busy.pieces = {busy.body.substr(0, 1), busy.body.substr(1)};
    // Holds the refusal of chunk 2 until the log tells of both others. Two chunks are refined at
    // once, so chunk 2 occupies one place while chunks 1 and 3 pass through the other in turn. The
    // log numbers chunks from 1, so "c1w0" belongs to chunk 2.
    busy.before_piece = [&logs](std::size_t) {
        tarnwick::testing::wait_until([&logs] {
            int refined = 0;
            for (const auto& r : logs.records()) {
                refined += r.message.starts_with("[Sub:Refine] Chunk 1 refined:") ||
                           r.message.starts_with("[Sub:Refine] Chunk 3 refined:");
            }
            return refined == 2;
        });
    };
    gemini.enqueue_matching("POST", std::string(kLiteStream), "c1w0", busy, 100);
    gemini.enqueue_matching("POST", std::string(kFlashStream), "c1w0", busy, 100);
    Result<std::vector<SubtitleSegment>> kept = run("text", false);
    ASSERT_TRUE(kept.has_value()) << kept.error().message;
    // Chunk 1 and 3 refined, chunk 2 its own line, in time order.
    ASSERT_EQ(kept->size(), 5u);
    EXPECT_EQ((*kept)[2].text, "c1w0 c1w1 c1w2 c1w3 c1w4 c1w5");
    EXPECT_EQ((*kept)[1].text, "c0w4 c0w5");
    EXPECT_EQ((*kept)[3].text, "c2w0 c2w1 c2w2 c2w3");
    EXPECT_EQ(note,
              "Refinement failed for 1 of 3 chunks (Gemini is temporarily unavailable); "
              "first-pass subtitles saved for them");
    // The same sentence as a code with its numbers, for the interface's own words.
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0].code, "REFINEMENT_FAILED_PARTLY");
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(codes[0].params.dump(), R"({"failed":1,"total":3,"reason":"unavailable"})");
}

TEST_F(RefiningStage, ARunWhoseEveryChunkFailsKeepsTheFirstPassAndSaysWhy) {
    // Refused for good (a bad request, a refused key) or by a service that is down (which
    // soon opens the breaker): the chunks keep their own lines and every chunk is counted.
    // Each case queues exactly what its requests use; the breaker case comes last.
    struct Case {
        std::string name;
        FakeReply reply;
        // How many times one model is asked for one chunk before it is given up. A refusal for
        // good is not repeated, so it takes one; a server error is tried three times.
        std::size_t per_model;
        std::string reason;
        std::string reason_code;
    };
    const std::vector<Case> cases = {
        {"bad request", FakeReply::json(400, FakeGemini::error_body(400, "INVALID_ARGUMENT", "x")),
         1, "the Gemini request failed", "request_failed"},
        {"forbidden", FakeGemini::permission_denied(), 1, "the Gemini API key was refused",
         "invalid_key"},
        {"server error", FakeReply::json(500, FakeGemini::error_body(500, "INTERNAL", "x")), 3,
         "Gemini is temporarily unavailable", "unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replies are matched by a chunk's first word because the workers' requests can arrive in
        // any order. Two models times three chunks make six queued replies where each model is
        // asked once, and eighteen at three tries each.
        for (std::string_view path : {kLiteStream, kFlashStream})
            for (const char* word : {"c0w0", "c1w0", "c2w0"})
                gemini.enqueue_matching("POST", std::string(path), word, c.reply, c.per_model);
        reporter.clear();
        Result<std::vector<SubtitleSegment>> lines = run("text", false);
        ASSERT_TRUE(lines.has_value()) << lines.error().message;
        ASSERT_EQ(lines->size(), 3u);
        // Each chunk has one segment, so three lines with the chunks' own texts show that nothing
        // was split, dropped or put out of order.
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ((*lines)[i].text, chunks[i].segments.front().text);
        EXPECT_EQ(note, "Refinement failed (" + c.reason + "); first-pass subtitles saved");
        ASSERT_EQ(codes.size(), 1u);
        EXPECT_EQ(codes[0].code, "REFINEMENT_FAILED");
        // The pieces join to, for example, {"reason":"invalid_key"}. When the whole run fails, the
        // code carries no counts, unlike the partial one.
        EXPECT_EQ(codes[0].params.dump(), R"({"reason":")" + c.reason_code + R"("})");
        // A failed chunk is reported as it is joined like a refined one, so progress still reaches
        // the last chunk.
        EXPECT_EQ(refining_messages().back(), "Refining subtitles (3/3)");
    }
    // The server errors can leave the process-wide breaker open, which would make the next test's
    // requests fail before they are sent.
    gemini_circuit_breaker::gemini_circuit_breaker().reset();
}

TEST_F(RefiningStage, WordsARefinedChunkLostComeBackFromItsFirstPass) {
    // Every answer stops after its first cues: the rest of each chunk's words come back. Once
    // they are more than half the run's, the run is a fallback (and may be refined again).
    struct Case {
        std::string name;
        // Where the fake cuts its answer. The three cues cover words 0 to 3, 4 to 7 and 8 to 11: a
        // cut at 150 bytes leaves two readable cues and ends at word 7, while one at 100 leaves a
        // single cue and ends at word 3.
        std::size_t cut_at_bytes;
        std::string truncated;
        std::string note;
        std::vector<std::string> codes;
    };
    const std::vector<Case> cases = {
        {"two cues of three kept",
         150,
         "Chunk truncated: expected word_end=11, actual=7",
         "4 words the refined lines left out were restored from the first pass",
         {"FIRST_PASS_WORDS_KEPT"}},
        {"one cue of three kept",
         100,
         "Chunk truncated: expected word_end=11, actual=3",
         "Refinement fell back for 8 of 12 words (Gemini's answer could not be read or did not "
         "match the transcription); first-pass subtitles saved for them; 8 words the refined "
         "lines left out were restored from the first pass",
         {"REFINEMENT_FAILED", "FIRST_PASS_WORDS_KEPT"}},
    };
    chunks = {chunk(0, 12)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gemini.set_refining_answer({.words_per_cue = 4, .cut_at_bytes = c.cut_at_bytes});
        tarnwick::testing::LogCapture logs{"debug"};
        Result<std::vector<SubtitleSegment>> lines = run("text", false);
        ASSERT_TRUE(lines.has_value()) << lines.error().message;
        // Joining all lines checks three things at once: no word is missing, none appears twice
        // where restored words meet refined ones, and the order holds.
        std::string all;
        for (const SubtitleSegment& line : *lines)
            all += (all.empty() ? "" : " ") + line.text;
        EXPECT_EQ(all, "c0w0 c0w1 c0w2 c0w3 c0w4 c0w5 c0w6 c0w7 c0w8 c0w9 c0w10 c0w11");
        EXPECT_TRUE(logs.any_line_contains(c.truncated));
        EXPECT_EQ(note, c.note);
        std::vector<std::string> stored;
        for (const tarnwick::utils::Notice& n : codes)
            stored.push_back(n.code);
        EXPECT_EQ(stored, c.codes);
    }
}

TEST_F(RefiningStage, AWorkerThatStopsUnexpectedlyKeepsItsOwnLines) {
    reporter.throw_on_stream = true;
    chunks = {chunk(0)};
    tarnwick::testing::LogCapture logs{"debug"};
    Result<std::vector<SubtitleSegment>> lines = run("text", false);
    ASSERT_TRUE(lines.has_value()) << lines.error().message;
    // The single line is the chunk's own segment, ending at 2.9 because its last word starts at
    // 2.5 and lasts 0.4. The run itself still succeeds, so the exception must not leave the
    // worker.
    EXPECT_EQ(*lines, (std::vector<SubtitleSegment>{{0.0, 2.9, "c0w0 c0w1 c0w2 c0w3 c0w4 c0w5"}}));
    EXPECT_TRUE(logs.has_message("[Sub:Pipeline] Subtitle worker stopped unexpectedly"));
}

TEST_F(RefiningStage, AtMostTwoChunksAreRefinedAtOnce) {
    chunks = {chunk(0), chunk(1), chunk(2), chunk(3), chunk(4)};
    gemini.set_generation_delay(150ms);
    // The first ones are answered only once the most allowed are under way together, however
    // a loaded machine orders the threads; the delay lets one more show.
    gemini.gather_generations(kMaxConcurrentRefinements);
    Result<std::vector<SubtitleSegment>> lines = run("text", false);
    ASSERT_TRUE(lines.has_value()) << lines.error().message;
    // Equality checks both sides: fewer would mean that chunks are refined one after another, more
    // that the limit is not kept.
    EXPECT_EQ(gemini.max_generations_in_flight(), kMaxConcurrentRefinements);
    // Five chunks of six words give two lines each, a cue of four words and one of two.
    EXPECT_EQ(lines->size(), 10u);
}

TEST_F(RefiningStage, ACancelEndsTheStageWithoutStartingTheWaitingChunks) {
    // No refinement is answered before the run has ended.
    for (std::string_view path : {kLiteStream, kFlashStream})
        gemini.hold("POST", std::string(path));
    std::thread canceller([this] {
        // Waits for a first request so that the cancel lands while refinement is under way. A
        // cancel set earlier would test the other case, the one at the end of this test.
        tarnwick::testing::wait_until([this] { return generations() > 0; });
        reporter.cancelled = true;
    });
    // The number tables of a run that names no language are read from ICU once a process;
    // that reading is not what is timed here.
    static_cast<void>(subtitle_refine::vocabulary_for("auto", {}));
    const auto started = std::chrono::steady_clock::now();
    Result<std::vector<SubtitleSegment>> lines = run("text", false);
    const auto ended = std::chrono::steady_clock::now();
    // Joined before any ASSERT can leave the test, since destroying a std::thread that is still
    // joinable ends the program. The held answers are released after the end time is taken, so
    // they cannot have helped the run to finish.
    canceller.join();
    gemini.release();
    ASSERT_FALSE(lines.has_value());
    EXPECT_EQ(lines.error().message, "Cancelled");
    EXPECT_LT(ended - started, tarnwick::testing::scaled(2500ms));
    // Two requests at most means the third chunk, which was waiting for a free place, did not
    // start after the cancel.
    EXPECT_LE(generations(), kMaxConcurrentRefinements);

    // With the flag set before the run begins, the stage must fail the same way and send nothing:
    // the count stays where the first run left it.
    reporter.cancelled = true;
    const std::size_t sent = generations();
    EXPECT_EQ(run("text", false).error().message, "Cancelled");
    EXPECT_EQ(generations(), sent);
}

// The audio of chunks 0 and 1 uploaded (chunk 2 has none).
UploadTrackResult upload_two_chunks(const tarnwick::testing::TempFolder& folder,
                                    std::vector<ChunkPipelineData>& chunks) {
    UploadTrackInputs up;
    up.api_key = std::string(subtitle_refine::testing::kGeminiKey);
    // Stops before chunk 2 on purpose, so that one run covers both chunks with audio and a chunk
    // that must fall back to text. The files lie in the caller's folder, which has to outlive the
    // returned cache.
    for (std::size_t i = 0; i < 2; ++i) {
        const auto path = folder.path() / fmt::format("chunk_{}.wav", i);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the upload reads it. The index at the end makes the two files differ.
        std::ofstream(path, std::ios::binary) << "RIFF....WAVEfmt " << i;
        up.chunks.push_back(ExtractedChunk{i, path, chunks[i].window});
    }
    UploadTrackResult uploaded = run_upload_track(std::move(up));
    // Uses the chunk index stored in each entry and not its place in the cache, so the order of
    // the uploads does not matter. Chunk 2 keeps no URI.
    for (const ChunkAudioCache& c : uploaded.cache.chunks())
        chunks[c.chunk_index].audio_uri = c.uri;
    return uploaded;
}

TEST_F(RefiningStage, TheAudioPathListensToTheUploadedChunksThenDropsTheirFiles) {
    tarnwick::testing::TempFolder folder;
    UploadTrackResult uploaded = upload_two_chunks(folder, chunks);
    // Makes sure both uploads worked. With an empty cache, the loop over the files at the end
    // would pass without checking anything.
    ASSERT_EQ(uploaded.cache.chunks().size(), 2u);
    gemini.set_audio_refining_answer(FakeGemini::echo_cues);

    tarnwick::testing::LogCapture logs{"debug"};
    Result<std::vector<SubtitleSegment>> lines = run("audio", true, &uploaded.cache);
    ASSERT_TRUE(lines.has_value()) << lines.error().message;
    EXPECT_TRUE(logs.has_message("[Sub:Refine] Refining chunk 1 with 1 segments (multi-modal)"));
    EXPECT_TRUE(
        logs.has_message("[Sub:Refine] Chunk 3 has no audio URI, using text-only fallback"));
    // The two audio chunks echo their one cue each, and the third chunk, refined from text, is
    // split into two lines: 1 + 1 + 2 = 4.
    EXPECT_TRUE(logs.has_message("[Sub:Pipeline] AUDIO refinement completed: 4 total segments"));
    // The stage removes the local audio files once it has used them, so a caller cannot run it a
    // second time from the same cache's paths.
    for (const ChunkAudioCache& c : uploaded.cache.chunks())
        EXPECT_FALSE(std::filesystem::exists(c.path)) << c.path;
}

TEST_F(RefiningStage, LinesMovedToTheirWordsTimesAreCountedApartFromWordsLost) {
    // The model hears every line 0.8 s late: each keeps its words and its text, at their times.
    tarnwick::testing::TempFolder folder;
    UploadTrackResult uploaded = upload_two_chunks(folder, chunks);
    ASSERT_EQ(uploaded.cache.chunks().size(), 2u);
    // Shifts both ends of each cue and leaves the text alone. A line returned for 0.8 to 3.7 still
    // matches the words spoken from 0.0 to 2.9, which is what the stage puts it back to.
    gemini.set_audio_refining_answer([](const utils::Json& cues) {
        utils::Json late = utils::Json::array();
        for (const auto& cue : cues)
            late.push_back({{"start", cue.value("start", 0.0) + 0.8},
                            {"end", cue.value("end", 0.0) + 0.8},
                            {"text", cue.value("text", std::string())}});
        return late.dump();
    });

    Result<std::vector<SubtitleSegment>> lines = run("audio", true, &uploaded.cache);
    ASSERT_TRUE(lines.has_value()) << lines.error().message;
    ASSERT_FALSE(lines->empty());
    // The first line starts at its first word's time, 0.0, and not at the 0.8 the model gave.
    EXPECT_EQ(lines->front().start, chunks[0].words.front().start);
    // Chunk 2 has no audio: its own sentence comes first. No word was lost.
    EXPECT_EQ(note, "Audio upload failed for 1 of 3 chunks; they were refined from the "
                    "transcription alone; 2 refined lines were re-timed to their words");
    // The first code belongs to the chunk without audio, the second to the moved lines. The count
    // is 2 because the two uploaded chunks have one line each; no code for restored words may
    // appear.
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_EQ(codes[1].code, "REFINED_LINES_RETIMED");
    EXPECT_EQ(codes[1].params.dump(), R"({"count":2})");
}

TEST_F(RefiningStage, AChunkWhoseAnswersTheHoldRefusesIsAFallbackAndSaysWhy) {
    // Chunk 1 is answered with one line in four in German, held up by its first word, on
    // every model: refused, it writes its first pass, and only its fallback is told (none of
    // its words also as restored).
    chunks = {chunk(0, 16), chunk(1, 16), chunk(2, 16)};
    gemini.set_refining_answer({.words_per_cue = 4, .reshape = [](utils::Json cues) {
                                    // Sixteen words in cues of four make four cues, so a step of
                                    // four changes just cue 0. That cue keeps its first word,
                                    // "c1w0", and has the rest replaced; the chunks that do not
                                    // start with "c1w" pass through unchanged.
                                    for (std::size_t i = 0; i < cues.size(); i += 4) {
                                        const auto text = cues[i]["text"].get<std::string>();
                                        if (text.starts_with("c1w"))
                                            cues[i]["text"] = text.substr(0, text.find(' ')) +
                                                              " beschreibt zweiundvierzig "
                                                              "sorgfältige Notizen.";
                                    }
                                    return cues;
                                }});
    Result<std::vector<SubtitleSegment>> lines = run("text", false);
    ASSERT_TRUE(lines.has_value()) << lines.error().message;
    std::string all;
    for (const SubtitleSegment& line : *lines)
        all += (all.empty() ? "" : " ") + line.text;
    // Looks for a word from the altered cue in all the lines, so no piece of the refused answer
    // may reach the result, even beside lines that were fine.
    EXPECT_EQ(all.find("beschreibt"), std::string::npos) << all;
    EXPECT_EQ(note,
              "Refinement failed for 1 of 3 chunks (Gemini's answer could not be read or did not "
              "match the transcription); first-pass subtitles saved for them");
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0].code, "REFINEMENT_FAILED_PARTLY");
    EXPECT_EQ(codes[0].params.dump(), R"({"failed":1,"total":3,"reason":"bad_answer"})");
}

TEST_F(RefiningStage, AnAudioChunkWhoseAnswerTheHoldRefusesIsToldAsATextOneIs) {
    // Every line of the audio answers in German: each uploaded chunk writes its first pass and
    // is a failed chunk, none of its words also told as restored.
    tarnwick::testing::TempFolder folder;
    UploadTrackResult uploaded = upload_two_chunks(folder, chunks);
    ASSERT_EQ(uploaded.cache.chunks().size(), 2u);
    // Keeps the times and replaces each text, so the refusal can rest on the words alone. The
    // third chunk has no audio and is answered by the text path, which leaves two failed chunks of
    // three.
    gemini.set_audio_refining_answer([](const utils::Json& cues) {
        utils::Json german = utils::Json::array();
        for (const auto& cue : cues)
            german.push_back({{"start", cue.value("start", 0.0)},
                              {"end", cue.value("end", 0.0)},
                              {"text", "Sie beschreibt zweiundvierzig sorgfältige Notizen."}});
        return german.dump();
    });
    Result<std::vector<SubtitleSegment>> lines = run("audio", true, &uploaded.cache);
    ASSERT_TRUE(lines.has_value()) << lines.error().message;
    for (const SubtitleSegment& line : *lines)
        EXPECT_EQ(line.text.find("beschreibt"), std::string::npos) << line.text;
    EXPECT_EQ(note,
              "Audio upload failed for 1 of 3 chunks; they were refined from the transcription "
              "alone; Refinement failed for 2 of 3 chunks (Gemini's answer could not be read or "
              "did not match the transcription); first-pass subtitles saved for them");
    std::vector<std::string> stored;
    for (const tarnwick::utils::Notice& n : codes)
        stored.push_back(n.code);
    // The upload problem is told before the refinement failure, in the codes as in the note.
    EXPECT_EQ(stored,
              (std::vector<std::string>{"AUDIO_UPLOAD_PARTIAL", "REFINEMENT_FAILED_PARTLY"}));
}

TEST_F(RefiningStage, AChunkRefinedInPartsTellsTheWordsOfItsRefusedPartsOnce) {
    // One chunk of 4500 words, refined in three parts; the parts the case names are answered
    // with blank lines on every model (refused), the others as heard.
    struct Case {
        std::string name;
        // The parts meet at words 1500 and 3000, so a range with its end excluded names whole
        // parts: 1500 to 3000 is the middle one.
        std::uint64_t refused_from;  // word indices, the end excluded
        std::uint64_t refused_to;
        std::string note;
        std::vector<std::string> codes;
    };
    const std::vector<Case> cases = {
        {"one part of three refused",
         1500,
         3000,
         "1500 words the refined lines garbled were restored from the first pass",
         {"FIRST_PASS_WORDS_KEPT"}},
        {"every part refused",
         0,
         4500,
         "Refinement failed (Gemini's answer could not be read or did not match the "
         "transcription); first-pass subtitles saved",
         {"REFINEMENT_FAILED"}},
    };
    chunks = {chunk(0, 4500)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gemini.set_refining_answer({.reshape = [&c](utils::Json cues) {
            for (utils::Json& cue : cues) {
                const auto start = cue.at("word_start").get<std::uint64_t>();
                // Judged by the cue's first word. A cue starting at 3000 belongs to the next part
                // and keeps its text.
                if (start >= c.refused_from && start < c.refused_to)
                    cue["text"] = "";
            }
            return cues;
        }});
        Result<std::vector<SubtitleSegment>> lines = run("text", false);
        ASSERT_TRUE(lines.has_value()) << lines.error().message;
        std::size_t words = 0;
        for (const SubtitleSegment& line : *lines)
            words +=
                static_cast<std::size_t>(std::count(line.text.begin(), line.text.end(), ' ')) + 1;
        EXPECT_EQ(words, 4500u);
        EXPECT_EQ(note, c.note);
        std::vector<std::string> stored;
        for (const tarnwick::utils::Notice& n : codes)
            stored.push_back(n.code);
        EXPECT_EQ(stored, c.codes);
    }
}

TEST(RefinedLineOrder, ByStartWithUndefinedStartsLastInInputOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // NaN compares false with every number, so a plain less-than on the starts would not give the
    // consistent order that a standard sort requires. Both infinities are ordinary values here:
    // minus infinity comes first, and plus infinity still comes before the NaN starts.
    std::vector<SubtitleSegment> lines = {{nan, 1.0, "nan a"},      {5.0, 6.0, "five"},
                                          {-inf, 0.0, "minus inf"}, {nan, 2.0, "nan b"},
                                          {1.0, 2.0, "one a"},      {1.0, 3.0, "one b"},
                                          {inf, inf, "inf"},        {-2.0, 1.0, "minus two"}};
    sort_lines_by_start(lines);
    std::vector<std::string> order;
    for (const SubtitleSegment& s : lines)
        order.push_back(s.text);
    // Equal starts keep their input order, as "one a" and "one b" show at 1.0, and so do the two
    // NaN lines at the end.
    EXPECT_EQ(order, (std::vector<std::string>{"minus inf", "minus two", "one a", "one b", "five",
                                               "inf", "nan a", "nan b"}));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::ai_subtitles
