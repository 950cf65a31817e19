/*
 * Takes one media file to refined subtitles on the calling thread, with an upload thread beside
 * transcription when Gemini needs the audio. The chunks are cut, transcribed and joined at their
 * seams, given their upload URIs and assembled into a transcript; then the run takes the Gemini
 * lane, analyzes, refines and saves. Reports and cancellation checks of both threads go through
 * one latched reporter over a rising one. The order of the locals matters: threads end first, then
 * the uploads are let go, and the temporary files go last.
 */
#include "commands/ai_subtitles/pipeline/transcribe_with_refine_pipeline.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/ai_subtitles/log_names.h"
#include "commands/ai_subtitles/model/model_names.h"
#include "commands/ai_subtitles/pipeline/audio_chunks.h"
#include "commands/ai_subtitles/pipeline/chunk_transcription_stage.h"
#include "commands/ai_subtitles/pipeline/pre_analysis_track.h"
#include "commands/ai_subtitles/pipeline/refine_and_save.h"
#include "commands/ai_subtitles/pipeline/rising_progress.h"
#include "commands/ai_subtitles/pipeline/stage_duration.h"
#include "commands/ai_subtitles/pipeline/transcription_assembly.h"
#include "commands/ai_subtitles/pipeline/upload_track.h"
#include "commands/ai_subtitles/scheduler/gemini_lane.h"
#include "commands/api_keys/api_key_store.h"
#include "commands/transcription_core/cancel_latch.h"
#include "commands/transcription_core/temp_files.h"
#include "engine/progress_codes.h"
#include "logger/log.h"
#include "models/model_presets.h"
#include "utils/uuid.h"

namespace tarnwick::commands::ai_subtitles {

namespace tc = transcription_core;

namespace {

Result<engine::TranscriptionOutput> cancelled() {
    return fail(std::string(kCancelled), ErrorKind::cancelled);
}

// The upload track on a thread of its own, beside transcription on the run's thread.
class UploadThread {
  public:
    // The task writes its outcome into this object through the captured pointer, so the object
    // must stay at one address; the run builds it in place inside an optional. An exception
    // leaving a thread function would end the process, so the task turns each one into failure
    // text.
    explicit UploadThread(UploadTrackInputs inputs) {
        try {
            thread_ = std::thread([this, inputs = std::move(inputs)]() mutable {
                try {
                    result_ = run_upload_track(std::move(inputs));
                } catch (const std::exception& e) {
                    failure_ = fmt::format("the upload task stopped unexpectedly: {}", e.what());
                } catch (...) {
                    failure_ = "the upload task stopped unexpectedly";
                }
            });
        } catch (const std::exception& e) {
            // Here thread_ stays unjoinable, so join() does nothing and the caller finds this text
            // just as it would find a failure of the task itself.
            failure_ = fmt::format("the upload task could not start: {}", e.what());
        }
    }
    UploadThread(const UploadThread&) = delete;
    UploadThread& operator=(const UploadThread&) = delete;
    ~UploadThread() { join(); }

    // May be called again: the run joins once transcription is over, and the destructor then finds
    // nothing to join. If an exception leaves the run earlier, the destructor does the waiting.
    void join() {
        if (thread_.joinable())
            thread_.join();
    }
    // After join(): the task's failure text, or its result.
    const std::optional<std::string>& failure() const { return failure_; }
    std::optional<UploadTrackResult>& result() { return result_; }

  private:
    // Neither the result nor the failure has a lock: the task writes them, and the run reads them
    // only after join(), which orders the two.
    std::optional<UploadTrackResult> result_;
    std::optional<std::string> failure_;
    std::thread thread_;
};

// Stops the pre-analysis thread on every way out of the run.
struct GlossaryStopper {
    // Empty until the upload track has handed over its state, and emptied again once the analyzing
    // stage has succeeded; any return between the two leaves the stop to the destructor.
    std::optional<GlossaryState> state;
    ~GlossaryStopper() {
        if (state)
            state->stop();
    }
};

}  // namespace

TranscribeWithRefineOptions complete_pipeline_options(const SubTask& subtask) {
    TranscribeWithRefineOptions options;
    if (subtask.options) {
        if (const auto* own = std::get_if<TranscribeWithRefineOptions>(&subtask.options->value))
            options = *own;
    }
    // Takes the first entry of the chain, which therefore must not be empty.
    if (options.refine_model.empty())
        options.refine_model = std::string(models::refine::MODEL_CHAIN.front()->id);
    // Comes after the default is filled in, so a model taken from the chain passes the same
    // replacement as one the user chose.
    normalize_legacy_gemini_model(options.refine_model, "transcribe_with_refine");
    if (options.transcribe_model.empty()) {
        logger::warn(kTarget, "[Sub:Pipeline] Missing speech model, using default");
        options.transcribe_model = std::string(kDefaultSpeechModel);
    }
    if (options.primary_language.empty()) {
        logger::warn(kTarget, "[Sub:Pipeline] Missing primary language, using default");
        options.primary_language = "auto";
    }
    if (options.glossary_mode.empty()) {
        logger::warn(kTarget, "[Sub:Pipeline] Missing glossary mode, using default");
        options.glossary_mode = "15min";
    }
    return options;
}

Result<engine::TranscriptionOutput> run_transcribe_with_refine(
    core::EventSink* window, const SubTask& subtask, engine::ProgressReporter& outer,
    StreamingProgressReporter& streaming) {
    // A subtask with no input and one whose input has no media end alike, before anything is
    // reported.
    const SubTaskInput::Media* media = subtask.input ? subtask.input->media() : nullptr;
    if (media == nullptr)
        return fail("Missing input file path");
    const std::filesystem::path media_path = media->path;

    logger::info(kTarget, "[Sub:Pipeline] Starting subtitle processing pipeline");
    const TranscribeWithRefineOptions options = complete_pipeline_options(subtask);

    // Declared first so that it goes last: the files are removed once every thread that
    // might still read them has been joined.
    tc::TempFileGuard temp_files;
    // A report passes the latch, then the rising reporter, then `outer`. Both objects are declared
    // ahead of the upload thread, which reports through them until it is joined.
    RisingProgressReporter rising(outer);
    tc::CancelLatchReporter reporter(rising);
    // Declared before every thread that may still name the files, so that it goes after them
    // all: the run's uploads are deleted from the service on every way out.
    std::shared_ptr<commands::gemini_files::UploadedFiles> uploaded_files;
    GlossaryStopper glossary;

    if (Result<void> begun = begin_preparing(reporter); !begun)
        return std::unexpected(begun.error());

    std::optional<std::string> gemini_key;
    // Asked for before the audio is cut, so a run that needs a key and has none ends without that
    // work.
    if (pipeline_needs_gemini(options)) {
        auto key = api_keys::require_api_key("gemini", "Gemini API key not configured");
        if (!key)
            return std::unexpected(key.error());
        gemini_key = std::move(*key);
    }
    // The key is present only when the options need Gemini, so a true flag also guarantees that
    // gemini_key can be dereferenced below.
    const bool upload_flag = gemini_key.has_value() && pipeline_uploads_audio(options);
    const std::string run_id = utils::new_uuid_v4();

    Result<PreparedChunks> prepared =
        prepare_audio_chunks(media_path, run_id, reporter, temp_files);
    if (!prepared)
        return std::unexpected(prepared.error());

    // Transcribing, with the upload track beside it.
    reporter.report_progress("transcribing",
                             engine::progress_text(engine::progress_codes::kTranscribingSpeech,
                                                   "Transcribing speech..."),
                             0.2f, "phases.transcribing", std::nullopt, std::nullopt);
    const auto transcription_started = std::chrono::steady_clock::now();
    std::optional<UploadThread> uploads;
    // Shared by both sides: one reference travels with the inputs into the upload thread, the
    // other stays here so that the run can start the grace period later.
    const auto upload_deadline = std::make_shared<UploadDeadline>();
    if (upload_flag) {
        UploadTrackInputs inputs;
        inputs.api_key = *gemini_key;
        inputs.chunks = prepared->chunks;
        inputs.pre_analysis_wanted = options.wants_pre_analysis();
        inputs.primary_language = options.primary_language;
        inputs.reporter = &reporter;
        inputs.deadline = upload_deadline;
        // The callback refers to `reporter`, which is declared before this pointer and so is
        // destroyed after it.
        uploaded_files = std::make_shared<commands::gemini_files::UploadedFiles>(
            *gemini_key, [&reporter] { return reporter.is_cancelled(); });
        inputs.uploaded_files = uploaded_files;
        // From here until the join, two threads call `reporter`.
        uploads.emplace(std::move(inputs));
    } else {
        logger::info(kTarget, "[Sub:Pipeline] Using streamlined subtitle pipeline");
    }
    // Wraps the shared reporter instead of replacing it: only transcription is rescaled, while the
    // upload track goes on reporting in the pipeline's own scale.
    TranscribingProgressReporter transcribing(reporter);
    std::optional<tc::KeptChunks> kept;
    // Without a folder, `kept` stays empty and transcription is given a null pointer.
    if (const auto folder = kept_chunks_folder(subtask))
        kept.emplace(pipeline_kept_chunks(*folder, media_path, options.transcribe_model));
    // An error here is not returned at once: the upload thread must be joined first, and both a
    // cancellation and an upload failure take precedence over it.
    Result<std::vector<ChunkPipelineData>> transcribed = transcribe_chunks_per_chunk(
        prepared->chunks, {}, options.transcribe_model, transcribing, kept ? &*kept : nullptr);
    std::optional<std::string> upload_failure;
    bool analysis_without_audio = false;
    if (uploads) {
        // A hung upload must not hold the finished transcription for long.
        upload_deadline->start_grace();
        uploads->join();
        upload_failure = uploads->failure();
        if (uploads->result()) {
            // Moved into the stopper, so that every later return also ends the pre-analysis.
            glossary.state = std::move(uploads->result()->glossary);
            analysis_without_audio = uploads->result()->pre_analysis_without_audio;
        }
    }
    // A cancellation seen by any track ends the run as cancelled, whatever else failed.
    if (reporter.is_cancelled())
        return cancelled();
    // Success here means that `transcribed` holds a value, since an error in it becomes a failure;
    // the dereference below rests on that.
    if (Result<void> outcome = transcribing_outcome(
            uploads ? TranscribingMode::Joined : TranscribingMode::Streamlined, upload_failure,
            transcribed ? std::nullopt : std::optional<Error>(transcribed.error()));
        !outcome) {
        return std::unexpected(outcome.error());
    }
    std::vector<ChunkPipelineData> chunks = std::move(*transcribed);
    // Must come before the assembly, which only puts the chunks end to end, and before refining,
    // which reads the same chunks; otherwise speech heard by two chunks would appear twice in
    // both.
    drop_seam_repeats(chunks);
    const AudioCacheManager* audio_cache = nullptr;
    // The cache stays inside the upload result. The pointer holds because `uploads` lives to the
    // end of this function, past the refining that uses it.
    if (uploads && uploads->result()) {
        audio_cache = &uploads->result()->cache;
        attach_audio_uris(chunks, audio_cache->get_all_uris());
    }
    // Includes the wait for the upload thread, so a slow upload lengthens the time logged for
    // transcription.
    const std::chrono::duration<double> transcription_time =
        std::chrono::steady_clock::now() - transcription_started;
    logger::info(kTarget, fmt::format("[Sub:Transcribe] ✓ Completed {} chunks in {}", chunks.size(),
                                      stage_duration_text(transcription_time.count())));

    Result<TranscriptionAssembly> transcript = assemble_transcription(chunks, temp_files);
    if (!transcript)
        return std::unexpected(transcript.error());

    // The speech work is done: its lane goes to the next speech job, and the Gemini work
    // waits for its own lane.
    const bool lane_taken = take_gemini_lane(
        window, subtask, [&] { return reporter.is_cancelled(); },
        [&] {
            // Told on the phase the Gemini work starts with: the analysis only when it runs
            // (it does not when no audio was uploaded).
            const bool analyzes = options.wants_pre_analysis() && glossary.state.has_value();
            // 0.45 lies below the 0.5 at which transcription can end; if the bar already stands at
            // 0.5, the rising reporter passes on 0.5 instead.
            reporter.report_progress(
                analyzes ? "analyzing" : "refining",
                engine::progress_text(engine::progress_codes::kWaitingForGeminiLane,
                                      "Waiting for other Gemini work to finish..."),
                0.45f, analyzes ? "phases.analyzing" : "phases.refining", std::nullopt,
                std::nullopt);
        });
    if (!lane_taken)
        return cancelled();

    Result<AnalysisResult> analysis = run_analyzing_stage(window, subtask.group_id, glossary.state,
                                                          options.primary_language, reporter);
    if (!analysis)
        return std::unexpected(analysis.error());
    // Leaves the stopper nothing to do at the end of the run. The error return above still goes
    // through it.
    glossary.state.reset();
    analysis->without_audio = analysis_without_audio;

    // The kept chunks stay until the runner has stored the result (it discards them then).
    return refine_and_save(RefineAndSaveInputs{window, subtask, media_path, options, *transcript,
                                               chunks, audio_cache, *analysis, upload_flag,
                                               reporter, streaming, temp_files});
}

Result<engine::TranscriptionOutput> execute_transcribe_with_refine(
    core::EventSink* window, const SubTask& subtask, SubtaskProgressReporter& reporter) {
    // One reporter fills both roles: it takes the phase reports and the refined chunks.
    return run_transcribe_with_refine(window, subtask, reporter, reporter);
}

}  // namespace tarnwick::commands::ai_subtitles
