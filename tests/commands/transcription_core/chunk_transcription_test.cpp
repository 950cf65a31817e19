#include "commands/transcription_core/chunk_transcription.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/transcription_core/recording_reporter.h"
#include "support/checksum_fixture.h"
#include "support/fake_clock.h"
#include "support/fake_servers.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace tarnwick::commands::transcription_core {
namespace {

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

WhisperVerboseJson text_answer(const std::string& text) {
    return WhisperVerboseJson{.text = text};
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
                                              ProgressReporter& reporter) {
        return transcribe_chunks_concurrent(chunks, std::nullopt, std::nullopt, "sk-test", reporter,
                                            *client_, model_, TranscriptionConfig{},
                                            RetryTiming{&sleeper_, nullptr});
    }

    testing::FakeProviders fakes_;
    testing::ScopedServiceOrigins origins_;
    testing::TempFolder folder_;
    testing::FakeSleeper sleeper_;
    std::optional<utils::HttpClient> client_;
    const SpeechModel model_{SpeechProviderKind::Groq, "whisper-large-v3-turbo"};
};

TEST_F(ConcurrentChunks, AtMostThreeInFlightAndResultsInChunkOrder) {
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
    // One report per collected chunk; the first already counts every chunk finished by then.
    const auto reports = reporter.reports();
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_GE(reports.front().current.value(), 2u);
    EXPECT_EQ(reports.back().message, "Transcribing (5/5)");
    EXPECT_FLOAT_EQ(*reports.back().progress, 0.9f);
    EXPECT_EQ(reports.back().label, "phases.transcribing");
    EXPECT_EQ(reports.back().total, 5u);
    // Twice per launched chunk.
    EXPECT_EQ(reporter.cancel_checks(), 10);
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

TEST(ChunkTasks, EmptyOrAlreadyCancelledStartsNothing) {
    std::atomic<int> started{0};
    const ChunkRequest request = [&](const ChunkToTranscribe&) {
        ++started;
        return Result<WhisperVerboseJson>(WhisperVerboseJson{});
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
        return Result<WhisperVerboseJson>(text_answer(std::to_string(chunk.index)));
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
        for (int i = 0; i < 2000 && finished.load() != turn; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    const ChunkRequest request = [&](const ChunkToTranscribe& chunk) -> Result<WhisperVerboseJson> {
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

}  // namespace
}  // namespace tarnwick::commands::transcription_core
