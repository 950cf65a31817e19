#include "commands/transcription_core/chunk_transcription.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <thread>

#include "commands/transcription_core/ffmpeg_tools.h"
#include "logger/log.h"
#include "utils/fifo_semaphore.h"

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

}  // namespace

std::vector<ChunkTranscriptionResult> run_chunk_tasks(const std::vector<ChunkToTranscribe>& chunks,
                                                      std::size_t max_concurrent,
                                                      ProgressReporter& reporter,
                                                      const ChunkRequest& request) {
    const auto permits = utils::FifoSemaphore::make(std::max<std::size_t>(max_concurrent, 1));
    std::atomic<std::uint64_t> finished{0};
    // Stable addresses: each thread writes into its own task.
    std::vector<std::unique_ptr<ChunkTask>> tasks;
    tasks.reserve(chunks.size());

    for (const ChunkToTranscribe& chunk : chunks) {
        if (reporter.is_cancelled()) {
            logger::info(kLogTarget,
                         "[Sub:Concurrent] Cancellation detected, stopping chunk processing");
            break;
        }
        utils::SemaphorePermit permit = permits->acquire();
        if (reporter.is_cancelled()) {
            logger::info(kLogTarget,
                         "[Sub:Concurrent] Cancellation detected after acquiring permit");
            break;  // the permit goes back with `permit`
        }
        auto task = std::make_unique<ChunkTask>();
        task->index = chunk.index;
        ChunkTask* slot = task.get();
        try {
            slot->thread = std::thread(
                [slot, &chunk, &request, &finished, held = std::move(permit)]() mutable {
                    try {
                        slot->result = request(chunk);
                        finished.fetch_add(1);
                    } catch (const std::exception& ex) {
                        slot->failure = ex.what();
                    } catch (...) {
                        slot->failure = "unknown failure";
                    }
                    held.release();
                });
        } catch (const std::exception& ex) {
            slot->failure = std::string("could not start the chunk thread: ") + ex.what();
        }
        tasks.push_back(std::move(task));
    }

    const auto total = static_cast<std::uint32_t>(chunks.size());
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
        const auto done = static_cast<std::uint32_t>(finished.load());
        const float progress = 0.2f + 0.7f * static_cast<float>(done) / static_cast<float>(total);
        reporter.report_phase("transcribing", fmt::format("Transcribing ({}/{})", done, total),
                              progress, "phases.transcribing", done, total);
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
    const RetryTiming& timing, const utils::CancelCheck& cancelled) {
    const ChunkRequest request = [&](const ChunkToTranscribe& chunk) {
        return transcribe_chunk_with_retry(client, chunk.path, model, api_key, language, prompt,
                                           config, timing, cancelled);
    };
    return run_chunk_tasks(chunks, config.max_concurrent, reporter, request);
}

}  // namespace tarnwick::commands::transcription_core
