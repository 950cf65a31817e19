#include "commands/ai_subtitles/pipeline/refining_stage.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/ai_subtitles/log_names.h"
#include "commands/ai_subtitles/model/notice_codes.h"
#include "commands/ai_subtitles/pipeline/origin_segments.h"
#include "commands/ai_subtitles/pipeline/refined_coverage.h"
#include "commands/ai_subtitles/pipeline/stage_duration.h"
#include "commands/ai_subtitles/store/gemini_wait_card.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/subtitle_refine/audio_refinement.h"
#include "commands/subtitle_refine/long_cue_split.h"
#include "commands/subtitle_refine/refine_entry.h"
#include "engine/progress_codes.h"
#include "error_handling/classification.h"
#include "logger/log.h"
#include "subtitles/cue.h"
#include "utils/clock.h"
#include "utils/fifo_semaphore.h"

namespace tarnwick::commands::ai_subtitles {

namespace sr = subtitle_refine;
using segmentation::SubtitleSegment;

namespace {

// What every worker of one refinement reads; made once, shared read-only.
struct SharedRefinement {
    std::shared_ptr<utils::FifoSemaphore> permits;
    std::string model;
    std::string language;
    std::vector<GlossaryItem> glossary;
    std::vector<SpeakerProfile> speakers;
    std::optional<ContentSummary> content_summary;
    std::shared_ptr<StreamingProgressReporter> reporter;  // borrowed from the run
    sr::RefineContext context;
    std::shared_ptr<GeminiWaitCard> card;
};

struct WorkerInput {
    std::vector<SubtitleSegment> segments;
    std::vector<sr::SubtitleWord> words;
    std::optional<std::string> audio_uri;
    std::string audio_mime_type;
    std::size_t chunk_index = 0;
    // Where the chunk's own speech begins: the previous chunk's last word ends there.
    double kept_from = -std::numeric_limits<double>::infinity();
};

struct WorkerResult {
    std::vector<SubtitleSegment> lines;
    bool cancelled = false;
    // Set when the chunk's refinement failed and `lines` are its first pass.
    std::optional<ErrorKind> failed{};
};

WorkerResult cancelled_worker() {
    return {{}, true};
}

enum class Path { Text, Audio };

std::vector<SubtitleSegment> as_lines(
    const std::vector<services::whisper::WhisperSegment>& segments) {
    return subtitles::cues_as<SubtitleSegment>(std::span(segments));
}

// `fell_back` is set when every word of the worker's chunk was written from its first pass
// (the hold refused every answer, or each part of the chunk was refused or failed): the
// worker then counts as a failed chunk, its words told by that alone. Otherwise the words of
// its parts that fell back are told with those the hold gave back, each once.
Result<std::vector<SubtitleSegment>> refine_from_words(const WorkerInput& in,
                                                       const SharedRefinement& shared,
                                                       bool& fell_back) {
    sr::RefinementOptions options{shared.model, shared.language, shared.glossary, 1};
    auto words = std::make_shared<const std::vector<sr::SubtitleWord>>(in.words);
    // A tally of the worker's own tells its fallen-back words apart from the other workers'.
    sr::RefineContext context = shared.context;
    auto own = std::make_shared<sr::RefineTally>();
    context.tally = own;
    Result<std::vector<SubtitleSegment>> lines = sr::refine_subtitles_chunked_streaming(
        in.segments, std::move(options), std::move(words), shared.reporter, std::move(context));
    fell_back = lines && own->fallback_words.load() >= in.words.size();
    sr::RefineTally* run = shared.context.tally.get();
    if (run == nullptr)
        return lines;
    if (own->blocked.load())
        run->blocked.store(true);
    if (!lines)
        return lines;
    run->refused_chunks.fetch_add(own->refused_chunks.load());
    if (!fell_back) {
        run->add_restored(own->restored_words.load() + own->fallback_words.load());
        run->left_out_words.fetch_add(own->left_out_words.load());
        run->retimed_cues.fetch_add(own->retimed_cues.load());
    }
    return lines;
}

// A chunk whose refinement failed while Gemini's cooldown runs failed for a pause, not for
// good: it waits for the cooldown's end (the card says when) and is asked again, this many
// times at most before it keeps its first pass.
constexpr int kCooldownWaitsPerChunk = 2;
constexpr std::chrono::milliseconds kCooldownWaitSlice{250};

// Sits out the cooldown on the card; false when the run was cancelled first.
bool wait_out_cooldown(const SharedRefinement& shared, std::size_t number) {
    const auto left = gemini_circuit_breaker::gemini_cooldown_remaining_secs();
    if (!left)
        return !shared.context.cancelled();
    // The seconds left are whole (a fraction dropped): one more is always past the end.
    const std::chrono::milliseconds delay = std::chrono::seconds(*left + 1);
    logger::warn(kTarget, fmt::format("[Sub:Refine] Chunk {} waits {}s for the Gemini cooldown",
                                      number, delay.count() / 1000));
    shared.card->cooldown_wait(delay);
    const bool went_on = utils::sleep_in_slices(shared.context.sleeper_or_real(), delay,
                                                shared.context.is_cancelled, kCooldownWaitSlice);
    shared.card->wait_over();
    return went_on && !shared.context.cancelled();
}

// `refine` asked again after each cooldown its failure met, as kCooldownWaitsPerChunk allows.
template <typename Refine>
Result<std::vector<SubtitleSegment>> refine_past_cooldowns(const SharedRefinement& shared,
                                                           std::size_t number, Refine refine) {
    for (int waits = 0;; ++waits) {
        Result<std::vector<SubtitleSegment>> refined = refine();
        if (refined || waits == kCooldownWaitsPerChunk || shared.context.cancelled() ||
            !refined.error().is(ErrorKind::unavailable) ||
            !gemini_circuit_breaker::is_gemini_cooldown_active())
            return refined;
        if (!wait_out_cooldown(shared, number))
            return fail(std::string(kCancelled), ErrorKind::cancelled);
    }
}

// What a failed call leaves the chunk: nothing when the user stopped the run, else its own
// first-pass lines (split where too long). The first pass is the floor, whatever the failure.
WorkerResult after_failure(const WorkerInput& in, const SharedRefinement& shared,
                           const Error& error, std::string_view log) {
    if (error.is(ErrorKind::cancelled) || shared.context.cancelled())
        return cancelled_worker();
    logger::warn(kTarget, fmt::format(fmt::runtime(log), in.chunk_index + 1, error.message));
    return {sr::split_first_pass(in.segments, in.words), false, error.kind};
}

// Lines of a refinement whose every word is the first pass's: the chunk fell back for a bad
// answer, as the audio path's refused chunk does.
WorkerResult fallen_back_or_refined(std::vector<SubtitleSegment> lines, bool fell_back) {
    if (!fell_back)
        return {std::move(lines)};
    return {std::move(lines), false, ErrorKind::bad_answer};
}

WorkerResult refine_chunk_text_only(const WorkerInput& in, const SharedRefinement& shared) {
    utils::SemaphorePermit permit = shared.permits->acquire();
    if (shared.context.cancelled())
        return cancelled_worker();
    const std::size_t number = in.chunk_index + 1;
    logger::info(kTarget, fmt::format("[Sub:Refine] Refining chunk {} with {} segments (text-only)",
                                      number, in.segments.size()));
    bool fell_back = false;
    Result<std::vector<SubtitleSegment>> refined = refine_past_cooldowns(
        shared, number, [&] { return refine_from_words(in, shared, fell_back); });
    if (!refined) {
        return after_failure(in, shared, refined.error(),
                             "[Sub:Refine] Chunk {} text-only failed: {}, using original");
    }
    logger::info(kTarget, fmt::format("[Sub:Refine] Chunk {} refined: {} -> {} segments", number,
                                      in.segments.size(), refined->size()));
    return fallen_back_or_refined(std::move(*refined), fell_back);
}

WorkerResult refine_chunk_multimodal(const WorkerInput& in, const SharedRefinement& shared) {
    utils::SemaphorePermit permit = shared.permits->acquire();
    if (shared.context.cancelled())
        return cancelled_worker();
    const std::size_t number = in.chunk_index + 1;
    if (!in.audio_uri) {
        logger::warn(kTarget,
                     fmt::format("[Sub:Refine] Chunk {} has no audio URI, using text-only fallback",
                                 number));
        bool fell_back = false;
        Result<std::vector<SubtitleSegment>> refined = refine_past_cooldowns(
            shared, number, [&] { return refine_from_words(in, shared, fell_back); });
        if (!refined) {
            return after_failure(in, shared, refined.error(),
                                 "[Sub:Refine] Chunk {} text-only failed: {}, using original");
        }
        return fallen_back_or_refined(std::move(*refined), fell_back);
    }
    logger::info(kTarget,
                 fmt::format("[Sub:Refine] Refining chunk {} with {} segments (multi-modal)",
                             number, in.segments.size()));
    sr::MultiModalRefinementOptions options{
        *in.audio_uri, shared.glossary, shared.speakers,   shared.content_summary,
        in.words,      in.kept_from,    in.audio_mime_type};
    Result<std::vector<SubtitleSegment>> refined = refine_past_cooldowns(shared, number, [&] {
        return sr::refine_subtitles_with_audio(in.segments, options, shared.context);
    });
    if (!refined) {
        return after_failure(in, shared, refined.error(),
                             "[Sub:Refine] Chunk {} failed: {}, using fallback");
    }
    logger::info(kTarget, fmt::format("[Sub:Refine] Chunk {} refined: {} -> {} segments", number,
                                      in.segments.size(), refined->size()));
    return {std::move(*refined)};
}

// Why the user sees first-pass lines, for the stage's last message.
std::string_view failure_reason(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::unavailable:
        case ErrorKind::model_unavailable:
            return "Gemini is temporarily unavailable";
        case ErrorKind::rate_limited:
            return "Gemini quota or rate limit reached";
        case ErrorKind::invalid_key:
            return "the Gemini API key was refused";
        case ErrorKind::bad_answer:
            return "Gemini's answer could not be read or did not match the transcription";
        case ErrorKind::cancelled:
        case ErrorKind::other:
            break;
    }
    return "the Gemini request failed";
}

// Everything the user is told about a refinement that fell short, in one sentence each.
struct Shortfalls {
    std::optional<ErrorKind> first_failure;
    std::size_t failed_chunks = 0;
    std::size_t refined_chunks = 0;
    std::size_t chunks_without_audio = 0;
    std::uint64_t restored_words = 0;  // claimed by lines that garbled them
    std::uint64_t filled_words = 0;    // claimed by no line
    std::uint64_t retimed_lines = 0;   // kept, their times moved to their words
    std::uint64_t words = 0;           // of the chunks refined
    bool blocked = false;              // the safety filter refused a request

    // More than half the words are the first pass's: a refinement that fell back, though no
    // chunk failed outright (the hold refused its answers), to be offered again as one.
    bool mostly_first_pass() const {
        return !first_failure && words > 0 && 2 * (restored_words + filled_words) > words;
    }
};

std::string first_pass_note(std::string_view reason, std::size_t failed, std::size_t chunks) {
    if (failed >= chunks)
        return fmt::format("Refinement failed ({}); first-pass subtitles saved", reason);
    return fmt::format(
        "Refinement failed for {} of {} chunks ({}); first-pass subtitles saved "
        "for them",
        failed, chunks, reason);
}

// The code of a refinement failure's reason, for the interface's own words.
std::string_view failure_reason_code(ErrorKind kind, bool blocked) {
    if (blocked && kind == ErrorKind::bad_answer)
        return notice_codes::kReasonBlocked;
    switch (kind) {
        case ErrorKind::unavailable:
        case ErrorKind::model_unavailable:
            return notice_codes::kReasonUnavailable;
        case ErrorKind::rate_limited:
            return notice_codes::kReasonRateLimited;
        case ErrorKind::invalid_key:
            return notice_codes::kReasonInvalidKey;
        case ErrorKind::bad_answer:
            return notice_codes::kReasonBadAnswer;
        case ErrorKind::cancelled:
        case ErrorKind::other:
            break;
    }
    return notice_codes::kReasonRequestFailed;
}

// The English sentence goes to the log and the stored warning; each sentence is also kept as
// a code with its numbers, which the interface words in the user's language.
struct ShortfallNote {
    std::string text;
    std::vector<utils::Notice> codes;

    void add(std::string sentence, std::string code, utils::OrderedJson params) {
        if (!text.empty())
            text += "; ";
        text += sentence;
        codes.push_back(utils::Notice{std::move(code), std::move(params)});
    }
};

ShortfallNote shortfall_note(const Shortfalls& f, const AnalysisResult& analysis, Path path) {
    ShortfallNote note;
    if (analysis.without_audio) {
        note.add(
            "Audio upload failed, so pre-analysis did not run: no glossary or speakers "
            "were found",
            std::string(notice_codes::kPreAnalysisWithoutAudio), utils::OrderedJson::object());
    }
    if (analysis.failure) {
        note.add(fmt::format("Pre-analysis failed ({}); refined without glossary or "
                             "speakers",
                             *analysis.failure),
                 std::string(notice_codes::kPreAnalysisFailed), utils::OrderedJson::object());
    }
    if (path == Path::Audio && f.chunks_without_audio > 0) {
        note.add(fmt::format("Audio upload failed for {} of {} chunks; they were refined "
                             "from the transcription alone",
                             f.chunks_without_audio, f.refined_chunks),
                 std::string(notice_codes::kAudioUploadPartial),
                 {{"failed", f.chunks_without_audio}, {"total", f.refined_chunks}});
    }
    if (f.first_failure) {
        const std::string_view reason = f.blocked && *f.first_failure == ErrorKind::bad_answer
                                            ? "blocked by the model's safety filter"
                                            : failure_reason(*f.first_failure);
        const std::string code(failure_reason_code(*f.first_failure, f.blocked));
        if (f.failed_chunks >= f.refined_chunks) {
            note.add(first_pass_note(reason, f.failed_chunks, f.refined_chunks),
                     std::string(notice_codes::kRefinementFailed), {{"reason", code}});
        } else {
            note.add(first_pass_note(reason, f.failed_chunks, f.refined_chunks),
                     std::string(notice_codes::kRefinementFailedPartly),
                     {{"failed", f.failed_chunks}, {"total", f.refined_chunks}, {"reason", code}});
        }
    }
    if (f.mostly_first_pass()) {
        note.add(fmt::format("Refinement fell back for {} of {} words ({}); first-pass "
                             "subtitles saved for them",
                             f.restored_words + f.filled_words, f.words,
                             failure_reason(ErrorKind::bad_answer)),
                 std::string(notice_codes::kRefinementFailed),
                 {{"reason", std::string(notice_codes::kReasonBadAnswer)}});
    }
    if (f.restored_words + f.filled_words > 0) {
        // Words the lines left out and words they garbled are told apart, each its own count.
        std::string sentence;
        if (f.filled_words > 0 && f.restored_words > 0) {
            sentence = fmt::format(
                "{} words the refined lines left out and {} they garbled were "
                "restored from the first pass",
                f.filled_words, f.restored_words);
        } else if (f.filled_words > 0) {
            sentence = fmt::format(
                "{} words the refined lines left out were restored from the "
                "first pass",
                f.filled_words);
        } else {
            sentence = fmt::format(
                "{} words the refined lines garbled were restored from the "
                "first pass",
                f.restored_words);
        }
        note.add(std::move(sentence), std::string(notice_codes::kFirstPassWordsKept),
                 {{"count", f.restored_words + f.filled_words},
                  {"left_out", f.filled_words},
                  {"garbled", f.restored_words}});
    }
    // Lines kept at their words' times lost nothing, and are counted apart from words lost.
    if (f.retimed_lines > 0) {
        note.add(fmt::format("{} refined {} re-timed to {} words", f.retimed_lines,
                             f.retimed_lines == 1 ? "line was" : "lines were",
                             f.retimed_lines == 1 ? "its" : "their"),
                 std::string(notice_codes::kRefinedLinesRetimed), {{"count", f.retimed_lines}});
    }
    return note;
}

// One worker on a thread of its own. A worker that throws (or cannot start) is known by an
// empty result and keeps its chunk's own lines.
class Worker {
  public:
    Worker(WorkerInput input, std::shared_ptr<const SharedRefinement> shared, Path path)
        : own_lines_(input.segments), chunk_index_(input.chunk_index) {
        std::promise<WorkerResult> promise;
        result_ = promise.get_future();
        try {
            thread_ = std::thread([promise = std::move(promise), input = std::move(input),
                                   shared = std::move(shared), path]() mutable {
                try {
                    promise.set_value(path == Path::Audio ? refine_chunk_multimodal(input, *shared)
                                                          : refine_chunk_text_only(input, *shared));
                } catch (...) {
                    promise.set_exception(std::current_exception());
                }
            });
        } catch (const std::exception&) {
            // The promise went with the failed thread's closure: the future reports it broken.
        }
    }
    Worker(Worker&&) = default;
    Worker& operator=(Worker&&) = default;
    ~Worker() {
        if (thread_.joinable())
            thread_.join();
    }

    // Waits for the worker; nothing when it ended abnormally.
    std::optional<WorkerResult> join() {
        std::optional<WorkerResult> out;
        try {
            out = result_.get();
        } catch (...) {
        }
        if (thread_.joinable())
            thread_.join();
        return out;
    }
    const std::vector<SubtitleSegment>& own_lines() const { return own_lines_; }
    std::size_t chunk_index() const { return chunk_index_; }

  private:
    std::vector<SubtitleSegment> own_lines_;
    std::size_t chunk_index_;
    std::future<WorkerResult> result_;
    std::thread thread_;
};

// The refined lines of a chunk with every word of it: words no line covers come back from
// the first pass.
std::vector<SubtitleSegment> with_every_word(std::vector<SubtitleSegment> lines,
                                             const std::vector<ChunkPipelineData>& chunks,
                                             const Worker& worker, std::uint64_t& filled_words) {
    const auto chunk = std::find_if(chunks.begin(), chunks.end(), [&](const ChunkPipelineData& c) {
        return c.chunk_index == worker.chunk_index();
    });
    if (chunk == chunks.end())
        return lines;
    // The lines hold their words already (cues were held to them); a word whose middle no
    // line spans is missing, with no slack.
    CoverageFill filled =
        fill_uncovered_words(std::move(lines), chunk->words, worker.own_lines(), 0.0);
    filled_words += filled.filled_words;
    if (filled.filled_words > 0) {
        logger::warn(kTarget,
                     fmt::format("[Sub:Refine] Chunk {}: {} words were missing from the refined "
                                 "lines, kept from the first pass",
                                 worker.chunk_index() + 1, filled.filled_words));
    }
    return std::move(filled.lines);
}

Result<std::vector<SubtitleSegment>> refine_chunks(const RefiningInputs& in, Path path) {
    const std::size_t n = in.chunks.size();
    if (path == Path::Audio) {
        logger::info(kTarget,
                     fmt::format("[Sub:Pipeline] Starting PARALLEL per-chunk AUDIO refinement for "
                                 "{} chunks",
                                 n));
    }
    auto shared = std::make_shared<SharedRefinement>();
    shared->permits = utils::FifoSemaphore::make(kMaxConcurrentRefinements);
    shared->model = in.options.refine_model;
    shared->language = in.analysis.primary_language;
    shared->glossary = in.analysis.glossary;
    if (path == Path::Audio) {
        shared->speakers = in.analysis.speakers;
        shared->content_summary = in.analysis.content_summary;
    }
    shared->reporter =
        std::shared_ptr<StreamingProgressReporter>(std::shared_ptr<void>(), &in.streaming);
    engine::ProgressReporter* reporter = &in.reporter;
    shared->context.is_cancelled = [reporter] { return reporter->is_cancelled(); };
    shared->context.sleeper = in.sleeper;
    shared->context.tally = std::make_shared<sr::RefineTally>();
    // Both paths hold answers to the words in the run's language (its numbers, units, months),
    // where the task and the analysis name none the one the recogniser heard.
    shared->context.vocabulary =
        sr::vocabulary_for(spoken_language(in.analysis, in.chunks), shared->glossary);
    // The card shows the waits Gemini asks the chunks' requests for.
    auto card = std::make_shared<GeminiWaitCard>("refining", "phases.refining");
    card->show(engine::progress_text(engine::progress_codes::kRefiningStart,
                                     "Starting parallel subtitle refinement..."),
               0.7f, std::nullopt, std::nullopt);
    card->attach(&in.reporter);
    shared->card = card;
    shared->context.on_wait = [card](const services::gemini::ChainWait& wait) {
        return card->wait(wait);
    };
    shared->context.on_wait_over = [card] { card->wait_over(); };

    std::vector<Worker> workers;
    workers.reserve(n);
    Shortfalls shortfalls;
    double previous_end = -std::numeric_limits<double>::infinity();
    for (const ChunkPipelineData& chunk : in.chunks) {
        const double kept_from = previous_end;
        for (const services::whisper::WhisperWord& w : chunk.words)
            previous_end = std::max(previous_end, w.end);
        if (chunk.words.empty()) {
            if (path == Path::Audio) {
                logger::warn(kTarget, fmt::format("[TranscribeWithRefine:V2] Chunk {} has no "
                                                  "words, skipping refinement",
                                                  chunk.chunk_index + 1));
            }
            continue;
        }
        WorkerInput input;
        input.segments = chunk.segments.empty()
                             ? generate_segments_from_words_for_refine(chunk.words)
                             : as_lines(chunk.segments);
        if (input.segments.empty())
            continue;
        input.words.reserve(chunk.words.size());
        for (const services::whisper::WhisperWord& w : chunk.words)
            input.words.push_back(subtitles::word_as<sr::SubtitleWord>(w));
        if (path == Path::Audio) {
            input.audio_uri = chunk.audio_uri;
            input.audio_mime_type = chunk.audio_mime_type;
            if (!chunk.audio_uri)
                ++shortfalls.chunks_without_audio;
        }
        input.chunk_index = chunk.chunk_index;
        input.kept_from = kept_from;
        shortfalls.words += input.words.size();
        workers.emplace_back(std::move(input), shared, path);
    }

    const auto total = static_cast<std::uint32_t>(n);
    std::uint32_t done = 0;
    std::vector<std::pair<std::size_t, std::vector<SubtitleSegment>>> results;
    for (Worker& worker : workers) {
        std::optional<WorkerResult> result = worker.join();
        if (!result) {
            logger::error(kTarget, "[Sub:Pipeline] Subtitle worker stopped unexpectedly");
            result =
                WorkerResult{sr::split_long_segments(worker.own_lines()), false, ErrorKind::other};
        }
        if (result->cancelled)
            continue;
        if (result->failed) {
            ++shortfalls.failed_chunks;
            if (!shortfalls.first_failure)
                shortfalls.first_failure = result->failed;
        } else {
            result->lines = with_every_word(std::move(result->lines), in.chunks, worker,
                                            shortfalls.filled_words);
        }
        ++done;
        const float progress = 0.7f + 0.2f * static_cast<float>(done) / static_cast<float>(total);
        card->show(engine::counted_progress_text(engine::progress_codes::kRefiningParts,
                                                 "Refining subtitles", done, total),
                   progress, done, total);
        results.emplace_back(worker.chunk_index(), std::move(result->lines));
    }
    shortfalls.refined_chunks = workers.size();
    shortfalls.restored_words = shared->context.tally->restored_words.load();
    shortfalls.filled_words += shared->context.tally->left_out_words.load();
    shortfalls.retimed_lines = shared->context.tally->retimed_cues.load();
    shortfalls.blocked = shared->context.tally->blocked.load();
    workers.clear();
    card->attach(nullptr);

    if (in.reporter.is_cancelled())
        return fail(std::string(kCancelled), ErrorKind::cancelled);
    if (path == Path::Audio && in.audio_cache != nullptr)
        in.audio_cache->cleanup();
    ShortfallNote note = shortfall_note(shortfalls, in.analysis, path);
    if (in.fallback_note != nullptr)
        *in.fallback_note = std::move(note.text);
    if (in.fallback_codes != nullptr)
        *in.fallback_codes = std::move(note.codes);

    std::stable_sort(results.begin(), results.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<SubtitleSegment> lines;
    for (auto& [index, chunk_lines] : results)
        lines.insert(lines.end(), std::make_move_iterator(chunk_lines.begin()),
                     std::make_move_iterator(chunk_lines.end()));
    sort_lines_by_start(lines);
    logger::info(kTarget, fmt::format("[Sub:Pipeline] {} refinement completed: {} total segments",
                                      path == Path::Audio ? "AUDIO" : "TEXT-ONLY", lines.size()));
    return lines;
}

}  // namespace

Result<std::vector<SubtitleSegment>> run_refining_stage(const RefiningInputs& in) {
    in.reporter.report_progress("refining",
                                engine::progress_text(engine::progress_codes::kRefiningStart,
                                                      "Starting parallel subtitle refinement..."),
                                0.7f, "phases.refining", std::nullopt, std::nullopt);
    const auto started = std::chrono::steady_clock::now();
    if (in.reporter.is_cancelled())
        return fail(std::string(kCancelled), ErrorKind::cancelled);

    Result<std::vector<SubtitleSegment>> lines;
    const std::string& mode = in.options.refinement_mode;
    if (mode == "none") {
        logger::info(kTarget, "[Sub:Pipeline] Refinement disabled");
        lines = as_lines(in.pre_segmented);
        // Nothing was refined, but what the analysis did not find is still told.
        ShortfallNote note = shortfall_note(Shortfalls{}, in.analysis, Path::Text);
        if (in.fallback_note != nullptr)
            *in.fallback_note = std::move(note.text);
        if (in.fallback_codes != nullptr)
            *in.fallback_codes = std::move(note.codes);
    } else if (mode == "text") {
        logger::info(kTarget, "[Sub:Pipeline] Starting text refinement");
        lines = refine_chunks(in, Path::Text);
    } else {
        if (!in.upload_flag) {
            logger::warn(kTarget,
                         "[Sub:Pipeline] Audio refinement requested but no audio "
                         "uploaded, falling back to text-only");
        }
        lines = refine_chunks(in, Path::Audio);
    }
    if (!lines)
        return lines;

    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    logger::info(kTarget, fmt::format("[Sub:Refine] ✓ Completed in {} ({} → {} segments, {})",
                                      stage_duration_text(elapsed.count()), in.merged_segment_count,
                                      lines->size(), in.options.refine_model));
    return lines;
}

}  // namespace tarnwick::commands::ai_subtitles
