/*
 * Turns one run of timed words into subtitle cues, choosing by word count between a single request
 * and the chunked path. The entry function checks the words, settles the vocabulary and reports
 * the route; a short run is then finished here, with the first pass as its fallback. A long run
 * goes to the chain walk, where run_model_chain calls a lambda for a model and reads from its
 * Attempt whether to go on or stop. The context carries cancel and the fallback tally through both
 * paths, and cancel is tested before an error is interpreted.
 */
#include "commands/subtitle_refine/refine_entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <utility>

#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/subtitle_refine/chunked_refinement.h"
#include "commands/subtitle_refine/long_cue_split.h"
#include "commands/subtitle_refine/refine_chain.h"
#include "commands/subtitle_refine/refusal_retry.h"
#include "commands/subtitle_refine/single_request.h"
#include "logger/log.h"
#include "models/model_presets.h"
#include "services/gemini/gemini_errors.h"
#include "services/gemini/model_chain.h"

namespace tarnwick::commands::subtitle_refine {

namespace {

// The null test sits here so that callers can report without checking the reporter first.
void report(const std::shared_ptr<StreamingProgressReporter>& reporter, std::string_view type,
            std::string_view content, std::optional<utils::Json> metadata = std::nullopt) {
    if (reporter)
        reporter->report_refined_chunk(type, content, std::move(metadata));
}

}  // namespace

// An empty name matches neither test and gets 1500, so the result is never 0 and the entry
// function can divide by it.
std::uint64_t get_chunk_config(std::string_view model) {
    if (model.find("gemini") != std::string_view::npos)
        return 3000;
    if (model.find("o3") != std::string_view::npos)
        return 2500;
    return 1500;
}

Result<std::vector<SubtitleSegment>> refine_subtitles_chunked_streaming(
    std::vector<SubtitleSegment> segments, RefinementOptions options, SharedWords words,
    std::shared_ptr<StreamingProgressReporter> reporter, RefineContext context) {
    // Tested before the first report, so a run without words fails silently to the reporter, and n
    // is at least 1 from here on.
    if (!words || words->empty())
        return fail(std::string(kWordsRequired));
    const std::uint64_t n = words->size();
    report(reporter, chunk_type::kRefineStart, fmt::format("Starting refinement for {} words", n),
           utils::Json{{"total_words", n}});
    const std::uint64_t threshold = get_chunk_config(options.model);
    // A vocabulary the caller supplied is kept. This has to come before options is moved into the
    // single request, since it reads the language and glossary.
    if (!context.vocabulary) {
        context.vocabulary = vocabulary_for(options.language,
                                            options.glossary.value_or(std::vector<GlossaryItem>{}));
    }

    // The limit is inclusive: at a threshold of 3000, 3000 words go in one request and 3001 are
    // chunked.
    if (n <= threshold) {
        report(reporter, chunk_type::kRefineSingleChunk,
               "Small input detected, processing in a single request",
               utils::Json{{"total_words", n}, {"max_per_chunk", threshold}});
        // options is moved from here and must not be read later in this branch. The words are only
        // lent, as the refusal fallback needs them again.
        auto cues = refine_subtitles_with_gemini(*words, std::move(options), context);
        // Cancel outranks the result: a finished answer is dropped, and a refusal met during a
        // cancel does not bring back the first pass.
        if (context.cancelled())
            return fail(std::string(kCancelled), ErrorKind::cancelled);
        // Every answer refused: the words are written as the first pass heard them, as a
        // refused chunk of a longer run is.
        if (!cues && is_refusal(cues.error())) {
            logger::warn(kLogTarget, "[Sub:Refine] Refine answers refused, keeping the first pass");
            context.add_fallback_chunk(n, true);
            // Overwriting cues sends the split first pass through the same reporting as an answer,
            // so the run ends as completed. This is the last use of segments, hence the move.
            cues = split_first_pass(std::move(segments), *words);
        }
        // An empty list of cues is still a success here and is reported with a segment_count of 0.
        if (cues) {
            report(
                reporter, chunk_type::kRefineComplete,
                fmt::format("Refinement completed: {} subtitle segments generated", cues->size()),
                utils::Json{{"segment_count", cues->size()}});
        } else {
            report(reporter, chunk_type::kRefineError,
                   "Refinement failed: " + cues.error().message);
        }
        return cues;
    }

    // Division rounded up: 7000 words at 3000 give 9999 / 3000 = 3, where plain division would
    // give 2. The number serves the report only and is not passed to the chunked path.
    const std::uint64_t chunks = (n + threshold - 1) / threshold;
    report(reporter, chunk_type::kRefineChunking,
           fmt::format("Chunking required: {} chunks", chunks),
           utils::Json{{"total_words", n}, {"num_chunks", chunks}, {"model", options.model}});
    logger::info(kLogTarget, "[Sub:Refine] Chunking subtitle content");
    return refine_with_gemini_cache_streaming(std::move(words), std::move(reporter), options,
                                              segments, context);
}

Result<std::vector<SubtitleSegment>> refine_with_gemini_cache_streaming(
    SharedWords words, std::shared_ptr<StreamingProgressReporter> reporter,
    const RefinementOptions& options, const std::vector<SubtitleSegment>& first_pass,
    const RefineContext& context) {
    // Fetched once, before the chain starts, so a missing key fails without a model being tried.
    // The same key then serves each model.
    auto key = get_gemini_api_key();
    if (!key)
        return std::unexpected(std::move(key.error()));

    namespace gemini = services::gemini;
    const auto& chain = models::refine::MODEL_CHAIN;
    const std::vector<std::string> names = models::model_ids(chain);
    // One run of every chunk a model (its chunks retry on their own).
    const gemini::ChainPolicy policy = refine_chain_policy();
    const gemini::ChainContext chain_context = refine_chain_context(context);
    // A model whose every chunk the hold refused: one other model is asked, as the last.
    std::uint32_t models_refused = 0;
    using ChainAttempt = gemini::Attempt<std::vector<SubtitleSegment>>;
    // The lambda captures by reference, which lets models_refused add up from one model to the
    // next. The unnamed argument can be ignored because the policy allows one attempt a model.
    auto refined = gemini::run_model_chain<std::vector<SubtitleSegment>>(
        names, policy, chain_context, [&](const std::string& model, std::uint32_t) -> ChainAttempt {
            if (context.cancelled())
                return ChainAttempt::failed(Error(std::string(kCancelled), ErrorKind::cancelled));
            const models::ModelPreset& preset = models::preset_in(chain, model);
            // The position gives the log number and the start of the look-ahead below. The model
            // has to be one of names, or that look-ahead would start past the end.
            const std::size_t i = static_cast<std::size_t>(
                std::find(names.begin(), names.end(), model) - names.begin());
            logger::info(kLogTarget,
                         fmt::format("[Sub:Refine] Cache streaming: Trying refine model ({}/{})",
                                     i + 1, chain.size()));
            // The count and the cache go to the breaker under the model's own terms; each
            // chunk task applies them on its thread.
            const auto counting = gemini_circuit_breaker::counting_for_chain(i, chain.size());
            gemini_circuit_breaker::FailureScope scope(counting);
            // The last model the process may still ask: its refused chunks write their first
            // pass and the run stands.
            const bool last_model =
                models_refused >= kModelsAfterRefusal ||
                std::none_of(names.begin() + static_cast<std::ptrdiff_t>(i) + 1, names.end(),
                             [](const std::string& next) {
                                 // A value means this model is ruled out for the process. With
                                 // three names and i = 1 only the third is examined; if it is
                                 // ruled out, or i = 2 leaves nothing to examine, none_of is true
                                 // and the current model is the last.
                                 return !gemini::model_availability().refusal(next).has_value();
                             });
            // words and reporter are passed without a move, because the next model needs them if
            // this one fails.
            auto cues = refine_with_gemini_cache_streaming_impl(
                words, *key, reporter, options, preset, first_pass, context, counting, last_model);
            if (cues) {
                logger::info(kLogTarget, "[Sub:Refine] Cache streaming: Refine model succeeded");
                return ChainAttempt::ok(std::move(*cues));
            }
            // Tested before the error is read, so chunks that failed through a cancel are not
            // logged as the model's failure.
            if (context.cancelled())
                return ChainAttempt::failed(Error(std::string(kCancelled), ErrorKind::cancelled));
            logger::warn(kLogTarget,
                         fmt::format("[Sub:Refine] Cache streaming: Model {} failed: {}. Trying "
                                     "fallback...",
                                     preset.display_name, cues.error().message));
            const bool refused = is_refusal(cues.error());
            // Only refusals raise the count. If kModelsAfterRefusal is 1, the first refusal makes
            // it 1 and the chain goes on, and the second makes it 2 and stops.
            if (refused && ++models_refused > kModelsAfterRefusal)
                return ChainAttempt::failed(std::move(cues.error()), gemini::Step::stop);
            // Every chunk's request refused as it was sent (a 400): another model, over a cache
            // of its own, would meet the same refusal.
            if (cues.error().is(ErrorKind::other) && cues.error().service.http_status == 400)
                return ChainAttempt::failed(std::move(cues.error()), gemini::Step::stop);
            // No step is given, so the error's kind and the policy decide whether the next model
            // is asked.
            return ChainAttempt::failed(std::move(cues.error()));
        });
    if (refined)
        return std::move(*refined);
    gemini::ChainFailure& failure = refined.error();
    // Cancel and a refused key are settled first, from the last failure alone; the failures of
    // earlier models must not hide them.
    if (failure.last.is(ErrorKind::cancelled))
        return fail(std::string(kCancelled), ErrorKind::cancelled);
    // The key is the service's, not the model's: the refusal is the failure as it came.
    if (gemini::is_refused_key(failure.last))
        return std::unexpected(std::move(failure.last));
    if (auto unavailable = gemini::unavailable_models_error(failure.failures))
        return std::unexpected(std::move(*unavailable));
    // The list can be empty, and back() needs an element, so a fixed text stands in then.
    const std::vector<gemini::ModelFailure> asked = failure.asked();
    return fail("All models in refine chain failed. Last error: " +
                (asked.empty() ? std::string("Unknown error") : asked.back().error.message));
}

}  // namespace tarnwick::commands::subtitle_refine
