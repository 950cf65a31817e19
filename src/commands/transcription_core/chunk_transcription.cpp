#include "commands/transcription_core/chunk_transcription.h"

#include <fmt/format.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "commands/transcription_core/ffmpeg_tools.h"
#include "logger/log.h"

namespace tarnwick::commands::transcription_core {

namespace {

// What a chunk thread leaves behind: its result, or why it died.
struct ChunkTask {
    std::uint64_t index = 0;
    std::optional<Result<WhisperVerboseJson>> result;
    std::string failure;
    std::thread thread;

    ChunkTask() = default;
    ChunkTask(const ChunkTask&) = delete;
    ChunkTask& operator=(const ChunkTask&) = delete;
    // Whatever way the collecting loop is left, no thread is left running.
    ~ChunkTask() {
        if (thread.joinable())
            thread.join();
    }
};

// What the chunk threads tell the collecting thread: how many run and how many have
// answered, so that progress counts chunks in the order they finish.
struct ChunkBoard {
    std::mutex mu;
    std::condition_variable changed;
    std::size_t running = 0;
    std::size_t answered = 0;
};

}  // namespace

std::string span_time_text(double seconds) {
    const double clamped = std::isfinite(seconds) && seconds > 0.0 ? std::min(seconds, 1e12) : 0.0;
    const auto whole = static_cast<std::uint64_t>(clamped);
    const std::uint64_t h = whole / 3600;
    const std::uint64_t m = whole / 60 % 60;
    const std::uint64_t s = whole % 60;
    if (h > 0)
        return fmt::format("{}:{:02}:{:02}", h, m, s);
    return fmt::format("{:02}:{:02}", m, s);
}

Error missing_chunks_error(std::vector<MissingChunk> missing, std::size_t total) {
    std::stable_sort(missing.begin(), missing.end(),
                     [](const auto& a, const auto& b) { return a.window.index < b.window.index; });
    std::vector<std::string> spans;
    spans.reserve(missing.size());
    for (const MissingChunk& m : missing) {
        spans.push_back(fmt::format("{}\u2013{}", span_time_text(m.window.start),
                                    span_time_text(m.window.end)));
    }
    const Error& first = missing.front().error;
    return Error(fmt::format("{} of {} parts failed ({}): {}", missing.size(), total,
                             fmt::join(spans, ", "), first.message),
                 first.kind);
}

std::vector<ChunkTranscriptionResult> run_chunk_tasks(const std::vector<ChunkToTranscribe>& chunks,
                                                      std::size_t max_concurrent,
                                                      ProgressReporter& reporter,
                                                      const ChunkRequest& request) {
    const std::size_t limit = std::max<std::size_t>(max_concurrent, 1);
    const auto total = static_cast<std::uint32_t>(chunks.size());
    ChunkBoard board;
    std::size_t reported = 0;
    // One report per chunk that answered since the last call; only this thread reports.
    const auto report_answered = [&](std::size_t answered) {
        while (reported < answered) {
            const auto done = static_cast<std::uint32_t>(++reported);
            const float progress =
                0.2f + 0.7f * static_cast<float>(done) / static_cast<float>(total);
            reporter.report_phase("transcribing", fmt::format("Transcribing ({}/{})", done, total),
                                  progress, "phases.transcribing", done, total);
        }
    };
    // Waits until `ready` holds, reporting chunks as they answer meanwhile.
    const auto wait_reporting = [&](const auto& ready) {
        std::unique_lock lock(board.mu);
        for (;;) {
            const std::size_t answered = board.answered;
            if (answered > reported) {
                lock.unlock();
                report_answered(answered);
                lock.lock();
                continue;
            }
            if (ready())
                return;
            board.changed.wait(lock);
        }
    };

    // Stable addresses: each thread writes into its own task.
    std::vector<std::unique_ptr<ChunkTask>> tasks;
    tasks.reserve(chunks.size());
    for (const ChunkToTranscribe& chunk : chunks) {
        if (reporter.is_cancelled()) {
            logger::info(kLogTarget,
                         "[Sub:Concurrent] Cancellation detected, stopping chunk processing");
            break;
        }
        wait_reporting([&] { return board.running < limit; });
        if (reporter.is_cancelled()) {
            logger::info(kLogTarget,
                         "[Sub:Concurrent] Cancellation detected after acquiring permit");
            break;
        }
        auto task = std::make_unique<ChunkTask>();
        task->index = chunk.index;
        ChunkTask* slot = task.get();
        {
            std::lock_guard lock(board.mu);
            ++board.running;
        }
        try {
            slot->thread = std::thread([slot, &chunk, &request, &board] {
                bool answered = false;
                try {
                    slot->result = request(chunk);
                    answered = true;
                } catch (const std::exception& ex) {
                    slot->failure = ex.what();
                } catch (...) {
                    slot->failure = "unknown failure";
                }
                {
                    std::lock_guard lock(board.mu);
                    --board.running;
                    if (answered)
                        ++board.answered;
                }
                board.changed.notify_all();
            });
        } catch (const std::exception& ex) {
            slot->failure = std::string("could not start the chunk thread: ") + ex.what();
            std::lock_guard lock(board.mu);
            --board.running;
        }
        tasks.push_back(std::move(task));
    }
    wait_reporting([&] { return board.running == 0; });

    std::vector<ChunkTranscriptionResult> results;
    results.reserve(tasks.size());
    for (const std::unique_ptr<ChunkTask>& task : tasks) {
        if (task->thread.joinable())
            task->thread.join();
        if (!task->result) {
            logger::error(kLogTarget,
                          fmt::format("[Sub:Concurrent] Task panicked: {}", task->failure));
            continue;
        }
        results.push_back(ChunkTranscriptionResult{task->index, std::move(*task->result)});
    }
    std::stable_sort(results.begin(), results.end(),
                     [](const ChunkTranscriptionResult& a, const ChunkTranscriptionResult& b) {
                         return a.index < b.index;
                     });
    return results;
}

std::vector<ChunkTranscriptionResult> transcribe_chunks_concurrent(
    const std::vector<ChunkToTranscribe>& chunks, const std::optional<std::string>& language,
    const std::optional<std::string>& prompt, std::string_view api_key, ProgressReporter& reporter,
    const utils::HttpClient& client, const SpeechModel& model, const TranscriptionConfig& config,
    const RetryTiming& timing, const utils::CancelCheck& cancelled, const KeptChunks* kept) {
    RateLimitGate gate(timing.sleeper_or_real(), timing.clock_or_real());
    std::atomic<std::size_t> reused{0};
    const ChunkRequest request = [&](const ChunkToTranscribe& chunk) -> Result<WhisperVerboseJson> {
        if (kept != nullptr) {
            if (auto earlier = kept->find(chunk.window)) {
                reused.fetch_add(1);
                return std::move(*earlier);
            }
        }
        auto answer = transcribe_chunk_with_retry(client, chunk.path, model, api_key, language,
                                                  prompt, config, timing, cancelled, &gate);
        if (answer && kept != nullptr)
            kept->keep(chunk.window, *answer);
        return answer;
    };
    auto results = run_chunk_tasks(chunks, config.max_concurrent, reporter, request);
    if (reused.load() > 0) {
        logger::info(kLogTarget,
                     fmt::format("[Transcribe] {} of {} chunks reused from an earlier attempt",
                                 reused.load(), chunks.size()));
    }
    return results;
}

}  // namespace tarnwick::commands::transcription_core
