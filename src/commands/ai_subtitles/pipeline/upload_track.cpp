/*
 * Uploads a run's extracted audio chunks to the Gemini Files API and can then start pre-analysis
 * on them. The calling thread prepares one promise per chunk and launches a starter thread, which
 * hands each chunk to an upload thread as permits free up. Meanwhile the calling thread takes the
 * futures in chunk order, fills the audio cache and reports progress. Cancellation comes from one
 * latch, shared by the uploads and the pre-analysis. Each promise must receive a value, even for a
 * dropped chunk, because the collecting loop blocks on each future in turn. The deadline is set
 * from outside and merely read here.
 */
#include "commands/ai_subtitles/pipeline/upload_track.h"

#include <fmt/format.h>

#include <future>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include "commands/ai_subtitles/log_names.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/transcription_core/cancel_latch.h"
#include "engine/progress_codes.h"
#include "logger/log.h"
#include "utils/fifo_semaphore.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

constexpr std::string_view kPhase = "uploading";
constexpr std::string_view kLabel = "phases.uploading";

// Nothing when the upload failed, was cancelled or its thread could not run.
using UploadOutcome = std::optional<commands::gemini_files::UploadedFile>;

// What the upload threads share, read-only behind a shared_ptr to const. It has its own copy of
// the key, so the caller's inputs may be moved from later. The sleeper is a plain pointer that
// nothing here owns, so it must outlive the upload threads.
struct UploadShared {
    std::string key;
    platform::CancelCheck cancelled;
    std::shared_ptr<const UploadDeadline> deadline;
    std::shared_ptr<commands::gemini_files::UploadedFiles> files;
    utils::Sleeper* sleeper = nullptr;
};

// Runs on an upload thread and turns each kind of failure into an empty outcome, logging the
// reason unless the run was cancelled. The chunk index counts from zero, so the log messages add
// one.
UploadOutcome upload_chunk(const UploadShared& shared, const ExtractedChunk& chunk) {
    const platform::CancelCheck& cancelled = shared.cancelled;
    const auto& deadline = shared.deadline;
    // Cancellation may have come between the starter's own check and this thread's first step; no
    // transfer is begun then.
    if (cancelled())
        return std::nullopt;
    const std::optional<std::string_view> mime =
        commands::gemini_files::audio_mime_type_for_extension(chunk.path.extension().string());
    if (!mime) {
        logger::warn(kTarget, fmt::format("[Sub:Pipeline] Failed to upload chunk {}: no known "
                                          "audio type for its file",
                                          chunk.index + 1));
        return std::nullopt;
    }
    // Optional: a chunk whose upload fails is refined from its words, so failed uploads never
    // open the breaker for the refinement.
    gemini_circuit_breaker::FailureScope not_counted(
        gemini_circuit_breaker::FailureScope::Counting::never);
    commands::gemini_files::UploadOptions options;
    // A transfer (or a wait for the file) that runs past the deadline is aborted like a
    // cancelled one.
    options.cancelled = [cancelled, deadline] {
        // A null deadline means no time limit, so just the run's own cancel can stop the transfer.
        return cancelled() || (deadline && deadline->passed());
    };
    options.sleeper = shared.sleeper;
    // The callback holds its own reference to the set of files. It notes a file under the name the
    // service gave it, separately from the outcome returned below, so a stored file can be noted
    // even if the upload then ends in an error.
    if (shared.files) {
        options.on_created = [files = shared.files](const std::string& name) { files->add(name); };
    }
    auto uri = commands::gemini_files::upload_to_gemini_files(shared.key, chunk.path, *mime, options);
    if (uri) {
        logger::info(kTarget,
                     fmt::format("[Sub:Pipeline] Uploaded audio chunk {}", chunk.index + 1));
        return std::move(*uri);
    }
    // The upload was given one callback that covers both cancel and deadline, so the two causes
    // are told apart again here. Cancel wins and stays silent, a passed deadline gets its own
    // message, and what remains is logged with the service's error.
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
void start_uploads(const ExtractedChunkList& chunks, std::shared_ptr<const UploadShared> shared,
                   std::vector<std::promise<UploadOutcome>>& outcomes) {
    const platform::CancelCheck& cancelled = shared->cancelled;
    // One semaphore per run of the track: the limit of four holds within this call and is not
    // shared with other runs.
    auto semaphore = utils::FifoSemaphore::make(kMaxConcurrentUploads);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // Blocks while four uploads hold permits, which is why this loop has a thread of its own.
        // The cancel check comes after the wait, since the run may have been cancelled during it.
        utils::SemaphorePermit permit = semaphore->acquire();
        if (cancelled()) {
            // The remaining promises still need a value, or the collecting loop would wait on
            // them. With 8 chunks and a cancel seen at i = 5, outcomes 5, 6 and 7 are set empty
            // here, while 0 to 4 are set by their own threads.
            for (std::size_t j = i; j < chunks.size(); ++j)
                outcomes[j].set_value(std::nullopt);
            break;
        }
        try {
            // The chunk is copied and the shared state is kept alive by its pointer, but the
            // outcome is a raw pointer into the promise vector. That vector must not be resized
            // while uploads run, and it must outlive the joins below.
            threads.emplace_back([permit = std::move(permit), shared, chunk = chunks[i],
                                  outcome = &outcomes[i]]() mutable {
                UploadOutcome out;
                // An exception leaving a thread's function would end the process, and the promise
                // would stay unset. It becomes an empty outcome instead.
                try {
                    out = upload_chunk(*shared, chunk);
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

// The end starts at the largest 64-bit value, so passed() stays false until start_grace() is
// called.
UploadDeadline::UploadDeadline(Now now, std::chrono::steady_clock::duration grace)
    : now_(std::move(now)), grace_(grace), ends_at_(std::numeric_limits<std::int64_t>::max()) {}

// Counts the grace from the moment of this call: started at 100 s on the steady clock with a grace
// of 60 s, the end is 160 s. Another call would move the end later.
void UploadDeadline::start_grace() {
    ends_at_.store((now_() + grace_).time_since_epoch().count(), std::memory_order_release);
}

// The end itself counts as passed: with an end of 160 s this is false at 159 s and true at 160 s.
// The acquire load pairs with the release store in start_grace(), which runs on another thread.
bool UploadDeadline::passed() const {
    return now_().time_since_epoch().count() >= ends_at_.load(std::memory_order_acquire);
}

void AudioCacheManager::add_chunk(std::size_t chunk_index, std::filesystem::path path,
                                  std::string uri, std::string mime_type,
                                  transcription_core::ChunkWindow window, double duration) {
    // The values are matched to the fields of ChunkAudioCache by position, so a change in the
    // order of its fields must be repeated here.
    chunks_.push_back(ChunkAudioCache{std::move(path), std::move(uri), std::move(mime_type),
                                      chunk_index, utils::unix_seconds(clock_->now()), duration,
                                      window});
}

std::vector<pre_analysis::ChunkUri> AudioCacheManager::get_all_uris() const {
    std::vector<pre_analysis::ChunkUri> out;
    out.reserve(chunks_.size());
    for (const ChunkAudioCache& c : chunks_)
        out.push_back(pre_analysis::ChunkUri{c.chunk_index, c.uri, c.mime_type});
    return out;
}

void AudioCacheManager::cleanup() const {
    for (const ChunkAudioCache& c : chunks_) {
        // The error_code overloads report failure without throwing, and each file has its own
        // code, so one that cannot be deleted does not keep the next from being tried.
        std::error_code ec;
        if (std::filesystem::exists(c.path, ec) && !ec)
            std::filesystem::remove(c.path, ec);
    }
}

UploadTrackResult run_upload_track(UploadTrackInputs inputs) {
    engine::ProgressReporter* reporter = inputs.reporter;
    auto report = [reporter](const engine::ProgressText& message, float progress,
                             std::uint32_t step, std::uint32_t total) {
        if (reporter != nullptr)
            reporter->report_progress(kPhase, message, progress, kLabel, step, total);
    };
    const std::size_t n = inputs.chunks.size();
    const auto total = static_cast<std::uint32_t>(n);
    // Shared with the pre-analysis thread, which may outlive this call.
    auto latch = reporter != nullptr
                     ? std::make_shared<transcription_core::CancelLatchReporter>(*reporter)
                     : nullptr;
    // Without a reporter there is no latch and the run can never be cancelled from here. The
    // lambda holds the latch by shared pointer, so copies of it stay valid after this function
    // returns.
    const platform::CancelCheck cancelled = [latch] { return latch && latch->is_cancelled(); };
    auto shared = std::make_shared<const UploadShared>(UploadShared{
        inputs.api_key, cancelled, inputs.deadline, inputs.uploaded_files,
        inputs.activation_sleeper});

    report(engine::progress_text(engine::progress_codes::kUploadingAudio, "Uploading to Google..."),
           0.25f, 0, total);

    // Sized once, before the starter runs, because the upload threads keep pointers to the
    // elements.
    std::vector<std::promise<UploadOutcome>> promises(n);
    std::vector<std::future<UploadOutcome>> outcomes;
    outcomes.reserve(n);
    for (auto& p : promises)
        outcomes.push_back(p.get_future());
    std::thread starter;
    try {
        starter = std::thread(
            [&] { start_uploads(inputs.chunks, shared, promises); });
    } catch (...) {
        // The starter never ran, so no promise has a value yet and each can be set here. The loop
        // below then finds nothing uploaded and the track ends normally.
        for (auto& p : promises)
            p.set_value(std::nullopt);
    }

    UploadTrackResult result;
    std::uint32_t uploaded = 0;
    // Takes the outcomes by index, not by time of completion: if chunk 2 finishes before chunk 0,
    // it waits its turn. This keeps the cache in chunk order without sorting.
    for (std::size_t i = 0; i < n; ++i) {
        UploadOutcome file = outcomes[i].get();
        if (!file)
            continue;
        const ExtractedChunk& chunk = inputs.chunks[i];
        result.cache.add_chunk(static_cast<std::size_t>(chunk.index), chunk.path,
                               std::move(file->uri), std::move(file->mime_type), chunk.window,
                               chunk.window.end - chunk.window.start);
        ++uploaded;
        // Uploads cover the progress from 0.25 to 0.35, moved by successes alone. With 4 of 5
        // chunks uploaded this gives 0.25 + 0.1 * 4 / 5 = 0.33, and the closing report below goes
        // to 0.35 regardless. The division is never by zero, since the loop does not run without
        // chunks.
        report(engine::counted_progress_text(engine::progress_codes::kUploadingAudioCount,
                                             "Uploading to Google", uploaded, total),
               0.25f + 0.1f * static_cast<float>(uploaded) / static_cast<float>(total), uploaded,
               total);
    }
    // The starter refers to the inputs and promises of this function, so it must end before they
    // go. It is not joinable when its thread could not be started.
    if (starter.joinable())
        starter.join();

    utils::OrderedJson counts = utils::OrderedJson::object();
    counts["done"] = uploaded;
    counts["total"] = total;
    report(uploaded == total
               ? engine::progress_text(engine::progress_codes::kUploadedAudio,
                                       fmt::format("Uploaded {} audio chunks", total),
                                       {{"total", total}})
               : engine::progress_text(engine::progress_codes::kUploadedAudioPartly,
                                       fmt::format("Uploaded {}/{} audio chunks", uploaded, total),
                                       counts),
           0.35f, uploaded, total);
    logger::info(kTarget, "[Sub:Pipeline] Audio upload complete");

    // A cancelled run still returns the chunks cached so far, and the without-audio flag stays
    // false because that flag is for a wanted pre-analysis that had nothing to work on.
    if (!inputs.pre_analysis_wanted || cancelled())
        return result;
    auto uris = result.cache.get_all_uris();
    if (uris.empty()) {
        logger::warn(kTarget, "[Sub:Pipeline] No audio uploaded, pre-analysis not started");
        result.pre_analysis_without_audio = true;
        return result;
    }
    logger::info(kTarget, "[Sub:Pipeline] Starting pre-analysis");
    // The key can be moved out because the upload threads have been joined and had their own copy.
    pre_analysis::PreAnalysisConfig config{std::move(inputs.api_key),
                                           std::move(inputs.primary_language), true};
    result.glossary =
        GlossaryState::start(std::move(config), std::move(uris), cancelled, inputs.sleeper);
    return result;
}

}  // namespace tarnwick::commands::ai_subtitles
