/*
 * Runs the pre-analysis on a background thread and turns its outcome into one cached result for
 * the run. GlossaryState::start puts a promise's future into the shared block and launches the
 * thread; the first get() takes that future, waits, fills the cache and raises the loaded flag,
 * and later calls read copies from the cache. The analyzing stage shows the thread's waits on its
 * card while it blocks in get(), settles the language and stores terms and speakers for the group.
 * Stopping goes through one atomic flag that the thread's cancel check reads.
 */
#include "commands/ai_subtitles/pipeline/pre_analysis_track.h"

#include "commands/ai_subtitles/log_names.h"
#include "commands/ai_subtitles/pipeline/stage_duration.h"
#include "commands/ai_subtitles/store/gemini_wait_card.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <exception>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "commands/ai_subtitles/store/manager.h"
#include "engine/progress_codes.h"
#include "language_utils/language_names.h"
#include "logger/log.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

using PreAnalysisResult = Result<PreAnalysisOutput>;

}  // namespace

namespace detail {

// The block that copies of a GlossaryState share. Three locks split the work: thread_mu guards the
// join, handle_mu the single wait on the future, and cache_mu the stored result.
struct GlossaryShared {
    // Destroying a std::thread that is still joinable ends the process, so the last owner has to
    // join here if nobody called stop().
    ~GlossaryShared() { stop_and_join(); }

    void stop_and_join() {
        // The flag goes up before the join, otherwise the join would last as long as the analysis
        // itself.
        stop->store(true, std::memory_order_release);
        std::lock_guard lock(thread_mu);
        // A second caller waits on thread_mu, then finds the thread no longer joinable and
        // returns, which makes repeated and concurrent stops harmless.
        if (thread.joinable())
            thread.join();
    }

    // Read by the thread's cancel check; the thread holds its own reference.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::mutex thread_mu;
    std::thread thread;

    // Held for the whole wait, so concurrent callers queue behind the first.
    std::mutex handle_mu;
    std::optional<std::future<PreAnalysisResult>> handle;
    // Set only after the cache holds its final content, so a reader that sees true may skip
    // handle_mu.
    std::atomic<bool> loaded{false};
    mutable std::shared_mutex cache_mu;
    std::vector<GlossaryItem> glossary;
    std::vector<SpeakerProfile> speakers;
    std::optional<std::string> primary_language;
    std::optional<ContentSummary> content_summary;
    std::optional<std::string> failure;
    // The analysis's waits, shown on the analyzing card while the stage waits for it.
    std::shared_ptr<GeminiWaitCard> card =
        std::make_shared<GeminiWaitCard>("analyzing", "phases.analyzing");

    // Returns copies made under the shared lock. Until a language is stored it reads "auto", which
    // is also what a cancelled analysis leaves behind.
    AnalysisResult read_cache() const {
        std::shared_lock lock(cache_mu);
        return AnalysisResult{glossary, speakers, primary_language.value_or("auto"),
                              content_summary, failure};
    }
    AnalysisResult failed(std::string why) {
        {
            // This lock must end before read_cache() below, which takes the same non-recursive
            // mutex.
            std::unique_lock lock(cache_mu);
            failure = std::move(why);
        }
        loaded.store(true, std::memory_order_release);
        return read_cache();
    }
};

}  // namespace detail

AnalysisResult analysis_without_pre_analysis(std::string primary_language) {
    AnalysisResult out;
    out.primary_language = std::move(primary_language);
    return out;
}

std::string spoken_language(const AnalysisResult& analysis,
                            const std::vector<ChunkPipelineData>& chunks) {
    const std::string& named = analysis.primary_language;
    // "auto" and an empty name both count as no language named, so the chunks are asked instead.
    if (!named.empty() && named != "auto") {
        // An analysis may name the language in words ("German"); a tag keeps its region, which
        // some spellings differ by ("pt-PT", "pt-BR").
        if (named.find_first_of("-_") == std::string::npos) {
            // A name without a known code falls through and is returned as it stands.
            if (const auto code = language_utils::language_code_of(named))
                return *code;
        }
        return named;
    }
    std::optional<std::string> heard;
    for (const ChunkPipelineData& chunk : chunks) {
        // Comparing codes rather than raw names lets different spellings of one language agree.
        // Chunks without a usable code have no vote: codes de, none, de give "de", while de, en
        // give "auto".
        const std::optional<std::string> code =
            chunk.language ? language_utils::language_code_of(*chunk.language) : std::nullopt;
        if (!code)
            continue;
        if (heard && *heard != *code)
            return "auto";
        heard = code;
    }
    return heard.value_or("auto");
}

GlossaryState GlossaryState::start(pre_analysis::PreAnalysisConfig config,
                                   std::vector<pre_analysis::ChunkUri> uris,
                                   platform::CancelCheck cancelled, utils::Sleeper* sleeper) {
    auto shared = std::make_shared<detail::GlossaryShared>();
    std::promise<PreAnalysisResult> promise;
    // The future is in place before the thread exists, so get() on the returned state always has
    // something to wait for.
    shared->handle.emplace(promise.get_future());
    // The callbacks capture the flag and the card, not the whole shared block. If the thread owned
    // the block, the block could not reach its destructor while the thread ran, and the last
    // release might happen on the thread itself, which cannot join itself.
    auto stop = shared->stop;
    pre_analysis::PreAnalysisContext context;
    context.sleeper = sleeper;
    // Either source ends the analysis: this state's own stop flag or the run's cancel check, which
    // may be empty.
    context.is_cancelled = [stop, cancelled = std::move(cancelled)] {
        return stop->load(std::memory_order_acquire) || (cancelled && cancelled());
    };
    // One thread runs the chain, so one flag says whether the card took the current wait up.
    auto owed = std::make_shared<bool>(false);
    context.on_wait = [card = shared->card, owed](const services::gemini::ChainWait& wait) {
        *owed = card->wait(wait);
    };
    context.on_wait_over = [card = shared->card, owed] {
        // The card hears of a wait's end only if it took up that wait; clearing the flag keeps one
        // end from being reported twice.
        if (*owed)
            card->wait_over();
        *owed = false;
    };
    std::lock_guard lock(shared->thread_mu);
    shared->thread = std::thread([promise = std::move(promise), config = std::move(config),
                                  uris = std::move(uris), context = std::move(context)]() mutable {
        try {
            // Every exception goes into the promise, because one that escaped a thread's function
            // would end the process. get() rethrows it from the future and turns it into a
            // failure.
            promise.set_value(pre_analysis::perform_pre_analysis(std::move(config), uris, context));
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    });
    return GlossaryState(std::move(shared));
}

AnalysisResult GlossaryState::get() const {
    detail::GlossaryShared& s = *shared_;
    if (s.loaded.load(std::memory_order_acquire))
        return s.read_cache();

    // Callers that arrive during the wait block here. When the first one leaves, they find the
    // handle empty and read what it cached.
    std::lock_guard handle_lock(s.handle_mu);
    if (!s.handle)
        return s.read_cache();
    // A future gives its value only once, so it is moved out and the optional cleared before
    // waiting.
    std::future<PreAnalysisResult> handle = std::move(*s.handle);
    s.handle.reset();

    AnalysisResult empty;
    PreAnalysisResult result = fail("no result");
    try {
        result = handle.get();
    } catch (const std::exception& e) {
        logger::error(kTarget, fmt::format("[Sub:Glossary] Promise task failed: {}", e.what()));
        return s.failed("the analysis stopped unexpectedly");
    } catch (...) {
        logger::error(kTarget, "[Sub:Glossary] Promise task failed: unknown error");
        return s.failed("the analysis stopped unexpectedly");
    }

    if (!result) {
        // A stopped analysis only loses its result; the run decides what cancellation means.
        if (!result.error().is(ErrorKind::cancelled)) {
            logger::warn(kTarget, fmt::format("[Sub:Glossary] Pre-analysis failed: {}, continuing "
                                              "without glossary",
                                              result.error().text()));
            return s.failed(result.error().text());
        }
        // Nothing was written to the cache, so later callers also read the empty result in "auto",
        // with no failure text.
        s.loaded.store(true, std::memory_order_release);
        return empty;
    }

    PreAnalysisOutput& out = *result;
    logger::info(kTarget,
                 fmt::format("[Sub:Glossary] Pre-analysis completed: {} terms, {} speakers",
                             out.glossary.size(), out.speakers.size()));
    {
        std::unique_lock lock(s.cache_mu);
        // Copied, not moved, since the return below still hands out the same values.
        s.glossary = out.glossary;
        s.speakers = out.speakers;
        s.primary_language = out.primary_language;
        s.content_summary = out.content_summary;
    }
    // The release store follows the cache writes and pairs with the acquire load at the top of
    // get().
    s.loaded.store(true, std::memory_order_release);
    return AnalysisResult{std::move(out.glossary), std::move(out.speakers),
                          std::move(out.primary_language), std::move(out.content_summary)};
}

void GlossaryState::show_waits_on(engine::ProgressReporter* reporter, engine::ProgressText message,
                                  float progress) const {
    if (reporter == nullptr) {
        shared_->card->attach(nullptr);
        return;
    }
    // The card gets its text and progress before the reporter is attached, so a wait shown from
    // then on has its message ready.
    shared_->card->show(std::move(message), progress, std::nullopt, std::nullopt);
    shared_->card->attach(reporter);
}

void GlossaryState::request_stop() const {
    shared_->stop->store(true, std::memory_order_release);
}

void GlossaryState::stop() const {
    shared_->stop_and_join();
}

Result<AnalysisResult> run_analyzing_stage(core::EventSink* window, std::string_view group_id,
                                           const std::optional<GlossaryState>& glossary,
                                           std::string_view primary_language,
                                           engine::ProgressReporter& reporter) {
    // Only an analysis that runs is told: without one (none asked, or no audio reached the
    // service) the card must not show the step as under way and then done.
    if (glossary) {
        reporter.report_progress("analyzing",
                                 engine::progress_text(engine::progress_codes::kAnalyzingContent,
                                                       "Analyzing terminology and speakers..."),
                                 0.5f, "phases.analyzing", std::nullopt, std::nullopt);
    }
    const auto started = std::chrono::steady_clock::now();
    // Asked before the wait in get(), so an already cancelled run does not block on the analysis.
    if (reporter.is_cancelled())
        return fail(std::string(kCancelled), ErrorKind::cancelled);

    AnalysisResult analysis;
    if (glossary) {
        glossary->show_waits_on(&reporter,
                                engine::progress_text(engine::progress_codes::kAnalyzingContent,
                                                      "Analyzing terminology and speakers..."),
                                0.5f);
        analysis = glossary->get();
        // The card must let go of the reporter here: it is borrowed for this call, while the card
        // lives on in the shared state.
        glossary->show_waits_on(nullptr, {}, 0.5f);
    } else {
        analysis = analysis_without_pre_analysis(std::string(primary_language));
    }
    // The user's own choice wins; only "auto" (or no choice) takes what the analysis heard.
    if (!primary_language.empty() && primary_language != "auto") {
        // Logged only for a real disagreement: task "en" with detected "de" is noted, detected
        // "auto" is not.
        if (analysis.primary_language != primary_language && analysis.primary_language != "auto" &&
            !analysis.primary_language.empty()) {
            logger::info(kTarget, fmt::format("[Sub:Analyze] Detected language {} ignored: the "
                                              "task asks for {}",
                                              analysis.primary_language, primary_language));
        }
        analysis.primary_language = std::string(primary_language);
    } else if (analysis.primary_language.empty() || analysis.primary_language == "auto") {
        analysis.primary_language = std::string(primary_language);
    }

    if (!analysis.glossary.empty() || !analysis.speakers.empty()) {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        logger::info(kTarget,
                     "[Sub:Analyze] ✓ Completed in " + stage_duration_text(elapsed.count()));
    }
    if (!analysis.glossary.empty()) {
        // Opening the store can fail the stage, but a failed save is only logged, since the terms
        // still reach refinement through the returned analysis.
        auto manager = AiSubtitlesManager::from_db(window);
        if (!manager)
            return fail(manager.error().message);
        if (auto saved = manager->save_glossary_terms(group_id, analysis.glossary); !saved)
            logger::warn(kTarget, fmt::format("[Sub:Glossary] {}", saved.error().message));
    }
    if (!analysis.speakers.empty()) {
        // Opened separately from the glossary's manager, as either list may be empty without the
        // other.
        auto manager = AiSubtitlesManager::from_db(window);
        if (!manager)
            return fail(manager.error().message);
        if (auto saved = manager->save_speaker_profiles(group_id, analysis.speakers); !saved)
            logger::warn(kTarget, fmt::format("[Sub:Speakers] {}", saved.error().message));
    }
    return analysis;
}

}  // namespace tarnwick::commands::ai_subtitles
