// The upload track against the fake Gemini: which chunks end up in the cache and in what
// order, the phase reports, the four-at-a-time limit, the breaker and cancellation.

#include "commands/ai_subtitles/pipeline/upload_track.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "platform/service_origins.h"
#include "support/fake_gemini_files.h"
#include "support/fake_servers.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace tarnwick::commands::ai_subtitles {
namespace TARNWICK_UNITY_ID {

using tarnwick::testing::FakeGemini;
using tarnwick::testing::FakeReply;
using tarnwick::testing::RecordedRequest;
namespace breaker = gemini_circuit_breaker;

// How long a test waits for a run it has stopped to end.
std::chrono::milliseconds run_ends() {
    return tarnwick::testing::must_happen_limit();
}

// Both steps of an upload are posted to this path; the handler tells them apart by the upload_id
// parameter.
constexpr std::string_view kUploadPath = "/upload/v1beta/files";

// Holds its own copies of the texts, because the reporter receives string views that need not
// outlive the call.
struct Report {
    std::string phase;
    std::string message;
    std::optional<float> progress;
    std::optional<std::string> label;
    std::optional<std::uint32_t> current;
    std::optional<std::uint32_t> total;
};

// Records reports; cancelled once the test says so, and from then on.
class TrackReporter final : public engine::ProgressReporter {
  public:
    void report_phase(std::string_view phase, std::string_view message,
                      std::optional<float> progress, std::optional<std::string_view> label,
                      std::optional<std::uint32_t> current,
                      std::optional<std::uint32_t> total) override {
        // Some tests run the track on another thread, so writing and reading the list both take
        // the lock.
        std::lock_guard lock(mu_);
        reports_.push_back(Report{std::string(phase), std::string(message), progress,
                                  label ? std::optional<std::string>(*label) : std::nullopt,
                                  current, total});
    }
    void report_error(std::string_view) override {}
    // Atomic, because the test sets the flag while the run reads it from another thread.
    bool is_cancelled() override { return cancelled.load(); }

    // Returns a copy made under the lock, so a test can go through it while further reports
    // arrive.
    std::vector<Report> reports() const {
        std::lock_guard lock(mu_);
        return reports_;
    }

    std::atomic<bool> cancelled{false};

  private:
    mutable std::mutex mu_;
    std::vector<Report> reports_;
};

class UploadTrackTest : public ::testing::Test {
  protected:
    // The breaker and the service origins are shared by the whole process. Each test starts with a
    // closed breaker, and the Gemini origin points to the fake before any upload starts.
    void SetUp() override {
        breaker::gemini_circuit_breaker().reset();
        platform::ServiceOrigins origins = platform::default_service_origins();
        origins.gemini = gemini.origin();
        platform::set_service_origins(origins);
    }
    void TearDown() override {
        // Comes first so that handlers still held in the fake can finish; then the shared state is
        // put back for the tests that follow.
        release_held();
        platform::reset_service_origins();
        breaker::gemini_circuit_breaker().reset();
    }

    // Writes a small file for each chunk, since the track uploads from disk. Windows start every
    // 300 seconds and last 299.5, so chunk 2 covers 600 to 899.5.
    ExtractedChunkList make_chunks(std::size_t n) {
        ExtractedChunkList chunks;
        for (std::size_t i = 0; i < n; ++i) {
            const auto path = folder.path() / ("chunk_" + std::to_string(i) + ".mp3");
            std::ofstream(path, std::ios::binary) << "ID3\x04 frames " << i;
            const double start = 300.0 * static_cast<double>(i);
            chunks.push_back(ExtractedChunk{i, path, {i, start, start + 299.5}});
        }
        return chunks;
    }

    // The reporter is passed as a plain pointer to the fixture's member, so a run must end before
    // the fixture goes. The deadline and the list of uploaded files stay unset unless a test adds
    // them.
    UploadTrackInputs inputs(std::size_t n, bool pre_analysis = false) {
        UploadTrackInputs in;
        in.api_key = "AIzaUploadTrackKey";
        in.chunks = make_chunks(n);
        in.pre_analysis_wanted = pre_analysis;
        in.reporter = &reporter;
        return in;
    }

    // The URI the fake gave the file it stored under this display name.
    std::string uri_for(std::string_view file_name) {
        // The stored name is the file's name followed by " (" and more, so the match includes the
        // bracket to accept just the whole file name.
        for (const auto& f : gemini.files().files())
            if (f.display_name.starts_with(std::string(file_name) + " ("))
                return f.uri;
        // A readable text instead of a URI makes a failed comparison show that the file never
        // arrived.
        return "(not stored)";
    }

    // Answers each upload's start by the display name it declares: 500 for `failing`, else as
    // the fake does. Each start is held `delay` while it counts as in flight; with `hold`,
    // until release_held(), or for at most twice the test's own waits, so that an upload the run
    // does not drop is still held when those end.
    void serve_uploads(std::vector<std::string> failing, std::chrono::milliseconds delay = {},
                       bool hold = false) {
        gemini.route("POST", std::string(kUploadPath),
                     [this, failing, delay, hold](const RecordedRequest& r) {
                         // The second step of an upload is answered at once, so counting, delay,
                         // hold and failure apply to the start alone.
                         if (r.param("upload_id"))
                             return gemini.files().finalize(r, gemini.origin());
                         // Parsing without exceptions: a body that is not JSON gives a value that
                         // is no object, the name stays empty, and no entry of `failing` matches
                         // it.
                         const auto body = nlohmann::json::parse(r.body, nullptr, false);
                         const bool named = body.is_object() && body.contains("file") &&
                                            body["file"].is_object();
                         const std::string name =
                             named ? body["file"].value("display_name", "") : "";
                         const std::size_t now = ++in_flight_;
                         std::size_t seen = max_in_flight_.load();
                         // Raises the maximum without a lock. When another handler changed it
                         // first, the failed exchange loads the new value into `seen`, and the
                         // loop ends once that is at least `now`. With 3 stored and `now` at 4 it
                         // writes 4.
                         while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
                         }
                         std::this_thread::sleep_for(delay);
                         if (hold) {
                             std::unique_lock lock(hold_mu_);
                             // The condition is checked before waiting, so a start that arrives
                             // after the release does not block.
                             hold_cv_.wait_for(lock, 2 * run_ends(), [this] { return released_; });
                         }
                         // Counted down before the reply is chosen, so a start answered with 500
                         // leaves the count as well.
                         --in_flight_;
                         for (const std::string& f : failing) {
                             // The display name is the file's, with a short id of its own.
                             if (name.starts_with(f + " (")) {
                                 return FakeReply::json(
                                     500, FakeGemini::error_body(500, "INTERNAL", "boom"));
                             }
                         }
                         return gemini.files().start(r, gemini.origin());
                     });
    }
    void release_held() {
        {
            // The flag changes under the same lock the waiting handlers use; otherwise a handler
            // could check it, miss the notification and sleep until its time limit. It is not set
            // back, so holding works once per test.
            std::lock_guard lock(hold_mu_);
            released_ = true;
        }
        hold_cv_.notify_all();
    }

    // Counts starts, including those answered with an error, and not finished uploads.
    std::size_t uploads_sent() const { return gemini.upload_starts().size(); }

    tarnwick::testing::TempFolder folder;
    // Captures from debug level up; lines add up over all runs of a test, so a check that a line
    // is absent belongs before the run that logs it.
    tarnwick::testing::LogCapture logs{"debug"};
    TrackReporter reporter;
    std::atomic<std::size_t> in_flight_{0};
    std::atomic<std::size_t> max_in_flight_{0};
    std::mutex hold_mu_;
    std::condition_variable hold_cv_;
    bool released_ = false;
    // Last, so it stops (and its handlers end) before the members they use go.
    FakeGemini gemini;
};

TEST_F(UploadTrackTest, AFailedChunkIsLeftOutAndTheReportsCountOnlyUploads) {
    serve_uploads({"chunk_1.mp3"});
    UploadTrackInputs in = inputs(3);
    // Copied before the inputs are moved into the run, to compare paths and windows afterwards.
    const ExtractedChunkList chunks = in.chunks;

    UploadTrackResult out = run_upload_track(std::move(in));

    // The cache keeps the original chunk indexes: after the failure of chunk 1 the records are 0
    // and 2, so a position in the cache is not a chunk index.
    const std::vector<pre_analysis::ChunkUri> expected = {
        {0, uri_for("chunk_0.mp3"), "audio/mp3"}, {2, uri_for("chunk_2.mp3"), "audio/mp3"}};
    EXPECT_EQ(out.cache.get_all_uris(), expected);
    ASSERT_EQ(out.cache.chunks().size(), 2u);
    const ChunkAudioCache& last = out.cache.chunks()[1];
    EXPECT_EQ(last.path, chunks[2].path);
    EXPECT_EQ(last.window, chunks[2].window);
    EXPECT_DOUBLE_EQ(last.duration, 299.5);
    EXPECT_GT(last.created_at, 0);
    EXPECT_FALSE(out.glossary.has_value());

    const std::vector<Report> reports = reporter.reports();
    // One report at the start, one for each of the two successful uploads and one at the end; the
    // failed chunk adds none.
    ASSERT_EQ(reports.size(), 4u);
    struct Expected {
        std::string message;
        float progress;
        std::uint32_t current;
    };
    // Uploading covers 0.25 to 0.35, and each success adds a third of that 0.1: about 0.283, then
    // 0.317. The last report goes to 0.35 even though a chunk failed, while its count stays at 2
    // of 3.
    const std::vector<Expected> want = {{"Uploading to Google...", 0.25f, 0},
                                        {"Uploading to Google (1/3)", 0.25f + 0.1f / 3.0f, 1},
                                        {"Uploading to Google (2/3)", 0.25f + 0.2f / 3.0f, 2},
                                        {"Uploaded 2/3 audio chunks", 0.35f, 2}};
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reports[i].phase, "uploading");
        EXPECT_EQ(reports[i].message, want[i].message);
        ASSERT_TRUE(reports[i].progress.has_value());
        EXPECT_FLOAT_EQ(*reports[i].progress, want[i].progress);
        EXPECT_EQ(reports[i].label, "phases.uploading");
        EXPECT_EQ(reports[i].current, want[i].current);
        EXPECT_EQ(reports[i].total, 3u);
    }

    // Log lines count chunks from 1, so chunk_1.mp3 appears as chunk 2 in the failure below.
    EXPECT_TRUE(logs.has_message("[Sub:Pipeline] Uploaded audio chunk 1"));
    EXPECT_TRUE(logs.has_message("[Sub:Pipeline] Uploaded audio chunk 3"));
    EXPECT_TRUE(
        logs.has_message("[Sub:Pipeline] Failed to upload chunk 2: Gemini Files API error "
                         "(500 Internal Server Error): provider_status=INTERNAL "
                         "http_status=500"));
    EXPECT_TRUE(logs.has_message("[Sub:Pipeline] Audio upload complete"));
    for (const RecordedRequest& r : gemini.upload_starts())
        EXPECT_EQ(r.header("x-goog-upload-header-content-type"), "audio/mp3");
}

TEST_F(UploadTrackTest, AtMostFourUploadsRunAtOnceAndRecordsStayInChunkOrder) {
    // The delay keeps the starts open long enough to overlap; with instant replies the maximum
    // could stay below the limit.
    serve_uploads({}, std::chrono::milliseconds(150));

    UploadTrackResult out = run_upload_track(inputs(9));

    // Equality checks both sides: the limit is not exceeded, and it is really reached. A track
    // that uploaded one file after another would fail here.
    EXPECT_EQ(max_in_flight_.load(), kMaxConcurrentUploads);
    EXPECT_EQ(uploads_sent(), 9u);
    ASSERT_EQ(out.cache.chunks().size(), 9u);
    // Uploads may finish in another order, but record i must still hold the file of chunk i.
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_EQ(out.cache.chunks()[i].uri, uri_for("chunk_" + std::to_string(i) + ".mp3"));
    const std::vector<Report> reports = reporter.reports();
    ASSERT_FALSE(reports.empty());
    // When everything succeeded the message gives just the count; the form "2/3" appears when
    // something is missing.
    EXPECT_EQ(reports.back().message, "Uploaded 9 audio chunks");
    EXPECT_EQ(reports.back().current, 9u);
}

TEST_F(UploadTrackTest, AnOpenBreakerUploadsNothingAndStartsNoPreAnalysis) {
    // Exactly as many failures as the breaker needs to open, recorded directly, so the fake sees
    // no request from this step.
    for (std::uint32_t i = 0; i < breaker::kFailureThreshold; ++i)
        breaker::record_gemini_failure(
            Error("Connection failed: connection reset by peer", ErrorKind::unavailable));
    ASSERT_TRUE(breaker::is_gemini_cooldown_active());

    UploadTrackResult out = run_upload_track(inputs(3, /*pre_analysis=*/true));

    EXPECT_EQ(uploads_sent(), 0u);
    EXPECT_TRUE(out.cache.empty());
    EXPECT_FALSE(out.glossary.has_value());
    // The closing report comes even when nothing was sent, so the page is not left at the starting
    // one.
    EXPECT_EQ(reporter.reports().back().message, "Uploaded 0/3 audio chunks");
    EXPECT_FALSE(logs.has_message("[Sub:Pipeline] Starting pre-analysis"));
    // Each chunk passed over is logged like a failed upload, with the cooldown as the reason;
    // checking the last chunk shows that the track went through the whole list.
    EXPECT_TRUE(
        logs.any_line_contains("[Sub:Pipeline] Failed to upload chunk 3: Gemini service "
                               "cooldown is active, skipping audio upload"));
}

TEST_F(UploadTrackTest, CancellingWhileUploadsAreHeldDropsThemAndStartsNoOther) {
    serve_uploads({}, {}, /*hold=*/true);
    auto run = std::async(std::launch::async,
                          [&] { return run_upload_track(inputs(6, /*pre_analysis=*/true)); });
    // Cancelling has to wait until four starts are in flight. Earlier, fewer uploads might have
    // been sent, and the count below would not hold.
    ASSERT_TRUE(gemini.wait_for_requests(kMaxConcurrentUploads));

    reporter.cancelled = true;
    // The run must end while the fake still holds its replies, which shows that it drops the
    // requests instead of waiting for them. Should this fail, the future's destructor waits for
    // the run before TearDown is reached; the time limit on the hold keeps that wait from
    // depending on release_held().
    ASSERT_EQ(run.wait_for(run_ends()), std::future_status::ready);
    UploadTrackResult out = run.get();
    release_held();

    EXPECT_TRUE(out.cache.empty());
    EXPECT_FALSE(out.glossary.has_value());
    // Four of the six chunks were sent; the other two must not start after the cancellation.
    EXPECT_EQ(uploads_sent(), kMaxConcurrentUploads);
    EXPECT_EQ(reporter.reports().back().message, "Uploaded 0/6 audio chunks");
    // A cancelled upload is not logged as a failed one.
    EXPECT_FALSE(logs.any_line_contains("Failed to upload chunk"));
}

TEST_F(UploadTrackTest, AnUploadStillHungAfterTranscriptionIsGivenUpAtItsDeadline) {
    serve_uploads({}, {}, /*hold=*/true);
    // Shared with the run, so the test can start the grace from outside while the track is blocked
    // on its uploads. The grace is 200 ms on the real clock.
    auto deadline = std::make_shared<UploadDeadline>(
        [] { return std::chrono::steady_clock::now(); }, std::chrono::milliseconds(200));
    UploadTrackInputs in = inputs(2);
    in.deadline = deadline;
    auto run = std::async(std::launch::async, [&] { return run_upload_track(std::move(in)); });
    // Both uploads must have reached the fake before the grace starts, or the deadline could pass
    // before there is a hanging request to give up.
    ASSERT_TRUE(gemini.wait_for_requests(2));
    // Transcription has finished: the hung uploads get their grace, then go.
    deadline->start_grace();
    ASSERT_EQ(run.wait_for(run_ends()), std::future_status::ready);
    UploadTrackResult out = run.get();
    release_held();
    EXPECT_TRUE(out.cache.empty());
    EXPECT_TRUE(logs.any_line_contains("[Sub:Pipeline] Upload of chunk 1 given up: still running"));
    // No failure of the service: the breaker heard nothing.
    EXPECT_EQ(breaker::gemini_circuit_breaker().snapshot().consecutive_failures, 0u);
}

TEST_F(UploadTrackTest, PreAnalysisStartsOnlyWhenWantedAndSomethingWasUploaded) {
    serve_uploads({"chunk_0.mp3"});
    // The answer is no valid analysis on purpose: the test looks at whether the analysis was
    // started, not at what it returns.
    gemini.set_generation({"not json"});
    {
        // Runs first, as the log must not yet contain the start line that the next run writes.
        UploadTrackResult off = run_upload_track(inputs(2, /*pre_analysis=*/false));
        EXPECT_EQ(off.cache.chunks().size(), 1u);
        EXPECT_FALSE(off.glossary.has_value());
        EXPECT_FALSE(logs.has_message("[Sub:Pipeline] Starting pre-analysis"));
    }
    UploadTrackResult on = run_upload_track(inputs(2, /*pre_analysis=*/true));
    // One uploaded chunk out of two is enough for the analysis to start.
    ASSERT_TRUE(on.glossary.has_value());
    EXPECT_FALSE(on.pre_analysis_without_audio);
    EXPECT_TRUE(logs.has_message("[Sub:Pipeline] Starting pre-analysis"));
    // Ends the running analysis before the fake gets its new routes and the next track starts.
    on.glossary->stop();

    // Wanted, but nothing reached the service: the result says the analysis never ran.
    serve_uploads({"chunk_0.mp3", "chunk_1.mp3"});
    UploadTrackResult none = run_upload_track(inputs(2, /*pre_analysis=*/true));
    EXPECT_FALSE(none.glossary.has_value());
    // Tells an analysis that had no audio to work on from one nobody asked for: the run below also
    // uploads nothing, yet its flag stays false.
    EXPECT_TRUE(none.pre_analysis_without_audio);
    UploadTrackResult unwanted = run_upload_track(inputs(2, /*pre_analysis=*/false));
    EXPECT_FALSE(unwanted.pre_analysis_without_audio);
}

TEST_F(UploadTrackTest, EveryFileTheServiceStoredIsNotedForDeletionEvenOneItFailed) {
    // The upload of chunk 1 goes through, but the service then reports the file as FAILED. It
    // still takes up space there, so it has to be deleted although it never enters the cache.
    gemini.files().set_states_for("chunk_1.mp3", {"FAILED"});
    auto stored = std::make_shared<commands::gemini_files::UploadedFiles>("AIzaUploadTrackKey");
    UploadTrackInputs in = inputs(3);
    in.uploaded_files = stored;

    UploadTrackResult out = run_upload_track(std::move(in));

    ASSERT_EQ(out.cache.chunks().size(), 2u);
    EXPECT_EQ(out.cache.chunks()[1].chunk_index, 2u);
    std::vector<std::string> names = stored->names();
    // Uploads run side by side and are noted in no fixed order, so both lists are sorted before
    // they are compared.
    std::sort(names.begin(), names.end());
    std::vector<std::string> held = gemini.files().live_files();
    std::sort(held.begin(), held.end());
    // All three files are still on the service, including the one that failed, and the notes must
    // name exactly these.
    EXPECT_EQ(held.size(), 3u);
    EXPECT_EQ(names, held);
    EXPECT_TRUE(logs.any_line_contains("[Sub:Pipeline] Failed to upload chunk 2: Gemini Files API "
                                       "could not process the file"));

    stored->delete_all();
    EXPECT_TRUE(gemini.files().live_files().empty());
    EXPECT_EQ(gemini.file_deletes().size(), 3u);
    // Deleted files are taken off the list as well, so a second call would find nothing left to
    // delete.
    EXPECT_TRUE(stored->names().empty());
}

TEST(AudioCache, CleanupDeletesTheLocalFilesOnceAndNeverFails) {
    tarnwick::testing::TempFolder folder;
    AudioCacheManager cache;
    const auto kept = folder.path() / "a.wav";
    std::ofstream(kept) << "x";
    cache.add_chunk(0, kept, "u0", "audio/mp3", {0, 0.0, 1.0}, 1.0);
    // This file is never created; cleanup has to pass over it without an error.
    cache.add_chunk(1, folder.path() / "missing.wav", "u1", "audio/aac", {1, 1.0, 2.0}, 1.0);

    cache.cleanup();
    EXPECT_FALSE(std::filesystem::exists(kept));
    // By now neither file exists, so a repeated call must do no harm.
    cache.cleanup();
    const std::vector<pre_analysis::ChunkUri> uris = {{0, "u0", "audio/mp3"},
                                                      {1, "u1", "audio/aac"}};
    // Cleanup removes local files only. The records stay, so the URIs can still be used for the
    // uploaded copies.
    EXPECT_EQ(cache.get_all_uris(), uris);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::ai_subtitles
