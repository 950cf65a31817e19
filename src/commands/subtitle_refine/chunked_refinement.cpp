#include "commands/subtitle_refine/chunked_refinement.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "commands/subtitle_refine/chunk_task.h"
#include "commands/subtitle_refine/gemini_cache_requests.h"
#include "commands/subtitle_refine/long_cue_split.h"
#include "commands/subtitle_refine/refine_prompts.h"
#include "commands/subtitle_refine/refusal_retry.h"
#include "logger/log.h"
#include "segmentation/word_segmentation.h"
#include "services/gemini/model_chain.h"
#include "utils/fifo_semaphore.h"
#include "utils/replaceable.h"

namespace tarnwick::commands::subtitle_refine {

namespace {

constexpr double kDuplicateWindowSecs = 0.1;

Result<ChunkResult> real_chunk_task(const ChunkRun& run, ChunkSpan chunk) {
    return run_chunk_task(run, chunk, kChunkAttemptLimit);
}

utils::Replaceable<ChunkTaskBody>& chunk_task_body() {
    static utils::Replaceable<ChunkTaskBody> body(real_chunk_task);
    return body;
}

void report(const std::shared_ptr<StreamingProgressReporter>& reporter, std::string_view type,
            std::string_view content, std::optional<utils::Json> metadata = std::nullopt) {
    if (reporter)
        reporter->report_refined_chunk(type, content, std::move(metadata));
}

// Deletes the run's cache when the run leaves, whichever way it leaves. A cancelled run gives
// the deletion only a moment: the user is waiting for the run to end, and a cache left behind
// ends with its lifetime.
class CacheGuard {
  public:
    CacheGuard(std::string api_key, platform::CancelCheck cancelled)
        : api_key_(std::move(api_key)), cancelled_(std::move(cancelled)) {}
    CacheGuard(const CacheGuard&) = delete;
    CacheGuard& operator=(const CacheGuard&) = delete;
    ~CacheGuard() { delete_now(); }

    void hold(std::string name) { name_ = std::move(name); }
    const std::optional<std::string>& name() const { return name_; }

    void delete_now() noexcept {
        if (!name_)
            return;
        try {
            const bool cancelled = cancelled_ && cancelled_();
            const auto bound = cancelled ? kCancelledCacheDeleteBound : kCacheDeleteBound;
            if (auto done = delete_gemini_cache(api_key_, *name_, bound, cancelled_); !done)
                logger::warn(kLogTarget, "Failed to delete cache: " + done.error().message);
        } catch (...) {
            // A failed deletion never changes the run's outcome; the service drops the cache
            // when its lifetime ends.
        }
        name_.reset();
    }

  private:
    static constexpr std::chrono::milliseconds kCancelledCacheDeleteBound{1500};
    std::string api_key_;
    platform::CancelCheck cancelled_;
    std::optional<std::string> name_;
};

// One chunk task on its own thread, holding its permit until it has reported.
class ChunkThread {
  public:
    ChunkThread(std::shared_ptr<const ChunkRun> run, ChunkSpan chunk, utils::SemaphorePermit permit,
                const ChunkTaskBody& body)
        : slot_(std::make_shared<std::optional<Result<ChunkResult>>>()) {
        try {
            thread_ = std::thread([run = std::move(run), chunk, permit = std::move(permit), body,
                                   slot = slot_]() mutable {
                *slot = guarded(body, *run, chunk);
                permit.release();
            });
        } catch (const std::exception& e) {
            *slot_ = fail(fmt::format("Task panic: {}", e.what()));
        }
    }

    ChunkThread(ChunkThread&&) noexcept = default;
    ChunkThread& operator=(ChunkThread&&) = delete;
    ChunkThread(const ChunkThread&) = delete;
    ChunkThread& operator=(const ChunkThread&) = delete;
    // A run that leaves early still waits for the tasks it started.
    ~ChunkThread() {
        if (thread_.joinable())
            thread_.join();
    }

    Result<ChunkResult> join() {
        if (thread_.joinable())
            thread_.join();
        if (!*slot_)
            return fail("Task panic: the task ended without a result");
        return std::move(**slot_);
    }

  private:
    static Result<ChunkResult> guarded(const ChunkTaskBody& body, const ChunkRun& run,
                                       ChunkSpan chunk) {
        try {
            return body(run, chunk);
        } catch (const std::exception& e) {
            return fail(fmt::format("Task panic: {}", e.what()));
        } catch (...) {
            return fail("Task panic: unknown exception");
        }
    }

    std::shared_ptr<std::optional<Result<ChunkResult>>> slot_;
    std::thread thread_;
};

utils::Json count_metadata(std::uint64_t total, std::uint64_t limit, std::string_view model) {
    return utils::Json{{"total_tokens", total}, {"context_limit", limit}, {"model", model}};
}

}  // namespace

std::uint64_t clamp_concurrency(std::uint64_t max_concurrent) {
    return std::clamp<std::uint64_t>(max_concurrent, 1, kMaxConcurrentChunks);
}

std::vector<ChunkSpan> plan_chunks(std::uint64_t word_count) {
    std::vector<ChunkSpan> chunks;
    for (std::uint64_t start = 0, index = 0; start < word_count; start += kChunkSize, ++index)
        chunks.push_back({index, start, std::min(start + kChunkSize, word_count) - 1});
    return chunks;
}

std::vector<SubtitleSegment> merge_chunk_results(std::vector<ChunkResult> results) {
    std::stable_sort(
        results.begin(), results.end(),
        [](const ChunkResult& a, const ChunkResult& b) { return a.chunk_index < b.chunk_index; });
    std::vector<SubtitleSegment> cues;
    for (auto& result : results)
        std::move(result.segments.begin(), result.segments.end(), std::back_inserter(cues));
    // A total order, so the sort is well defined: numbers ascending, then every NaN start.
    std::stable_sort(cues.begin(), cues.end(),
                     [](const SubtitleSegment& a, const SubtitleSegment& b) {
                         if (std::isnan(a.start))
                             return false;
                         return std::isnan(b.start) || a.start < b.start;
                     });
    std::vector<SubtitleSegment> merged;
    merged.reserve(cues.size());
    for (auto& cue : cues) {
        if (!merged.empty()) {
            const SubtitleSegment& last = merged.back();
            // Neighbouring chunks may both answer the cue at their seam.
            if (cue.text == last.text && std::abs(cue.start - last.start) < kDuplicateWindowSecs)
                continue;
        }
        merged.push_back(std::move(cue));
    }
    return merged;
}

std::vector<SubtitleSegment> first_pass_cues_in_chunk(
    const std::vector<SubtitleSegment>& first_pass, const std::vector<SubtitleWord>& words,
    const std::vector<ChunkSpan>& chunks, std::size_t index) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const ChunkSpan& chunk = chunks.at(index);
    const double from = index == 0 ? -kInf : words.at(chunk.start).start;
    const double to = index + 1 >= chunks.size() ? kInf : words.at(chunks[index + 1].start).start;
    std::vector<SubtitleSegment> kept;
    for (const auto& cue : first_pass) {
        const bool starts_inside = cue.start >= from && cue.start < to;
        const bool crosses_from = cue.start < from && cue.end > from;
        const bool crosses_to = starts_inside && cue.end > to;
        if (!starts_inside && !crosses_from)
            continue;
        if (!crosses_from && !crosses_to) {
            kept.push_back(cue);
            continue;
        }
        // The neighbouring chunk answers (or keeps) the cue's other words: only this chunk's
        // words of it stay, so none is doubled or lost.
        std::vector<services::whisper::WhisperWord> own;
        for (std::uint64_t k = chunk.start; k <= chunk.end && k < words.size(); ++k) {
            const SubtitleWord& word = words[k];
            const double middle = (word.start + word.end) / 2;
            if (middle >= cue.start && middle <= cue.end)
                own.push_back({word.start, word.end, word.word});
        }
        std::string text = segmentation::compose_segment_text(own);
        if (text.empty())
            continue;
        kept.push_back({crosses_from ? own.front().start : cue.start,
                        crosses_to ? own.back().end : cue.end, std::move(text)});
    }
    return kept;
}

std::string all_chunks_failed_error(const std::vector<std::string>& errors) {
    std::string list;
    for (const auto& e : errors) {
        if (!list.empty())
            list += ", ";
        list += utils::dump_json(utils::Json(e));
    }
    return fmt::format("All chunks failed: [{}]", list);
}

void set_chunk_task_body_for_testing(ChunkTaskBody body) {
    chunk_task_body().set(std::move(body));
}

namespace {

// Two chunks' failures the chain acts on alike: the same kind, HTTP status and quota, and the
// same status word but for a day's quota (a chunk started once the day was marked used up
// meets the mark, which has none).
bool same_answer(const Error& a, const Error& b) {
    return a.kind == b.kind && a.service.http_status == b.service.http_status &&
           a.service.quota == b.service.quota &&
           (a.service.quota == QuotaScope::per_day || a.service.status == b.service.status);
}

}  // namespace

Result<std::vector<SubtitleSegment>> refine_with_gemini_cache_streaming_impl(
    SharedWords words, const std::string& api_key,
    std::shared_ptr<StreamingProgressReporter> reporter, const RefinementOptions& options,
    const models::ModelPreset& preset, const std::vector<SubtitleSegment>& first_pass,
    const RefineContext& context, gemini_circuit_breaker::FailureScope::Counting counting,
    bool last_model) {
    if (!words)
        words = std::make_shared<const std::vector<SubtitleWord>>();
    const std::uint64_t word_count = words->size();
    const std::string model(preset.id);

    auto run = std::make_shared<ChunkRun>();
    run->api_key = api_key;
    run->model_id = model;
    run->words = words;
    // Every chunk request allows a response type: the model is asked for JSON, not prose.
    run->generation_config = preset.llm_config.to_gemini_json_with_mime("application/json");
    run->system_instruction = refine_system_instruction(options.language);
    run->words_block = build_words_block(*words);
    run->reporter = reporter;
    run->context = context;
    run->counting = counting;

    // Count, then choose the mode.
    const std::uint64_t limit = preset.context_limit;
    bool standalone = false;
    auto total = count_tokens_gemini(api_key, model, run->system_instruction, run->words_block,
                                     {.cancelled = context.is_cancelled});
    if (!total && (total.error().is(ErrorKind::cancelled) || context.cancelled()))
        return fail(std::string(kCancelled), ErrorKind::cancelled);
    if (!total && total.error().is(ErrorKind::model_unavailable)) {
        // Gone: no later request of the process asks it (the chain's next model may).
        services::gemini::model_availability().mark_gone(model);
        return std::unexpected(std::move(total.error()));
    }
    if (!total) {
        logger::warn(kLogTarget,
                     "Failed to count tokens (continuing anyway): " + total.error().message);
    } else {
        logger::info(kLogTarget, fmt::format("[Sub:Refine] Token count: {} (model: {}, limit: {})",
                                             *total, model, limit));
        report(reporter, chunk_type::kTokenCount, fmt::format("Token count: {}/{}", *total, limit),
               count_metadata(*total, limit, model));
        if (*total > limit) {
            logger::warn(kLogTarget,
                         fmt::format("Token count ({}) exceeds model context limit ({}), using "
                                     "standalone chunk mode",
                                     *total, limit));
            standalone = true;
        } else if (*total > limit * 90 / 100) {
            logger::warn(kLogTarget,
                         fmt::format("Token count ({}) is close to model limit ({}), explicit "
                                     "cache may fail",
                                     *total, limit));
        }
    }
    if (context.cancelled())
        return fail(std::string(kCancelled), ErrorKind::cancelled);

    CacheGuard cache(api_key, context.is_cancelled);
    if (standalone) {
        report(reporter, chunk_type::kCacheSkip,
               "Token limit exceeded, using standalone chunk mode");
    } else {
        report(reporter, chunk_type::kCacheCreating, "Creating Gemini cache...",
               utils::Json{{"word_count", word_count}, {"model", model}});
        auto created =
            create_gemini_cache(api_key, model, run->system_instruction, run->words_block,
                                kCacheTtlSecs, {.cancelled = context.is_cancelled});
        if (created) {
            cache.hold(*created);
            report(reporter, chunk_type::kCacheCreated, "Cache created successfully",
                   utils::Json{{"cache_name", *created}});
        } else if (created.error().is(ErrorKind::cancelled) || context.cancelled()) {
            return fail(std::string(kCancelled), ErrorKind::cancelled);
        } else if (created.error().is(ErrorKind::invalid_key) ||
                   created.error().is(ErrorKind::unavailable) ||
                   created.error().is(ErrorKind::model_unavailable)) {
            // The chunk requests would meet the same refusal.
            if (created.error().is(ErrorKind::model_unavailable))
                services::gemini::model_availability().mark_gone(model);
            return std::unexpected(std::move(created.error()));
        } else {
            // No room for the cache (a limit, a size, an answer without a name): the chunks
            // go without it.
            report(reporter, chunk_type::kCacheFallback,
                   "Explicit cache unavailable, falling back to implicit cache");
        }
    }
    if (context.cancelled())
        return fail(std::string(kCancelled), ErrorKind::cancelled);

    const std::uint64_t concurrency = clamp_concurrency(options.max_concurrent);
    const std::vector<ChunkSpan> chunks = plan_chunks(word_count);
    run->cache_name = cache.name();
    run->standalone = standalone;
    run->chunk_count = chunks.size();
    report(reporter, chunk_type::kProcessingStart,
           fmt::format("Processing {} chunks (concurrency: {})", chunks.size(), concurrency),
           utils::Json{{"num_chunks", chunks.size()},
                       {"chunk_size", kChunkSize},
                       {"max_concurrent", concurrency},
                       {"use_explicit_cache", cache.name().has_value()}});

    // Start in chunk order, each with a permit it holds until it has reported.
    const std::shared_ptr<const ChunkRun> shared = run;
    const ChunkTaskBody body = chunk_task_body().get();
    auto permits = utils::FifoSemaphore::make(concurrency);
    std::vector<ChunkThread> tasks;
    tasks.reserve(chunks.size());
    for (const ChunkSpan& chunk : chunks) {
        utils::SemaphorePermit permit = permits->acquire();
        if (context.cancelled())
            break;
        tasks.emplace_back(shared, chunk, std::move(permit), body);
    }

    // Collect in chunk order, whatever order they finish in.
    std::vector<ChunkResult> results;
    std::vector<std::string> errors;
    std::vector<std::size_t> failed;
    // Which chunks the hold refused every answer of, by task.
    std::vector<bool> refused(tasks.size(), false);
    std::optional<ErrorKind> first_kind;
    std::size_t refused_chunks = 0;
    // What the service answered when every chunk met the same (a 400 refusing the request, a
    // model's day of quota used up): the run's failure carries it for the chain to act on.
    std::optional<Error> met_by_all;
    bool every_chunk_met_it = true;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        auto outcome = tasks[i].join();
        if (outcome) {
            results.push_back(std::move(*outcome));
            every_chunk_met_it = false;
            continue;
        }
        const Error& met = outcome.error();
        if (!first_kind)
            first_kind = met.kind;
        failed.push_back(i);
        if (is_refusal(met)) {
            refused[i] = true;
            ++refused_chunks;
            every_chunk_met_it = false;
        } else if (!met_by_all) {
            met_by_all = met;
        } else if (!same_answer(met, *met_by_all)) {
            every_chunk_met_it = false;
        }
        errors.push_back(std::move(outcome.error().message));
    }
    cache.delete_now();
    if (context.cancelled())
        return fail(std::string(kCancelled), ErrorKind::cancelled);

    // On the last model a refused chunk writes its first pass, whatever the others did: no
    // other model is left to do better.
    if (results.empty() && !(last_model && refused_chunks > 0)) {
        report(reporter, chunk_type::kRefineFailed, "All chunks failed",
               utils::Json{{"errors", errors}});
        Error error(all_chunks_failed_error(errors), first_kind.value_or(ErrorKind::other));
        if (every_chunk_met_it && met_by_all)
            error.service = met_by_all->service;
        // Every chunk refused by the hold: the chain asks one other model at most.
        if (refused_chunks > 0 && refused_chunks == failed.size())
            error.fault = AnswerFault::unfaithful;
        return std::unexpected(std::move(error));
    }
    if (!errors.empty()) {
        report(reporter, chunk_type::kPartialErrors,
               fmt::format("{} chunks failed, continuing with successful chunks", errors.size()),
               utils::Json{{"error_count", errors.size()}});
        for (const std::size_t i : failed) {
            // The run tells the user how much of it is the first pass: a failed chunk's words,
            // and a refused chunk's (none of its answers' cues are written).
            context.add_fallback_chunk(chunks[i].end - chunks[i].start + 1, refused[i]);
            auto kept = split_first_pass(
                first_pass_cues_in_chunk(first_pass, *words, chunks, i),
                std::span(*words).subspan(chunks[i].start, chunks[i].end - chunks[i].start + 1));
            logger::warn(kLogTarget,
                         fmt::format("[Sub:Refine] Chunk {} {}, keeping {} first-pass segments", i,
                                     refused[i] ? "refused" : "failed", kept.size()));
            results.push_back({chunks[i].index, std::move(kept)});
        }
    }
    std::vector<SubtitleSegment> merged = merge_chunk_results(std::move(results));
    report(reporter, chunk_type::kRefineComplete,
           fmt::format("Refinement completed: {} subtitle segments", merged.size()),
           utils::Json{{"segment_count", merged.size()}, {"word_count", word_count}});
    logger::info(kLogTarget, fmt::format("[Sub:Refine] Complete: {} segments from {} words",
                                         merged.size(), word_count));
    return merged;
}

}  // namespace tarnwick::commands::subtitle_refine
