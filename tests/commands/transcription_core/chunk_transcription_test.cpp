#include "commands/transcription_core/chunk_transcription.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/transcription_core/recording_reporter.h"
#include "support/checksum_fixture.h"
#include "support/fake_clock.h"
#include "support/fake_servers.h"
#include "support/log_capture.h"
#include "support/soak_checks.h"
#include "support/temp_data_dir.h"
#include "support/time_scale.h"
#include "utils/json_text.h"

namespace tarnwick::commands::transcription_core {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;

std::vector<ChunkToTranscribe> chunk_list(std::size_t n, const fs::path& folder = {}) {
    std::vector<ChunkToTranscribe> chunks;
    for (std::size_t i = 0; i < n; ++i) {
        const fs::path path = folder / ("chunk_" + std::to_string(i) + ".mp3");
        if (!folder.empty())
            testing::write_file(path, "audio " + std::to_string(i));
        chunks.push_back({i, path, ChunkWindow{i, i * 300.0, (i + 1) * 300.0}});
    }
    return chunks;
}

std::vector<std::uint64_t> indexes(const std::vector<ChunkTranscriptionResult>& results) {
    std::vector<std::uint64_t> out;
    for (const auto& r : results)
        out.push_back(r.index);
    return out;
}

services::whisper::WhisperVerboseJson text_answer(const std::string& text) {
    return services::whisper::WhisperVerboseJson{.text = text};
}

class ConcurrentChunks : public ::testing::Test {
  protected:
    ConcurrentChunks() : origins_(fakes_) {
        client_ = *create_whisper_client();
        // Each answer names the chunk file it was given.
        fakes_.groq.whisper().set_answer([](const testing::RecordedRequest& r) {
            return testing::FakeReply::json(200,
                                            R"({"text": ")" + r.part("file")->filename + R"("})");
        });
        fakes_.groq.whisper().set_delay(std::chrono::milliseconds(60));
    }

    std::vector<ChunkTranscriptionResult> run(const std::vector<ChunkToTranscribe>& chunks,
                                              engine::ProgressReporter& reporter) {
        return transcribe_chunks_concurrent(chunks, std::nullopt, std::nullopt, "sk-test", reporter,
                                            *client_, model_, engine::TranscriptionConfig{},
                                            RetryTiming{&sleeper_, nullptr});
    }

    testing::FakeProviders fakes_;
    testing::ScopedServiceOrigins origins_;
    testing::TempFolder folder_;
    testing::FakeSleeper sleeper_;
    std::optional<platform::HttpClient> client_;
    const engine::SpeechModel model_{engine::SpeechProviderKind::Groq, "whisper-large-v3-turbo"};
};

TEST_F(ConcurrentChunks, AtMostThreeInFlightAndResultsInChunkOrder) {
    // The first two are answered only once both are asked: at least two run at once however
    // a loaded machine orders the threads (the delay lets a fourth show).
    fakes_.groq.whisper().gather(2);
    RecordingReporter reporter;
    const auto results = run(chunk_list(5, folder_.path()), reporter);

    EXPECT_EQ(fakes_.groq.request_count(), 5u);
    EXPECT_LE(fakes_.groq.whisper().max_in_flight(), 3u);
    EXPECT_GE(fakes_.groq.whisper().max_in_flight(), 2u);
    ASSERT_EQ(indexes(results), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
    for (const auto& r : results) {
        ASSERT_TRUE(r.result.has_value());
        EXPECT_EQ(r.result->text, "chunk_" + std::to_string(r.index) + ".mp3");
    }
    // One report per finished chunk, counting up.
    const auto reports = reporter.reports();
    ASSERT_EQ(reports.size(), 5u);
    for (std::size_t i = 0; i < reports.size(); ++i)
        EXPECT_EQ(reports[i].current, i + 1);
    EXPECT_EQ(reports.back().message, "Transcribing (5/5)");
    EXPECT_FLOAT_EQ(*reports.back().progress, 0.9f);
    EXPECT_EQ(reports.back().label, "phases.transcribing");
    EXPECT_EQ(reports.back().total, 5u);
    // Twice per launched chunk.
    EXPECT_EQ(reporter.cancel_checks(), 10);
}

// A request the service takes and leaves unanswered past the client's limit is tried again,
// and meanwhile the progress says so, with the code the interface words; the next answer
// clears it. A cancel while a request is held ends the chunk as cancelled, by its kind.
TEST_F(ConcurrentChunks, AnUnansweredRequestIsToldWhileItIsTriedAgainAndACancelEndsIt) {
    platform::HttpClientOptions options;
    options.timeouts.total = testing::scaled(std::chrono::milliseconds(1000));
    const platform::HttpClient quick = *platform::HttpClient::create(options);
    const std::string path = "/openai/v1/audio/transcriptions";
    testing::FakeReply silent = testing::FakeReply::json(200, R"({"text": "late"})");
    silent.delay = std::chrono::milliseconds(3000);
    fakes_.groq.enqueue("POST", path, silent);
    RecordingReporter reporter;
    const auto results = transcribe_chunks_concurrent(
        chunk_list(1, folder_.path()), std::nullopt, std::nullopt, "sk-test", reporter, quick,
        model_, engine::TranscriptionConfig{}, RetryTiming{&sleeper_, nullptr});
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].result.has_value()) << results[0].result.error().message;
    EXPECT_EQ(results[0].result->text, "chunk_0.mp3");

    const auto reports = reporter.reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].message, "Transcribing (0/1) - no answer from Groq for 1 min; trying "
                                  "again (2/4)");
    ASSERT_TRUE(reports[0].notice.has_value());
    EXPECT_EQ(utils::dump_json(reports[0].notice->to_json()),
              R"({"code":"SPEECH_NO_ANSWER","params":{"provider":"Groq","minutes":1,)"
              R"("attempt":2,"attempts":4}})");
    // The phase's own message goes with the wait, so the card shows both.
    ASSERT_TRUE(reports[0].words.has_value());
    EXPECT_EQ(utils::dump_json(reports[0].words->to_json()),
              R"({"code":"TRANSCRIBING_PARTS","params":{"done":0,"total":1}})");
    // Answered again: the silence is over before the chunk counts as done.
    EXPECT_EQ(reports[1].message, "Transcribing (0/1)");
    EXPECT_FALSE(reports[1].notice.has_value());
    EXPECT_EQ(reports[2].message, "Transcribing (1/1)");
    EXPECT_FALSE(reports[2].notice.has_value());

    // Held, then cancelled: the chunk ends as a cancel, not as a failure of the service.
    fakes_.groq.hold("POST", path);
    std::atomic<bool> cancel{false};
    std::thread stopper([&] {
        if (fakes_.groq.wait_for_requests(3))
            cancel.store(true);
    });
    RecordingReporter second;
    const auto cancelled = transcribe_chunks_concurrent(
        chunk_list(1, folder_.path()), std::nullopt, std::nullopt, "sk-test", second, *client_,
        model_, engine::TranscriptionConfig{}, RetryTiming{&sleeper_, nullptr},
        [&] { return cancel.load(); });
    stopper.join();
    fakes_.groq.release();
    ASSERT_EQ(cancelled.size(), 1u);
    ASSERT_FALSE(cancelled[0].result.has_value());
    EXPECT_EQ(cancelled[0].result.error().kind, ErrorKind::cancelled);
    EXPECT_EQ(fakes_.groq.request_count(), 3u);
}

// A request the service answers with a 5xx is tried again, and the card says the service is
// busy and which attempt comes next until one is answered; a refusal that is not tried again
// tells nothing.
TEST_F(ConcurrentChunks, ARetryAfterAServerErrorIsToldAsTheServiceBeingBusy) {
    const std::string path = "/openai/v1/audio/transcriptions";
    const std::string body = R"({"error":{"message":"Service Unavailable","type":"server_error"}})";
    struct Case {
        int status;
        std::vector<std::string> messages;  // every report, in order
    };
    const std::vector<Case> cases = {
        {503,
         {"Transcribing (0/1) - Groq is busy; trying again (2/4)", "Transcribing (0/1)",
          "Transcribing (1/1)"}},
        {500,
         {"Transcribing (0/1) - Groq is busy; trying again (2/4)", "Transcribing (0/1)",
          "Transcribing (1/1)"}},
        {413, {"Transcribing (1/1)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        fakes_.groq.enqueue("POST", path, testing::FakeReply::json(c.status, body));
        RecordingReporter reporter;
        run(chunk_list(1, folder_.path()), reporter);
        const auto reports = reporter.reports();
        std::vector<std::string> messages;
        for (const auto& report : reports)
            messages.push_back(report.message);
        EXPECT_EQ(messages, c.messages);
        if (c.messages.size() > 1) {
            ASSERT_TRUE(reports[0].notice.has_value());
            EXPECT_EQ(utils::dump_json(reports[0].notice->to_json()),
                      R"({"code":"SPEECH_SERVICE_BUSY","params":{"provider":"Groq","attempt":2,)"
                      R"("attempts":4}})");
            EXPECT_FALSE(reports[1].notice.has_value());
        }
    }
}

TEST_F(ConcurrentChunks, ACancelWhileChunkFourWaitsForItsPermitLeavesTheFirstThree) {
    // Calls 1-6 are the checks around chunks 1-3; call 7 comes before chunk 4's wait and
    // call 8 after it.
    RecordingReporter reporter(8);
    testing::LogCapture logs;
    const auto results = run(chunk_list(5, folder_.path()), reporter);

    EXPECT_EQ(indexes(results), (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(fakes_.groq.request_count(), 3u);
    EXPECT_TRUE(logs.has_message("[Sub:Concurrent] Cancellation detected after acquiring permit"));
    EXPECT_EQ(reporter.cancel_checks(), 8);
}

// Holds every caller of sleep_for until released, so a test can look at what runs meanwhile.
// Its steady clock moves only when the test moves it, or by each wait once released, so what
// the waits are measured against never depends on how fast the machine runs.
class HoldingSleeper final : public utils::Sleeper {
  public:
    struct Wait {
        std::chrono::steady_clock::time_point asked;  // when sleep_for was called
        std::chrono::milliseconds length;
    };

    void sleep_for(std::chrono::milliseconds d) override {
        std::unique_lock lock(mu_);
        waits_.push_back({now_locked(), d});
        ++waiting_;
        cv_.notify_all();
        // Longer than any wait of the test: only the test lets it go.
        cv_.wait_for(lock, 2 * testing::must_happen_limit(), [this] { return released_; });
        --waiting_;
        moved_ += d;
    }
    std::chrono::steady_clock::time_point steady_now() const override {
        std::lock_guard lock(mu_);
        return now_locked();
    }
    void advance(std::chrono::milliseconds d) {
        std::lock_guard lock(mu_);
        moved_ += d;
    }
    bool wait_until_waiting(std::size_t n) {
        std::unique_lock lock(mu_);
        // Once released nothing waits any more: a late caller must not sit out the bound.
        return cv_.wait_for(lock, testing::must_happen_limit(),
                            [&] { return waiting_ >= n || released_; });
    }
    void release() {
        {
            std::lock_guard lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }
    std::vector<Wait> waits() const {
        std::lock_guard lock(mu_);
        return waits_;
    }

  private:
    std::chrono::steady_clock::time_point now_locked() const {
        return std::chrono::steady_clock::time_point() + moved_;
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Wait> waits_;
    std::size_t waiting_ = 0;
    bool released_ = false;
    std::chrono::milliseconds moved_{0};
};

TEST_F(ConcurrentChunks, WhileOneChunkSitsOutARetryAfterNoOtherStartsARequest) {
    // Chunk 0 is told to come back in 3 s while chunk 1 is still being answered; chunk 2, which
    // starts once chunk 1 is done, must wait for the same moment instead of asking.
    testing::FakeReply refused = testing::FakeWhisper::groq_rate_limited("tokens", "3s", 3);
    // The refusal ends only once chunk 1 has asked, so that chunk 1 is being answered while
    // chunk 0 sits out its hold (a slow start of chunk 1 would otherwise see the hold first).
    refused.pieces = {refused.body.substr(0, 1), refused.body.substr(1)};
    refused.before_piece = [this](std::size_t) {
        testing::wait_until([this] { return fakes_.groq.request_count() >= 2; });
    };
    fakes_.groq.enqueue_matching("POST", "/openai/v1/audio/transcriptions", "chunk_0.mp3", refused);
    HoldingSleeper sleeper;
    // Chunk 1 is answered once chunk 0 sits out its refusal, 1.5 s later on the sleeper's clock.
    fakes_.groq.whisper().set_answer([&sleeper](const testing::RecordedRequest& r) {
        const std::string name = r.part("file")->filename;
        if (name == "chunk_1.mp3") {
            sleeper.wait_until_waiting(1);
            sleeper.advance(std::chrono::milliseconds(1500));
        }
        return testing::FakeReply::json(200, R"({"text": ")" + name + R"("})");
    });
    RecordingReporter reporter;
    engine::TranscriptionConfig config;
    config.max_concurrent = 2;
    std::vector<ChunkTranscriptionResult> results;
    std::thread run([&] {
        results = transcribe_chunks_concurrent(chunk_list(4, folder_.path()), std::nullopt,
                                               std::nullopt, "sk-test", reporter, *client_, model_,
                                               config, RetryTiming{&sleeper, nullptr});
    });
    const bool both_held = sleeper.wait_until_waiting(2);
    const std::size_t asked_while_held = fakes_.groq.request_count();
    sleeper.release();
    run.join();

    EXPECT_TRUE(both_held) << "only the refused chunk waited";
    EXPECT_EQ(asked_while_held, 2u);
    ASSERT_EQ(indexes(results), (std::vector<std::uint64_t>{0, 1, 2, 3}));
    for (const auto& r : results)
        EXPECT_TRUE(r.result.has_value()) << r.index;
    EXPECT_EQ(fakes_.groq.request_count(), 5u);
    // The refused chunk sat out the whole 3 s and chunk 2 what was left of it: both end at
    // the same moment. A wait of 3 s of its own would end chunk 2 1.5 s later.
    const auto waits = sleeper.waits();
    ASSERT_GE(waits.size(), 2u);
    EXPECT_EQ(waits.front().length, std::chrono::seconds(3));
    const auto first_end = waits.front().asked + waits.front().length;
    for (const auto& wait : waits)
        EXPECT_EQ(wait.asked + wait.length, first_end)
            << std::chrono::duration_cast<std::chrono::milliseconds>(wait.asked.time_since_epoch())
                   .count()
            << " ms + " << wait.length.count() << " ms";
}

TEST_F(ConcurrentChunks, KeptAnswersAreReusedOnlyForTheSameWindowAndContext) {
    const fs::path kept_folder = folder_.path() / "kept";
    struct Case {
        std::string name;
        std::string context;
        double chunk_two_end;
        std::vector<std::string> asked;
    };
    const std::vector<Case> cases = {
        {"the same run again", "ctx", 900.0, {"chunk_1.mp3"}},
        {"another model or input", "other", 900.0, {"chunk_0.mp3", "chunk_1.mp3", "chunk_2.mp3"}},
        {"the audio cut elsewhere", "ctx", 899.5, {"chunk_1.mp3", "chunk_2.mp3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(kept_folder);
        std::vector<ChunkToTranscribe> chunks = chunk_list(3, folder_.path());
        // A first run in which chunk 1 failed: the other two are kept.
        fakes_.groq.enqueue_matching("POST", "/openai/v1/audio/transcriptions", "chunk_1.mp3",
                                     testing::FakeReply::json(400, "{}"));
        const KeptChunks first(kept_folder, "ctx");
        RecordingReporter quiet;
        const auto failed = transcribe_chunks_concurrent(
            chunks, std::nullopt, std::nullopt, "sk-test", quiet, *client_, model_,
            engine::TranscriptionConfig{}, RetryTiming{&sleeper_, nullptr}, {}, &first);
        ASSERT_EQ(failed.size(), 3u);
        ASSERT_FALSE(failed[1].result.has_value());

        fakes_.groq.clear_requests();
        chunks[2].window.end = c.chunk_two_end;
        const KeptChunks again(kept_folder, c.context);
        RecordingReporter reporter;
        const auto results = transcribe_chunks_concurrent(
            chunks, std::nullopt, std::nullopt, "sk-test", reporter, *client_, model_,
            engine::TranscriptionConfig{}, RetryTiming{&sleeper_, nullptr}, {}, &again);
        std::vector<std::string> asked;
        for (const auto& r : fakes_.groq.requests())
            asked.push_back(r.part("file")->filename);
        std::sort(asked.begin(), asked.end());
        EXPECT_EQ(asked, c.asked);
        ASSERT_EQ(results.size(), 3u);
        for (const auto& r : results) {
            ASSERT_TRUE(r.result.has_value()) << r.index;
            EXPECT_EQ(r.result->text, "chunk_" + std::to_string(r.index) + ".mp3");
        }
        EXPECT_EQ(reporter.reports().size(), 3u);
    }
}

// Once a part is refused for good the run cannot succeed: the parts running finish, no
// further part is asked for, and those come back as not asked.
TEST_F(ConcurrentChunks, APartRefusedForGoodLaunchesNoFurtherPart) {
    fakes_.groq.enqueue_matching("POST", "/openai/v1/audio/transcriptions", "chunk_0.mp3",
                                 testing::FakeWhisper::invalid_request("bad audio", "bad"));
    RecordingReporter reporter;
    const auto results = run(chunk_list(6, folder_.path()), reporter);

    EXPECT_EQ(fakes_.groq.request_count(), 3u);
    ASSERT_EQ(indexes(results), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_FALSE(results[0].result.has_value());
    EXPECT_TRUE(results[1].result.has_value());
    EXPECT_TRUE(results[2].result.has_value());
    std::vector<MissingChunk> missing{{ChunkWindow{0, 0.0, 300.0}, results[0].result.error()}};
    for (std::size_t i = 3; i < 6; ++i) {
        ASSERT_FALSE(results[i].result.has_value());
        EXPECT_EQ(results[i].result.error().message, kNotAskedAfterFailure);
        missing.push_back({ChunkWindow{i, i * 300.0, (i + 1) * 300.0}, results[i].result.error()});
    }
    // The parts not asked are no failure of their own, but the text names them as missing.
    EXPECT_EQ(missing_chunks_error(missing, 6).message,
              "1 of 6 parts failed (00:00\u201305:00), 3 more not asked (15:00\u201320:00, "
              "20:00\u201325:00, 25:00\u201330:00): API error (400 Bad Request): "
              "http_status=400 error_code=bad provider=groq");
}

// While the service's Retry-After is waited out the progress says so and when it resumes;
// then it counts chunks again.
TEST_F(ConcurrentChunks, ARateLimitWaitShowsInTheProgressWithItsEnd) {
    testing::FakeReply refused = testing::FakeWhisper::groq_rate_limited("tokens", "30s", 30);
    fakes_.groq.enqueue("POST", "/openai/v1/audio/transcriptions", refused);
    RecordingReporter reporter;
    const auto results = run(chunk_list(1, folder_.path()), reporter);

    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].result.has_value());
    std::vector<std::string> messages;
    for (const auto& r : reporter.reports())
        messages.push_back(r.message);
    const std::string waiting = "Transcribing (0/1) - the service asked to wait; resuming at ";
    ASSERT_EQ(messages.size(), 3u) << ::testing::PrintToString(messages);
    EXPECT_TRUE(messages[0].starts_with(waiting)) << messages[0];
    // HH:MM:SS of the local time the wait ends.
    EXPECT_EQ(messages[0].size(), waiting.size() + 8);
    EXPECT_EQ(messages[1], "Transcribing (0/1)");
    EXPECT_EQ(messages[2], "Transcribing (1/1)");
    // The wait goes with its code, for the card and the row in the user's language; the
    // reports after it carry none.
    const auto reports = reporter.reports();
    ASSERT_TRUE(reports[0].notice.has_value());
    EXPECT_EQ(reports[0].notice->code, "SPEECH_RATE_LIMIT_WAIT");
    EXPECT_EQ(reports[0].notice->params["provider"], "Groq");
    EXPECT_EQ(reports[0].notice->params["time"], messages[0].substr(waiting.size()));
    EXPECT_FALSE(reports[1].notice.has_value());
    EXPECT_FALSE(reports[2].notice.has_value());
    const auto waits = sleeper_.waits();
    EXPECT_TRUE(std::any_of(waits.begin(), waits.end(),
                            [](auto w) { return w > std::chrono::seconds(29); }));
}

TEST(RateLimitGateNotice, ToldWhenAHoldBeginsOrGrowsAndOnceWhenItEnds) {
    testing::FakeClock clock = testing::FakeClock::at_unix(1'700'000'000);
    testing::FakeSleeper sleeper(&clock);
    std::vector<std::optional<std::int64_t>> told;
    RateLimitGate gate(sleeper, clock, [&](auto resume_at) {
        told.push_back(resume_at ? std::optional(utils::unix_seconds(*resume_at)) : std::nullopt);
    });
    EXPECT_TRUE(gate.wait_turn({}));  // no hold: nothing to tell
    gate.hold_for(std::chrono::seconds(30));
    gate.hold_for(std::chrono::seconds(10));  // inside the hold: nothing new
    gate.hold_for(std::chrono::seconds(40));
    EXPECT_TRUE(gate.wait_turn({}));
    EXPECT_TRUE(gate.wait_turn({}));
    EXPECT_EQ(told, (std::vector<std::optional<std::int64_t>>{1'700'000'030, 1'700'000'040,
                                                              std::nullopt}));
    // A cancel ends the wait without a resume.
    gate.hold_for(std::chrono::seconds(5));
    EXPECT_FALSE(gate.wait_turn([] { return true; }));
    EXPECT_EQ(told.size(), 4u);
}

// A hold told while a chunk already waits (a second 429 asking longer) is waited out to its
// new end; a shorter one changes nothing.
TEST(RateLimitGateNotice, AWaitReadsItsHoldAgainAfterEverySleep) {
    struct Case {
        int second_hold_s;  // told 0.4 s into the wait; 0 for none
        std::chrono::milliseconds waited;
    };
    for (const Case& c : {Case{0, std::chrono::seconds(10)}, Case{5, std::chrono::seconds(10)},
                          Case{30, std::chrono::milliseconds(30'400)}}) {
        testing::FakeClock clock = testing::FakeClock::at_unix(1'700'000'000);
        testing::FakeSleeper sleeper(&clock);
        RateLimitGate gate(sleeper, clock);
        gate.hold_for(std::chrono::seconds(10));
        const auto start = sleeper.steady_now();
        bool told = false;
        EXPECT_TRUE(gate.wait_turn([&] {
            if (!told && sleeper.steady_now() - start >= std::chrono::milliseconds(400)) {
                told = true;
                if (c.second_hold_s > 0)
                    gate.hold_for(std::chrono::seconds(c.second_hold_s));
            }
            return false;
        }));
        EXPECT_EQ(sleeper.steady_now() - start, c.waited) << c.second_hold_s;
    }
}

// A hold ends on the monotonic clock: the wall clock set back ten minutes during a 20 s hold
// does not lengthen it, and the wall clock only names its end.
TEST(RateLimitGateNotice, AWallClockSetBackDoesNotStretchAHold) {
    testing::FakeClock clock = testing::FakeClock::at_unix(1'700'000'000);
    testing::FakeSleeper sleeper(&clock);
    RateLimitGate gate(sleeper, clock);
    gate.hold_for(std::chrono::seconds(20));
    clock.advance(-std::chrono::minutes(10));
    EXPECT_TRUE(gate.wait_turn([] { return false; }));
    const auto waits = sleeper.waits();
    std::chrono::milliseconds slept{0};
    for (const auto w : waits)
        slept += w;
    EXPECT_EQ(slept, std::chrono::seconds(20));
}

// A sleeper on a busy machine oversleeps every slice: the wait still ends on time, since each
// slice counts what passed, not what was asked.
TEST(SleepInSlices, EachSliceCountsWhatPassed) {
    class OversleepingSleeper final : public utils::Sleeper {
      public:
        void sleep_for(std::chrono::milliseconds d) override {
            ++slices;
            now += d + d / 2;  // half as long again as asked
        }
        std::chrono::steady_clock::time_point steady_now() const override { return now; }
        int slices = 0;
        std::chrono::steady_clock::time_point now{};
    };
    OversleepingSleeper sleeper;
    EXPECT_TRUE(utils::sleep_in_slices(
        sleeper, std::chrono::seconds(3), [] { return false; }, std::chrono::milliseconds(100)));
    EXPECT_LE(sleeper.now - std::chrono::steady_clock::time_point{},
              std::chrono::milliseconds(3100));
    EXPECT_EQ(sleeper.slices, 20);

    // A sleeper that moves no clock still ends after the slices asked for, and a cancel ends
    // the wait at the next slice.
    class InstantSleeper final : public utils::Sleeper {
      public:
        void sleep_for(std::chrono::milliseconds) override { ++slices; }
        int slices = 0;
    };
    InstantSleeper instant;
    EXPECT_TRUE(utils::sleep_in_slices(instant, std::chrono::seconds(10), {},
                                       std::chrono::milliseconds(100)));
    EXPECT_EQ(instant.slices, 100);
    int asked = 0;
    EXPECT_FALSE(utils::sleep_in_slices(
        instant, std::chrono::seconds(10), [&] { return ++asked > 3; },
        std::chrono::milliseconds(100)));
    EXPECT_EQ(instant.slices, 103);
}

TEST(ChunkTasks, ProgressCountsChunksAsTheyFinishInAnyOrder) {
    struct Case {
        std::string name;
        std::size_t max_concurrent;
        std::vector<std::uint64_t> finish_order;
    };
    const std::vector<Case> cases = {
        {"the first chunk is the slowest", 4, {3, 2, 1, 0}},
        {"a later chunk finishes while an earlier one still runs", 2, {1, 0, 3, 2}},
        {"one at a time", 1, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingReporter reporter;
        // Each chunk returns once as many chunks have been reported as come before it in the
        // finish order, so it can only finish when progress is reported as chunks finish.
        const ChunkRequest request = [&](const ChunkToTranscribe& chunk) {
            const auto turn = static_cast<std::size_t>(
                std::find(c.finish_order.begin(), c.finish_order.end(), chunk.index) -
                c.finish_order.begin());
            EXPECT_TRUE(reporter.wait_for_reports(turn)) << "chunk " << chunk.index;
            return Result<services::whisper::WhisperVerboseJson>(
                text_answer(std::to_string(chunk.index)));
        };
        const auto results = run_chunk_tasks(chunk_list(4), c.max_concurrent, reporter, request);
        EXPECT_EQ(indexes(results), (std::vector<std::uint64_t>{0, 1, 2, 3}));
        std::vector<std::string> messages;
        for (const auto& r : reporter.reports())
            messages.push_back(r.message);
        EXPECT_EQ(messages, (std::vector<std::string>{"Transcribing (1/4)", "Transcribing (2/4)",
                                                      "Transcribing (3/4)", "Transcribing (4/4)"}));
    }
}

TEST(ChunkFailures, TheTextNamesEveryMissingSpanAndTheFirstCause) {
    const auto window = [](std::uint64_t i, double start, double end) {
        return ChunkWindow{i, start, end};
    };
    const Error limited("API error (429 Too Many Requests): http_status=429 error_code=rate",
                        ErrorKind::rate_limited);
    const Error error = missing_chunks_error(
        {{window(7, 2100.0, 2400.0), Error("later")}, {window(1, 300.0, 600.0), limited}}, 8);
    EXPECT_EQ(error.message,
              "2 of 8 parts failed (05:00\u201310:00, 35:00\u201340:00): " + limited.message);
    EXPECT_EQ(error.kind, ErrorKind::rate_limited);
    for (const auto& [seconds, text] :
         std::vector<std::pair<double, std::string>>{{0.0, "00:00"},
                                                     {59.9, "00:59"},
                                                     {3599.0, "59:59"},
                                                     {3600.0, "1:00:00"},
                                                     {10'921.0, "3:02:01"},
                                                     {-4.0, "00:00"}}) {
        EXPECT_EQ(span_time_text(seconds), text) << seconds;
    }
}

TEST(ChunkTasks, EmptyOrAlreadyCancelledStartsNothing) {
    std::atomic<int> started{0};
    const ChunkRequest request = [&](const ChunkToTranscribe&) {
        ++started;
        return Result<services::whisper::WhisperVerboseJson>(
            services::whisper::WhisperVerboseJson{});
    };
    RecordingReporter quiet;
    EXPECT_TRUE(run_chunk_tasks({}, 3, quiet, request).empty());
    EXPECT_TRUE(quiet.reports().empty());

    RecordingReporter cancelled(1);
    testing::LogCapture logs;
    EXPECT_TRUE(run_chunk_tasks(chunk_list(3), 3, cancelled, request).empty());
    EXPECT_TRUE(
        logs.has_message("[Sub:Concurrent] Cancellation detected, stopping chunk processing"));
    EXPECT_EQ(started.load(), 0);
    EXPECT_TRUE(cancelled.reports().empty());
}

TEST(ChunkTasks, ProgressCountsFinishedChunksInLaunchOrder) {
    // Each chunk finishes only after the one before it has been collected.
    RecordingReporter reporter;
    const ChunkRequest request = [&](const ChunkToTranscribe& chunk) {
        EXPECT_TRUE(reporter.wait_for_reports(chunk.index));
        return Result<services::whisper::WhisperVerboseJson>(
            text_answer(std::to_string(chunk.index)));
    };
    const auto results = run_chunk_tasks(chunk_list(4), 4, reporter, request);
    ASSERT_EQ(results.size(), 4u);
    const auto reports = reporter.reports();
    ASSERT_EQ(reports.size(), 4u);
    const float expected[] = {0.375f, 0.55f, 0.725f, 0.9f};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(*reports[i].progress, expected[i]);
        EXPECT_EQ(reports[i].message, "Transcribing (" + std::to_string(i + 1) + "/4)");
        EXPECT_EQ(reports[i].current, i + 1);
        EXPECT_EQ(reports[i].total, 4u);
    }
}

TEST(ChunkTasks, OutOfOrderFinishesFailuresAndDeadTasks) {
    // Chunk 2 finishes first, then 0, then 1; chunk 3 fails; chunk 4 throws.
    std::atomic<int> finished{0};
    const auto wait_turn = [&](int turn) {
        testing::wait_until([&] { return finished.load() == turn; });
    };
    const ChunkRequest request =
        [&](const ChunkToTranscribe& chunk) -> Result<services::whisper::WhisperVerboseJson> {
        switch (chunk.index) {
            case 0:
                wait_turn(1);
                break;
            case 1:
                wait_turn(2);
                break;
            case 3:
                return fail("API error (400 Bad Request): http_status=400 error_code=UNKNOWN");
            case 4:
                throw std::runtime_error("boom");
            default:
                break;
        }
        ++finished;
        return text_answer(std::to_string(chunk.index));
    };
    RecordingReporter reporter;
    testing::LogCapture logs;
    const auto results = run_chunk_tasks(chunk_list(5), 5, reporter, request);
    ASSERT_EQ(indexes(results), (std::vector<std::uint64_t>{0, 1, 2, 3}));
    EXPECT_EQ(results[2].result->text, "2");
    EXPECT_EQ(results[3].result.error().message,
              "API error (400 Bad Request): http_status=400 error_code=UNKNOWN");
    EXPECT_TRUE(logs.has_message("[Sub:Concurrent] Task panicked: boom"));
    EXPECT_EQ(reporter.reports().size(), 4u);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::transcription_core
