#include "commands/ai_subtitles/pipeline/upload_track.h"

#include <fmt/format.h>

#include <future>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include "commands/ai_subtitles/log_names.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/gemini_files/gemini_files.h"
#include "commands/transcription_core/cancel_latch.h"
#include "logger/log.h"
#include "utils/fifo_semaphore.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

constexpr std::string_view kPhase = "uploading";
constexpr std::string_view kLabel = "phases.uploading";

// Nothing when the upload failed, was cancelled or its thread could not run.
using UploadOutcome = std::optional<std::string>;

UploadOutcome upload_chunk(const std::string& key, const ExtractedChunk& chunk,
                           const platform::CancelCheck& cancelled,
                           const std::shared_ptr<const UploadDeadline>& deadline) {
    if (cancelled())
        return std::nullopt;
    // Optional: a chunk whose upload fails is refined from its words, so failed uploads never
    // open the breaker for the refinement.
    gemini_circuit_breaker::FailureScope not_counted(
        gemini_circuit_breaker::FailureScope::Counting::never);
    gemini_files::UploadOptions options;
    // A transfer that hangs past the deadline is aborted like a cancelled one.
    options.cancelled = [cancelled, deadline] {
        return cancelled() || (deadline && deadline->passed());
    };
    auto uri = gemini_files::upload_to_gemini_files(key, chunk.path, kChunkUploadMimeType, options);
    if (uri) {
        logger::info(kTarget,
                     fmt::format("[Sub:Pipeline] Uploaded audio chunk {}", chunk.index + 1));
        return std::move(*uri);
    }
    if (!cancelled() && deadline && deadline->passed()) {
        logger::warn(kTarget, fmt::format("[Sub:Pipeline] Upload of chunk {} given up: still "
                                          "running {}s after transcription finished",
                                          chunk.index + 1, kUploadGraceAfterTranscription.count()));
        return std::nullopt;
    }
    // An aborted transfer is not a service failure worth a warning.
    if (!cancelled()) {
        logger::warn(kTarget, fmt::format("[Sub:Pipeline] Failed to upload chunk {}: {}",
                                          chunk.index + 1, uri.error().message));
    }
    return std::nullopt;
}

// Starts the chunk uploads in chunk order, each once a permit is free, so no more than the
// permits' number of upload threads ever exist; joins them all before it returns. Once the
// run is cancelled the chunks not yet started are dropped.
void start_uploads(const ExtractedChunkList& chunks, std::shared_ptr<const std::string> key,
                   std::vector<std::promise<UploadOutcome>>& outcomes,
                   const platform::CancelCheck& cancelled,
                   const std::shared_ptr<const UploadDeadline>& deadline) {
    auto semaphore = utils::FifoSemaphore::make(kMaxConcurrentUploads);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        utils::SemaphorePermit permit = semaphore->acquire();
        if (cancelled()) {
            for (std::size_t j = i; j < chunks.size(); ++j)
                outcomes[j].set_value(std::nullopt);
            break;
        }
        try {
            threads.emplace_back([permit = std::move(permit), key, chunk = chunks[i],
                                  outcome = &outcomes[i], cancelled, deadline]() mutable {
                UploadOutcome out;
                try {
                    out = upload_chunk(*key, chunk, cancelled, deadline);
                } catch (...) {
                    out.reset();
                }
                outcome->set_value(std::move(out));
                permit.release();
            });
        } catch (...) {
            // No thread for this chunk: it is left out like a failed upload.
            outcomes[i].set_value(std::nullopt);
        }
    }
    for (std::thread& t : threads)
        t.join();
}

}  // namespace

UploadDeadline::UploadDeadline(Now now, std::chrono::steady_clock::duration grace)
    : now_(std::move(now)), grace_(grace), ends_at_(std::numeric_limits<std::int64_t>::max()) {}

void UploadDeadline::start_grace() {
    ends_at_.store((now_() + grace_).time_since_epoch().count(), std::memory_order_release);
}

bool UploadDeadline::passed() const {
    return now_().time_since_epoch().count() >= ends_at_.load(std::memory_order_acquire);
}

void AudioCacheManager::add_chunk(std::size_t chunk_index, std::filesystem::path path,
                                  std::string uri, transcription_core::ChunkWindow window,
                                  double duration) {
    chunks_.push_back(ChunkAudioCache{std::move(path), std::move(uri), chunk_index,
                                      utils::unix_seconds(clock_->now()), duration, window});
}

std::vector<pre_analysis::ChunkUri> AudioCacheManager::get_all_uris() const {
    std::vector<pre_analysis::ChunkUri> out;
    out.reserve(chunks_.size());
    for (const ChunkAudioCache& c : chunks_)
        out.emplace_back(c.chunk_index, c.uri);
    return out;
}

void AudioCacheManager::cleanup() const {
    for (const ChunkAudioCache& c : chunks_) {
        std::error_code ec;
        if (std::filesystem::exists(c.path, ec) && !ec)
            std::filesystem::remove(c.path, ec);
    }
}

UploadTrackResult run_upload_track(UploadTrackInputs inputs) {
    transcription_core::ProgressReporter* reporter = inputs.reporter;
    auto report = [reporter](std::string_view message, float progress, std::uint32_t step,
                             std::uint32_t total) {
        if (reporter != nullptr)
            reporter->report_phase(kPhase, message, progress, kLabel, step, total);
    };
    const std::size_t n = inputs.chunks.size();
    const auto total = static_cast<std::uint32_t>(n);
    // Shared with the pre-analysis thread, which may outlive this call.
    auto latch = reporter != nullptr
                     ? std::make_shared<transcription_core::CancelLatchReporter>(*reporter)
                     : nullptr;
    const platform::CancelCheck cancelled = [latch] { return latch && latch->is_cancelled(); };
    auto key = std::make_shared<const std::string>(inputs.api_key);

    report("Uploading to Google...", 0.25f, 0, total);

    std::vector<std::promise<UploadOutcome>> promises(n);
    std::vector<std::future<UploadOutcome>> outcomes;
    outcomes.reserve(n);
    for (auto& p : promises)
        outcomes.push_back(p.get_future());
    std::thread starter;
    try {
        starter = std::thread(
            [&] { start_uploads(inputs.chunks, key, promises, cancelled, inputs.deadline); });
    } catch (...) {
        for (auto& p : promises)
            p.set_value(std::nullopt);
    }

    UploadTrackResult result;
    std::uint32_t uploaded = 0;
    for (std::size_t i = 0; i < n; ++i) {
        UploadOutcome uri = outcomes[i].get();
        if (!uri)
            continue;
        const ExtractedChunk& chunk = inputs.chunks[i];
        result.cache.add_chunk(static_cast<std::size_t>(chunk.index), chunk.path, std::move(*uri),
                               chunk.window, chunk.window.end - chunk.window.start);
        ++uploaded;
        report(fmt::format("Uploading to Google ({}/{})", uploaded, total),
               0.25f + 0.1f * static_cast<float>(uploaded) / static_cast<float>(total), uploaded,
               total);
    }
    if (starter.joinable())
        starter.join();

    report(uploaded == total ? fmt::format("Uploaded {} audio chunks", total)
                             : fmt::format("Uploaded {}/{} audio chunks", uploaded, total),
           0.35f, uploaded, total);
    logger::info(kTarget, "[Sub:Pipeline] Audio upload complete");

    if (!inputs.pre_analysis_wanted || cancelled())
        return result;
    auto uris = result.cache.get_all_uris();
    if (uris.empty())
        return result;
    logger::info(kTarget, "[Sub:Pipeline] Starting pre-analysis");
    pre_analysis::PreAnalysisConfig config{std::move(inputs.api_key),
                                           std::move(inputs.primary_language), true};
    result.glossary =
        GlossaryState::start(std::move(config), std::move(uris), cancelled, inputs.sleeper);
    return result;
}

}  // namespace tarnwick::commands::ai_subtitles
