#include "commands/ai_subtitles/translation/chunked_translation.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "commands/ai_subtitles/log_names.h"
#include "commands/ai_subtitles/translation/batch_translation.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "database/database.h"
#include "logger/log.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

using segmentation::SubtitleSegment;

constexpr std::int32_t kBatchAttempts = 3;
// Batches every model answered unusably (wrong count, the source repeated, cues that do not
// fit) before the run stops: such answers come from the model or the file, not from chance,
// and every further batch would cost a whole chain of requests to fail the same way.
constexpr std::uint64_t kBadAnswerBatchLimit = 3;

std::unexpected<Error> cancelled_run() {
    return fail(std::string(kCancelled), ErrorKind::cancelled);
}

// Failures another attempt may cure. An unusable answer is not among them: the batch call
// already gave every model its attempts. While the circuit breaker is open every attempt would
// be refused at once, so none is made.
bool worth_retrying(const Error& error) {
    const bool transient = error.is(ErrorKind::unavailable) || error.is(ErrorKind::rate_limited);
    return transient && !gemini_circuit_breaker::is_gemini_cooldown_active();
}

Result<std::string> group_id_of(const AiSubtitlesManager& manager, std::string_view subtask_id) {
    auto group = manager.subtask_group_id(subtask_id);
    if (!group)
        return fail(fmt::format("Failed to get group_id for subtask {}: {}", subtask_id,
                                group.error().message));
    return std::move(*group);
}

class Run {
  public:
    Run(const AiSubtitlesManager& manager, std::string_view subtask_id,
        const std::vector<SubtitleSegment>& segments, std::string_view target_language,
        transcription_core::ProgressReporter& reporter, std::vector<GlossaryItem> glossary,
        BatchTranslator translate, utils::Sleeper& sleeper)
        : manager_(manager),
          subtask_id_(subtask_id),
          segments_(segments),
          target_language_(target_language),
          reporter_(reporter),
          glossary_(std::move(glossary)),
          translate_(std::move(translate)),
          sleeper_(sleeper) {}

    // Nothing (the batch is done or has failed for good), or the error that ends the run at
    // once: a cancel or a failed save. Nothing is saved once the run is cancelled.
    Result<void> translate_batch(TranslationProgress& progress, std::size_t position) {
        BatchResult& entry = progress.batch_results[position];
        const std::uint64_t b = entry.batch_index;
        const std::uint64_t n = progress.total_batches;
        const auto first = segments_.begin() + static_cast<std::ptrdiff_t>(entry.start_line);
        const std::vector<SubtitleSegment> batch(
            first, segments_.begin() + static_cast<std::ptrdiff_t>(entry.end_line));
        const std::vector<std::string> previous = get_previous_context(progress, position);

        logger::info(kTarget,
                     fmt::format("[Sub:Translate] Processing translation batch {}/{}", b + 1, n));
        reporter_.report_phase(
            "translating", fmt::format("Translating subtitles ({}/{})", b + 1, n),
            0.5f + 0.3f * static_cast<float>(b) / static_cast<float>(n), "phases.translating",
            static_cast<std::uint32_t>(b + 1), static_cast<std::uint32_t>(n));

        Error last_error;
        for (std::int32_t k = 1; k <= kBatchAttempts; ++k) {
            if (k >= 2) {
                const std::chrono::seconds wait{1LL << (k - 2)};
                logger::info(kTarget,
                             fmt::format("[Sub:Translate] Retrying translation batch {}/{} ({}/{}) "
                                         "after {}s",
                                         b + 1, n, k, kBatchAttempts, wait.count()));
                sleeper_.sleep_for(wait);
                if (reporter_.is_cancelled())
                    return cancelled_run();
            }
            auto translated = translate_(batch, target_language_, glossary_, previous);
            if (reporter_.is_cancelled() ||
                (!translated && translated.error().is(ErrorKind::cancelled)))
                return cancelled_run();
            if (translated && translated->size() != batch.size()) {
                translated = fail(fmt::format("CountMismatch: expected {}, got {}", batch.size(),
                                              translated->size()),
                                  ErrorKind::bad_answer);
            }
            if (translated) {
                entry.status = BatchStatus::Success;
                entry.translated_lines.clear();
                for (SubtitleSegment& cue : *translated)
                    entry.translated_lines.push_back(std::move(cue.text));
                entry.error.reset();
                progress.completed_batches += 1;
                progress.last_completed_batch = static_cast<std::int32_t>(b);
                return save_translation_progress(manager_, subtask_id_, progress);
            }
            last_error = std::move(translated.error());
            logger::warn(kTarget, fmt::format("[Sub:Translate] Batch {}: attempt {} failed: {}",
                                              b + 1, k, last_error.text()));
            if (!worth_retrying(last_error))
                break;
        }

        entry.status = BatchStatus::Failed;
        entry.error = last_error.text();
        if (!first_failure_)
            first_failure_ = last_error;
        if (last_error.is(ErrorKind::bad_answer) && ++bad_answer_batches_ == 1)
            first_bad_answer_ = last_error;
        if (auto saved = save_translation_progress(manager_, subtask_id_, progress); !saved)
            return saved;
        logger::error(kTarget, fmt::format("[Sub:Translate] Batch {} failed after {} retries: {}",
                                           b + 1, kBatchAttempts, last_error.text()));
        return {};
    }

    // The first batch failure of this run.
    const std::optional<Error>& first_failure() const { return first_failure_; }
    // Batches of this run that failed on unusable answers.
    std::uint64_t bad_answer_batches() const { return bad_answer_batches_; }
    const std::optional<Error>& first_bad_answer() const { return first_bad_answer_; }

  private:
    const AiSubtitlesManager& manager_;
    std::string_view subtask_id_;
    const std::vector<SubtitleSegment>& segments_;
    std::string_view target_language_;
    transcription_core::ProgressReporter& reporter_;
    std::vector<GlossaryItem> glossary_;
    BatchTranslator translate_;
    utils::Sleeper& sleeper_;
    std::optional<Error> first_failure_;
    std::uint64_t bad_answer_batches_ = 0;
    std::optional<Error> first_bad_answer_;
};

}  // namespace

void CancellableSleeper::sleep_for(std::chrono::milliseconds duration) {
    (void)utils::sleep_in_slices(inner_, duration, cancelled_, kStep);
}

std::vector<std::string> get_previous_context(const TranslationProgress& progress,
                                              std::size_t batch_index) {
    const auto& entries = progress.batch_results;
    for (std::size_t i = std::min(batch_index, entries.size()); i > 0; --i) {
        const BatchResult& entry = entries[i - 1];
        if (entry.status != BatchStatus::Success)
            continue;
        const auto& lines = entry.translated_lines;
        const std::size_t from = lines.size() > 5 ? lines.size() - 5 : 0;
        return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
    }
    return {};
}

std::vector<GlossaryItem> get_glossary_for_translation(const database::Pool& pool,
                                                       std::string_view group_id) {
    auto rows = pool.query_all(
        "SELECT id, term, translation, keep_original, notes FROM ai_glossary_terms "
        "WHERE task_group_id = ?",
        group_id);
    if (!rows)
        return {};
    std::vector<GlossaryItem> items;
    items.reserve(rows->size());
    for (const database::Row& row : *rows) {
        // A term without a translation (NULL) helps no batch, but the others still do.
        auto item = GlossaryItem::from_row(row);
        if (!item) {
            const auto term = row.get<std::string>("term");
            logger::warn(kTarget,
                         fmt::format("[Sub:Translate] Glossary term skipped ({}): {}",
                                     term ? *term : std::string("?"), item.error().text()));
            continue;
        }
        items.push_back(std::move(*item));
    }
    return items;
}

Result<std::vector<SubtitleSegment>> run_chunked_translation(
    const AiSubtitlesManager& manager, std::string_view subtask_id,
    const std::vector<SubtitleSegment>& segments, std::string_view target_language,
    transcription_core::ProgressReporter& reporter, const ChunkedTranslationServices& services) {
    auto pool = database::get_db();
    if (!pool)
        return fail(pool.error().text());
    auto group_id = group_id_of(manager, subtask_id);
    if (!group_id)
        return std::unexpected(std::move(group_id.error()));
    std::vector<GlossaryItem> glossary = get_glossary_for_translation(*pool, *group_id);
    auto loaded = load_or_init_progress(manager, subtask_id, segments, target_language,
                                        kTranslationChunkSize);
    if (!loaded)
        return std::unexpected(std::move(loaded.error()));
    TranslationProgress& progress = *loaded;

    const utils::CancelCheck cancelled = [&reporter] { return reporter.is_cancelled(); };
    // Real waits end early on a cancel; a test's sleeper is used as it is.
    CancellableSleeper real_waits(utils::real_sleeper(), cancelled);
    utils::Sleeper& sleeper = services.sleeper != nullptr ? *services.sleeper : real_waits;
    BatchTranslator translate = services.translate_batch;
    if (!translate) {
        translate = [&sleeper, &cancelled](const std::vector<SubtitleSegment>& batch,
                                           std::string_view target,
                                           const std::vector<GlossaryItem>& terms,
                                           const std::vector<std::string>& previous) {
            return translate_subtitles_with_gemini_and_glossary(batch, target, terms, previous,
                                                                &sleeper, cancelled);
        };
    }
    Run run(manager, subtask_id, segments, target_language, reporter, std::move(glossary),
            std::move(translate), sleeper);

    logger::info(kTarget, fmt::format("[Sub:Translate] Starting chunked translation ({} batches)",
                                      progress.total_batches));
    for (std::size_t i = 0; i < progress.batch_results.size(); ++i) {
        if (progress.batch_results[i].status == BatchStatus::Success)
            continue;
        if (reporter.is_cancelled())
            return cancelled_run();
        if (auto done = run.translate_batch(progress, i); !done)
            return std::unexpected(std::move(done.error()));
        if (run.bad_answer_batches() >= kBadAnswerBatchLimit &&
            i + 1 < progress.batch_results.size()) {
            const Error& first = *run.first_bad_answer();
            logger::error(kTarget,
                          fmt::format("[Sub:Translate] Stopping: {} batches got no usable answer",
                                      run.bad_answer_batches()));
            return fail(fmt::format("Translation stopped after {} batches without a usable "
                                    "answer. First error: {}",
                                    run.bad_answer_batches(), first.text()),
                        ErrorKind::bad_answer);
        }
    }

    std::uint64_t failed = 0;
    std::uint64_t failed_cues = 0;
    std::vector<SubtitleSegment> result;
    result.reserve(segments.size());
    for (const BatchResult& entry : progress.batch_results) {
        if (entry.status != BatchStatus::Success) {
            failed += 1;
            failed_cues += entry.end_line - entry.start_line;
            continue;
        }
        for (std::size_t j = 0; j < entry.translated_lines.size(); ++j) {
            const SubtitleSegment& source = segments[entry.start_line + j];
            result.push_back({source.start, source.end, entry.translated_lines[j]});
        }
    }
    const std::uint64_t succeeded = progress.batch_results.size() - failed;
    logger::info(kTarget, fmt::format("[Sub:Translate] Chunked translation complete ({}/{} batches "
                                      "succeeded)",
                                      succeeded, progress.total_batches));
    if (failed == 0)
        return result;
    // A file with some cues still in the source language would pass for a translation: the run
    // fails, and its record keeps what is done for a retry.
    const Error first = run.first_failure().value_or(Error("Unknown"));
    if (failed == progress.total_batches)
        return fail(fmt::format("All {} batches failed. First error: {}", progress.total_batches,
                                first.text()),
                    first.kind);
    return fail(fmt::format("{} of {} cues could not be translated: {}", failed_cues,
                            segments.size(), first.text()),
                first.kind);
}

}  // namespace tarnwick::commands::ai_subtitles
