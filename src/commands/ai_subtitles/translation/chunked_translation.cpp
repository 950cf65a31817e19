#include "commands/ai_subtitles/translation/chunked_translation.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "commands/ai_subtitles/log_names.h"
#include "commands/ai_subtitles/model/notice_codes.h"
#include "commands/ai_subtitles/store/gemini_wait_card.h"
#include "commands/ai_subtitles/translation/answer_matching.h"
#include "commands/ai_subtitles/translation/batch_translation.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "database/database.h"
#include "engine/progress_codes.h"
#include "error_handling/user_facing.h"
#include "logger/log.h"
#include "services/gemini/gemini_calls.h"
#include "services/gemini/model_chain.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

using segmentation::SubtitleSegment;
namespace gemini = services::gemini;

static_assert(gemini::kRateLimitWaitCode == notice_codes::kGeminiRateLimitWait);

constexpr std::int32_t kBatchAttempts = 3;
// A failing batch is asked again in halves, and those in halves again (quarters at most): a
// model that merges or drops a cue in 25 often answers 12 right.
constexpr int kSplitDepth = 2;

// "Gemini refused to translate this file ({reason})": of its own code, with the service's
// reason (SAFETY, RECITATION, a prompt's block reason).
Error refused_error(const Error& withheld) {
    ServiceDetail detail;
    detail.provider = std::string(gemini::kProvider);
    detail.http_status = 200;
    detail.status = std::string(error_handling::kTranslationRefusedStatus);
    detail.reason = withheld.service.reason;
    std::string text = fmt::format("Gemini refused to translate this file ({})", detail.reason);
    return Error(std::move(text), ErrorKind::bad_answer, std::move(detail));
}

std::unexpected<Error> cancelled_run() {
    return fail(std::string(kCancelled), ErrorKind::cancelled);
}

// Failures another attempt may cure. An unusable answer is not among them: the batch call
// already gave every model its attempts. While the circuit breaker is open every attempt would
// be refused at once, so none is made.
bool worth_retrying(const Error& error) {
    const bool transient = error.is(ErrorKind::unavailable) || error.is(ErrorKind::rate_limited);
    // A day's quota does not clear by waiting.
    const bool for_the_day = error.service.quota == QuotaScope::per_day;
    return transient && !for_the_day && !gemini_circuit_breaker::is_gemini_cooldown_active();
}

Result<std::string> group_id_of(const AiSubtitlesManager& manager, std::string_view subtask_id) {
    auto group = manager.subtask_group_id(subtask_id);
    if (!group)
        return fail(fmt::format("Failed to get group_id for subtask {}: {}", subtask_id,
                                group.error().message));
    return std::move(*group);
}

// The "translating" phase as the card shows it: the batch under way, and while it lasts a wait
// the service asked for (when the requests resume).
class TranslatingCard {
  public:
    explicit TranslatingCard(engine::ProgressReporter& reporter)
        : card_("translating", "phases.translating") {
        card_.attach(&reporter);
    }

    void batch(std::uint64_t b, std::uint64_t n) {
        card_.show(engine::counted_progress_text(engine::progress_codes::kTranslatingParts,
                                                 "Translating subtitles", b + 1, n),
                   0.5f + 0.3f * static_cast<float>(b) / static_cast<float>(n),
                   static_cast<std::uint32_t>(b + 1), static_cast<std::uint32_t>(n));
    }
    void wait(const gemini::ChainWait& wait) { card_.wait(wait); }
    void wait_over() { card_.wait_over(); }

  private:
    GeminiWaitCard card_;
};

class Run {
  public:
    Run(const AiSubtitlesManager& manager, std::string_view subtask_id,
        const std::vector<SubtitleSegment>& segments, std::string_view target_language,
        engine::ProgressReporter& reporter, TranslatingCard& card,
        std::vector<GlossaryItem> glossary, BatchTranslator translate, utils::Sleeper& sleeper,
        std::chrono::milliseconds batch_bound)
        : manager_(manager),
          subtask_id_(subtask_id),
          segments_(segments),
          target_language_(target_language),
          reporter_(reporter),
          card_(card),
          glossary_(std::move(glossary)),
          translate_(std::move(translate)),
          sleeper_(sleeper),
          batch_bound_(batch_bound) {}

    // Whether the batch under way has used up its bound.
    bool past_bound() const { return sleeper_.steady_now() >= deadline_; }

    // How a batch ended; the error when the run ends at once (a cancel or a failed save).
    // Withheld: done, but every cue of it was withheld and is kept as it was.
    enum class Outcome : std::uint8_t { Done, Withheld, Failed, FailedAnswer, Echoed, Held };

    // `known_failure`: the batch already got no usable answer from the chain, so only its
    // halves are asked.
    Result<Outcome> translate_batch(TranslationProgress& progress, std::size_t position,
                                    bool echo_may_be_right,
                                    const std::optional<Error>& known_failure = std::nullopt) {
        BatchResult& entry = progress.batch_results[position];
        const std::uint64_t b = entry.batch_index;
        const std::uint64_t n = progress.total_batches;
        const std::vector<std::string> previous = get_previous_context(progress, position);

        logger::info(kTarget,
                     fmt::format("[Sub:Translate] Processing translation batch {}/{}", b + 1, n));
        card_.batch(b, n);
        deadline_ = sleeper_.steady_now() + batch_bound_;

        const std::size_t withheld_before = withheld_.size();
        auto texts = translate_range(b, entry.start_line, entry.end_line, previous,
                                     echo_may_be_right, 0, known_failure);
        if (!texts && texts.error().is(ErrorKind::cancelled))
            return std::unexpected(std::move(texts.error()));
        if (texts) {
            const bool all_withheld =
                withheld_.size() - withheld_before == entry.end_line - entry.start_line;
            entry.status = BatchStatus::Success;
            entry.translated_lines = std::move(*texts);
            entry.error.reset();
            progress.completed_batches += 1;
            progress.last_completed_batch = static_cast<std::int32_t>(b);
            translated_any_ = true;
            if (auto saved = save_translation_progress(manager_, subtask_id_, progress); !saved)
                return std::unexpected(std::move(saved.error()));
            return all_withheld ? Outcome::Withheld : Outcome::Done;
        }
        Error last_error = std::move(texts.error());
        // Nothing is recorded yet: the end of the run decides whether the repeat was right.
        if (!echo_may_be_right && is_not_translated(last_error)) {
            logger::warn(kTarget, fmt::format("[Sub:Translate] Batch {} came back as its source; "
                                              "deciding once the run has translated a batch",
                                              b + 1));
            if (!first_bad_answer_)
                first_bad_answer_ = last_error;
            return Outcome::Echoed;
        }
        // Before any batch is translated nothing is split: such a batch is asked again in
        // halves once one is.
        if (!translated_any_ && last_error.is(ErrorKind::bad_answer)) {
            logger::warn(kTarget, fmt::format("[Sub:Translate] Batch {} got no usable answer; "
                                              "asking it again in halves once the run has "
                                              "translated a batch",
                                              b + 1));
            if (!first_bad_answer_)
                first_bad_answer_ = last_error;
            held_[position] = std::move(last_error);
            return Outcome::Held;
        }
        const bool bad_answer = last_error.is(ErrorKind::bad_answer);
        if (auto failed = record_failure(progress, position, std::move(last_error)); !failed)
            return std::unexpected(std::move(failed.error()));
        return bad_answer ? Outcome::FailedAnswer : Outcome::Failed;
    }

    // A batch held back as a repeat of its source, failed as not translated.
    Result<void> record_failure(TranslationProgress& progress, std::size_t position, Error error) {
        BatchResult& entry = progress.batch_results[position];
        entry.status = BatchStatus::Failed;
        entry.error = error.text();
        ++(is_withheld_answer(error) ? withheld_failures_ : other_failures_);
        if (!first_failure_)
            first_failure_ = error;
        if (error.is(ErrorKind::bad_answer) && !first_bad_answer_)
            first_bad_answer_ = error;
        if (auto saved = save_translation_progress(manager_, subtask_id_, progress); !saved)
            return saved;
        // Its attempts are logged one by one: how many were made depends on what failed.
        logger::error(kTarget, fmt::format("[Sub:Translate] Batch {} failed: {}",
                                           entry.batch_index + 1, error.text()));
        return {};
    }

    // A translated batch whose lines came back as their source, asked again in halves with
    // no repeat taken (so that the chain's next model is asked); false when the chain still
    // repeats it, or another failure came.
    Result<bool> ask_untranslated_again(TranslationProgress& progress, std::size_t position) {
        BatchResult& entry = progress.batch_results[position];
        const std::uint64_t b = entry.batch_index;
        logger::info(kTarget, fmt::format("[Sub:Translate] Batch {} came back mostly as its "
                                          "source; asking it again",
                                          b + 1));
        card_.batch(b, progress.total_batches);
        deadline_ = sleeper_.steady_now() + batch_bound_;
        failed_batches_before_ = 0;
        auto texts = translate_range(b, entry.start_line, entry.end_line,
                                     get_previous_context(progress, position), false, 0,
                                     Error("untranslated", ErrorKind::bad_answer));
        if (!texts && texts.error().is(ErrorKind::cancelled))
            return std::unexpected(std::move(texts.error()));
        if (!texts)
            return false;
        entry.translated_lines = std::move(*texts);
        if (auto saved = save_translation_progress(manager_, subtask_id_, progress); !saved)
            return std::unexpected(std::move(saved.error()));
        return true;
    }

    bool translated_any() const { return translated_any_; }
    std::string_view target_language() const { return target_language_; }
    // The run's failure when the service withheld every batch it failed and no model
    // answered any cue: the file itself is refused, asking again meets the same.
    std::optional<Error> refusal() const {
        if (has_answers() || withheld_failures_ == 0 || other_failures_ > 0 || !first_failure_)
            return std::nullopt;
        return refused_error(*first_failure_);
    }
    // While set, a withheld batch is asked in halves though no model has answered yet.
    void split_unanswered(bool on) { split_unanswered_ = on; }
    // Some model answered some cues: this run's, or a batch an earlier run translated.
    bool has_answers() const { return answered_ || translated_any_; }
    const std::vector<WithheldLine>& withheld() const { return withheld_; }
    // Why a batch held back before anything was translated got no usable answer.
    const Error& held_failure(std::size_t position) const { return held_.at(position); }
    // How many batches in a row before this one got no usable answer.
    void set_failed_batches_before(std::uint64_t n) { failed_batches_before_ = n; }
    // The chain keeps failing: its last answers were unusable, the batch before as well.
    bool stopping() const { return stopping_; }
    void set_translated_any() { translated_any_ = true; }

    // The first batch failure of this run.
    const std::optional<Error>& first_failure() const { return first_failure_; }
    const std::optional<Error>& first_bad_answer() const { return first_bad_answer_; }

  private:
    // The texts of cues [from, to) with the batch call's attempts (none when the range is
    // `known_failure`); on an unusable answer, once the run has translated a batch, the range
    // again in two halves.
    Result<std::vector<std::string>> translate_range(
        std::uint64_t b, std::uint64_t from, std::uint64_t to,
        const std::vector<std::string>& previous, bool echo_may_be_right, int depth,
        const std::optional<Error>& known_failure = std::nullopt) {
        const std::vector<SubtitleSegment> batch(
            segments_.begin() + static_cast<std::ptrdiff_t>(from),
            segments_.begin() + static_cast<std::ptrdiff_t>(to));
        Result<std::vector<std::string>> texts =
            known_failure ? Result<std::vector<std::string>>(std::unexpected(*known_failure))
                          : attempts(b, batch, previous, echo_may_be_right);
        if (!texts && is_withheld_answer(texts.error())) {
            // The chain asked its next model as well.
            if (!known_failure)
                ++extra_requests_;
            // A prompt refused whole is no part to narrow; before the run has had an answer a
            // withheld batch waits like any other without one (see translate_batch).
            if (is_prompt_blocked(texts.error()) || (!has_answers() && !split_unanswered_))
                return texts;
            return isolate_withheld(b, from, to, previous, echo_may_be_right, texts.error());
        }
        // A cut-off answer is no sign of a hard batch: halves until the answer fits.
        if (!texts && is_cut_off_answer(texts.error()) && to - from >= 2)
            return in_halves(b, from, to, previous, echo_may_be_right, depth, texts);
        if (!known_failure) {
            if (texts)
                unusable_in_a_row_ = 0;
            else if (texts.error().is(ErrorKind::bad_answer))
                ++unusable_in_a_row_;
        }
        // A chain that failed the batch before and keeps failing this one is not split for:
        // its halves would fail as well.
        if (translated_any_ && failed_batches_before_ > 0 &&
            unusable_in_a_row_ >= kBadAnswerRunLimit && !texts &&
            texts.error().is(ErrorKind::bad_answer))
            stopping_ = true;
        if (texts || !texts.error().is(ErrorKind::bad_answer) || !translated_any_ || stopping_ ||
            depth >= kSplitDepth || to - from < 2 || is_not_translated(texts.error()) ||
            is_withheld_answer(texts.error()))
            return texts;
        return in_halves(b, from, to, previous, echo_may_be_right, depth, texts);
    }

    // Cues [from, to) asked as two halves; `whole`'s error when one fails.
    Result<std::vector<std::string>> in_halves(std::uint64_t b, std::uint64_t from,
                                               std::uint64_t to,
                                               const std::vector<std::string>& previous,
                                               bool echo_may_be_right, int depth,
                                               Result<std::vector<std::string>>& texts) {
        const std::uint64_t middle = from + (to - from) / 2;
        logger::info(kTarget, fmt::format("[Sub:Translate] Batch {}: asking cues {}-{} and {}-{} "
                                          "apart",
                                          b + 1, from + 1, middle, middle + 1, to));
        auto first = translate_range(b, from, middle, previous, echo_may_be_right, depth + 1);
        if (!first)
            return first.error().is(ErrorKind::cancelled) ? std::move(first) : std::move(texts);
        const std::size_t keep = std::min<std::size_t>(first->size(), 5);
        const std::vector<std::string> context(first->end() - static_cast<std::ptrdiff_t>(keep),
                                               first->end());
        auto second = translate_range(b, middle, to, context, echo_may_be_right, depth + 1);
        if (!second)
            return second.error().is(ErrorKind::cancelled) ? std::move(second) : std::move(texts);
        first->insert(first->end(), std::make_move_iterator(second->begin()),
                      std::make_move_iterator(second->end()));
        return first;
    }

    // Cues [from, to) the service withheld, narrowed down to what it withholds: the first half
    // of a withheld part is asked; answered, the rest is the part in doubt (asked alone once it
    // is one line); withheld, the second half is asked, and when that is withheld too the
    // narrowing stops there, since halves that are both withheld hold more than one such line.
    // Lines left in doubt are kept as they are and named, unless the run has had no answer at
    // all: then the part stays withheld. A prompt refused whole is never split. The run's
    // withheld budget bounds the requests all of this costs.
    Result<std::vector<std::string>> isolate_withheld(std::uint64_t b, std::uint64_t from,
                                                      std::uint64_t to,
                                                      const std::vector<std::string>& previous,
                                                      bool echo_may_be_right,
                                                      const Error& withheld) {
        if (is_prompt_blocked(withheld))
            return std::unexpected(withheld);
        std::vector<std::string> out(to - from);
        std::vector<WithheldLine> kept;
        const auto ask = [&](std::uint64_t lo, std::uint64_t hi) {
            const std::vector<SubtitleSegment> part(
                segments_.begin() + static_cast<std::ptrdiff_t>(lo),
                segments_.begin() + static_cast<std::ptrdiff_t>(hi));
            ++extra_requests_;
            auto answer = attempts(b, part, previous, echo_may_be_right, true);
            if (answer)
                for (std::size_t i = 0; i < answer->size(); ++i)
                    out[lo - from + i] = std::move((*answer)[i]);
            return answer;
        };
        const auto keep = [&](std::uint64_t lo, std::uint64_t hi, const Error& why) {
            for (std::uint64_t i = lo; i < hi; ++i) {
                const SubtitleSegment& line = segments_[i];
                logger::warn(kTarget,
                             fmt::format("[Sub:Translate] Line {} was withheld by Gemini ({}) and "
                                         "is kept untranslated: {}",
                                         i + 1, why.service.reason, line.text));
                out[i - from] = line.text;
                kept.push_back(WithheldLine{i, line.text, why.service.reason});
            }
        };
        // [lo, hi) holds what is withheld; `known`: it was asked whole and withheld.
        struct Part {
            std::uint64_t lo = 0;
            std::uint64_t hi = 0;
            bool known = false;
        };
        Part part{from, to, true};
        Error why = withheld;
        while (true) {
            if (part.hi - part.lo == 1 && !part.known) {
                auto alone = ask(part.lo, part.hi);
                if (alone)
                    break;
                if (!is_withheld_answer(alone.error()))
                    return std::unexpected(std::move(alone.error()));
                why = std::move(alone.error());
                part.known = true;
            }
            if (part.hi - part.lo == 1 || extra_requests_ + 2 > withheld_budget()) {
                if (part.hi - part.lo > 1)
                    logger::warn(kTarget, fmt::format("[Sub:Translate] Batch {}: the withheld "
                                                      "lines cost their budget; cues {}-{} are "
                                                      "kept as they are",
                                                      b + 1, part.lo + 1, part.hi));
                if (!has_answers())
                    return std::unexpected(std::move(why));
                keep(part.lo, part.hi, why);
                break;
            }
            const std::uint64_t middle = part.lo + (part.hi - part.lo) / 2;
            logger::info(kTarget, fmt::format("[Sub:Translate] Batch {}: withheld; asking cues "
                                              "{}-{} apart",
                                              b + 1, part.lo + 1, middle));
            auto first = ask(part.lo, middle);
            if (first) {
                part = Part{middle, part.hi, false};
                continue;
            }
            if (!is_withheld_answer(first.error()))
                return std::unexpected(std::move(first.error()));
            why = std::move(first.error());
            auto second = ask(middle, part.hi);
            if (second) {
                part = Part{part.lo, middle, true};
                continue;
            }
            if (!is_withheld_answer(second.error()))
                return std::unexpected(std::move(second.error()));
            logger::warn(kTarget, fmt::format("[Sub:Translate] Batch {}: cues {}-{} and {}-{} "
                                              "are both withheld; narrowing stops",
                                              b + 1, part.lo + 1, middle, middle + 1, part.hi));
            if (!has_answers())
                return std::unexpected(std::move(why));
            keep(part.lo, part.hi, why);
            break;
        }
        withheld_.insert(withheld_.end(), std::make_move_iterator(kept.begin()),
                         std::make_move_iterator(kept.end()));
        return out;
    }

    // Requests beyond one a batch that withheld lines may cost the run: two a batch, and
    // enough to find a few withheld lines alone (two a halving, five halvings in a batch of 25).
    std::uint64_t withheld_budget() const { return 2 * total_batches_ + 24; }

    Error gave_up(std::uint64_t b) const {
        Error error(fmt::format("Translation batch {} gave up after {} without an answer", b + 1,
                                gemini::limit_text(batch_bound_)),
                    ErrorKind::unavailable);
        error.service.provider = std::string(gemini::kProvider);
        logger::warn(kTarget, "[Sub:Translate] " + error.text());
        return error;
    }

    // Up to kBatchAttempts calls while the failure is worth another one.
    Result<std::vector<std::string>> attempts(std::uint64_t b,
                                              const std::vector<SubtitleSegment>& batch,
                                              const std::vector<std::string>& previous,
                                              bool echo_may_be_right,
                                              bool withheld_before = false) {
        const std::uint64_t n = total_batches_;
        Error last_error;
        for (std::int32_t k = 1; k <= kBatchAttempts; ++k) {
            if (past_bound())
                return std::unexpected(gave_up(b));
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
            auto translated = translate_(batch, target_language_, glossary_, previous,
                                         echo_may_be_right, withheld_before);
            // The bound ends the request under way as a cancel would; the user did not.
            if (!reporter_.is_cancelled() && past_bound() &&
                (!translated || translated.error().is(ErrorKind::cancelled)))
                return std::unexpected(gave_up(b));
            if (reporter_.is_cancelled() ||
                (!translated && translated.error().is(ErrorKind::cancelled)))
                return cancelled_run();
            if (translated && translated->size() != batch.size()) {
                translated = fail(fmt::format("CountMismatch: expected {}, got {}", batch.size(),
                                              translated->size()),
                                  ErrorKind::bad_answer);
            }
            if (translated) {
                answered_ = true;
                std::vector<std::string> texts;
                texts.reserve(translated->size());
                for (SubtitleSegment& cue : *translated)
                    texts.push_back(std::move(cue.text));
                return texts;
            }
            last_error = std::move(translated.error());
            logger::warn(kTarget, fmt::format("[Sub:Translate] Batch {}: attempt {} failed: {}",
                                              b + 1, k, last_error.text()));
            if (!worth_retrying(last_error))
                break;
        }
        return std::unexpected(std::move(last_error));
    }

    const AiSubtitlesManager& manager_;
    std::string_view subtask_id_;
    const std::vector<SubtitleSegment>& segments_;
    std::string_view target_language_;
    engine::ProgressReporter& reporter_;
    TranslatingCard& card_;
    std::vector<GlossaryItem> glossary_;
    BatchTranslator translate_;
    utils::Sleeper& sleeper_;
    std::chrono::milliseconds batch_bound_;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    std::optional<Error> first_failure_;
    std::optional<Error> first_bad_answer_;
    bool translated_any_ = false;
    std::map<std::size_t, Error> held_;
    std::vector<WithheldLine> withheld_;
    std::uint64_t unusable_in_a_row_ = 0;  // chain walks, halves included
    bool answered_ = false;                // some model answered some cues of this run
    bool split_unanswered_ = false;        // a withheld batch is split before any answer
    std::uint64_t extra_requests_ = 0;     // withheld cues' requests beyond one a batch
    std::uint64_t withheld_failures_ = 0;  // batches failed as withheld
    std::uint64_t other_failures_ = 0;     // batches failed otherwise
    std::uint64_t failed_batches_before_ = 0;
    bool stopping_ = false;

  public:
    std::uint64_t total_batches_ = 0;
};

// The lines this run withheld, and those an earlier run withheld that still stand in the source
// language in a batch translated, in the input's order.
std::vector<WithheldLine> withheld_lines(const Run& run, const std::vector<WithheldLine>& earlier,
                                         const TranslationProgress& progress,
                                         const std::vector<SubtitleSegment>& segments) {
    std::vector<WithheldLine> out = run.withheld();
    for (const WithheldLine& line : earlier) {
        if (std::any_of(out.begin(), out.end(),
                        [&line](const WithheldLine& l) { return l.line == line.line; }))
            continue;
        for (const BatchResult& entry : progress.batch_results) {
            if (line.line < entry.start_line || line.line >= entry.end_line)
                continue;
            const std::size_t at = line.line - entry.start_line;
            if (entry.status == BatchStatus::Success && at < entry.translated_lines.size() &&
                line.line < segments.size() && segments[line.line].text == line.text &&
                entry.translated_lines[at] == line.text)
                out.push_back(line);
        }
    }
    std::sort(out.begin(), out.end(),
              [](const WithheldLine& a, const WithheldLine& b) { return a.line < b.line; });
    return out;
}

// Batches never asked before those that failed in an earlier run, so that a retry reaches
// the whole file; a stop after too many batches in a row without a usable answer; batches that
// came back as their source decided at the end. A run about to stop with nothing translated
// first asks one batch further on (an opening of songs or credits is no sign of the file) and,
// when the service withheld its batches, the first of them in halves (a short file may hold a
// single such line); answered, it goes on.
Result<void> ask_batches(Run& run, TranslationProgress& progress,
                         engine::ProgressReporter& reporter) {
    std::vector<std::size_t> order;
    for (BatchStatus wanted : {BatchStatus::Pending, BatchStatus::Failed}) {
        for (std::size_t i = 0; i < progress.batch_results.size(); ++i) {
            if (progress.batch_results[i].status == wanted)
                order.push_back(i);
        }
    }
    for (const BatchResult& entry : progress.batch_results) {
        if (entry.status == BatchStatus::Success)
            run.set_translated_any();
    }
    // Batches held back before anything was translated, in order, and whether each came back
    // as its source.
    std::vector<std::pair<std::size_t, bool>> held;
    const auto fail_held = [&run, &progress](std::size_t position, bool echo) {
        return run.record_failure(progress, position,
                                  echo ? not_translated_error() : run.held_failure(position));
    };
    const auto held_back = [](Run::Outcome outcome) {
        return outcome == Run::Outcome::Echoed || outcome == Run::Outcome::Held;
    };
    // The first withheld batch held back, asked in halves; true when a model answered.
    const auto split_withheld = [&]() -> Result<bool> {
        for (const auto& [position, echo] : held) {
            if (echo)
                continue;
            const Error why = run.held_failure(position);
            if (!is_withheld_answer(why) || is_prompt_blocked(why))
                continue;
            run.split_unanswered(true);
            auto outcome = run.translate_batch(progress, position, false, why);
            run.split_unanswered(false);
            if (!outcome)
                return std::unexpected(std::move(outcome.error()));
            if (*outcome != Run::Outcome::Held)
                std::erase_if(held, [p = position](const auto& h) { return h.first == p; });
            return run.translated_any();
        }
        return false;
    };
    std::set<std::size_t> asked_ahead;
    bool probed = false;
    std::uint64_t in_a_row = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (asked_ahead.contains(order[k]))
            continue;
        if (reporter.is_cancelled())
            return cancelled_run();
        run.set_failed_batches_before(in_a_row);
        auto outcome = run.translate_batch(progress, order[k], run.translated_any());
        if (!outcome)
            return std::unexpected(std::move(outcome.error()));
        if (held_back(*outcome))
            held.emplace_back(order[k], *outcome == Run::Outcome::Echoed);
        // Only unusable answers count: an unavailable service is no sign of a hard file.
        if (*outcome == Run::Outcome::Done)
            in_a_row = 0;
        else if (*outcome != Run::Outcome::Failed)
            ++in_a_row;
        const std::uint64_t limit =
            run.translated_any() ? kBadAnswerRunLimit : kUntranslatedRunLimit;
        if (!((in_a_row >= limit || run.stopping()) && k + 1 < order.size() &&
              run.first_bad_answer()))
            continue;
        if (!run.translated_any() && !probed) {
            probed = true;
            const std::size_t ahead = k + 1 + (order.size() - k - 1) / 2;
            logger::info(
                kTarget,
                fmt::format("[Sub:Translate] {} batches got no usable answer; "
                            "asking batch {} further on",
                            in_a_row, progress.batch_results[order[ahead]].batch_index + 1));
            asked_ahead.insert(order[ahead]);
            auto further = run.translate_batch(progress, order[ahead], false);
            if (!further)
                return std::unexpected(std::move(further.error()));
            if (held_back(*further))
                held.emplace_back(order[ahead], *further == Run::Outcome::Echoed);
            if (*further == Run::Outcome::Done) {
                in_a_row = 0;
                continue;
            }
            if (*further != Run::Outcome::Failed)
                ++in_a_row;
        }
        if (!run.translated_any()) {
            auto answered = split_withheld();
            if (!answered)
                return std::unexpected(std::move(answered.error()));
            if (*answered) {
                in_a_row = 0;
                continue;
            }
        }
        logger::error(
            kTarget,
            fmt::format("[Sub:Translate] Stopping: {} batches got no usable answer", in_a_row));
        // The record says which batches a retry must ask.
        for (const auto& [position, echo] : held) {
            if (auto failed = fail_held(position, echo); !failed)
                return failed;
        }
        if (auto refused = run.refusal())
            return std::unexpected(std::move(*refused));
        return std::unexpected(Error(fmt::format("Translation stopped after {} batches "
                                                 "without a usable answer. First error: {}",
                                                 in_a_row, run.first_bad_answer()->text()),
                                     ErrorKind::bad_answer, run.first_bad_answer()->service));
    }
    if (!run.translated_any()) {
        if (auto answered = split_withheld(); !answered)
            return std::unexpected(std::move(answered.error()));
    }
    for (const auto& [position, echo] : held) {
        if (reporter.is_cancelled())
            return cancelled_run();
        // With another batch translated, lines kept as they were are the translation, and a
        // batch no model answered whole is asked in halves.
        if (run.translated_any()) {
            run.set_failed_batches_before(0);
            auto outcome = run.translate_batch(
                progress, position, true,
                echo ? std::nullopt : std::optional<Error>(run.held_failure(position)));
            if (!outcome)
                return std::unexpected(std::move(outcome.error()));
            continue;
        }
        if (auto failed = fail_held(position, echo); !failed)
            return failed;
    }
    return {};
}

// Lines a model left in the source language, whatever their share: the batches that came back
// mostly so are asked again, until the chain leaves one as it was. Lines the service
// withheld are no such lines: asking again would only be withheld again.
Result<void> finish_untranslated(Run& run, TranslationProgress& progress,
                                 const std::vector<SubtitleSegment>& segments,
                                 const std::vector<WithheldLine>& withheld,
                                 engine::ProgressReporter& reporter) {
    const auto count = [&run, &segments, &withheld](const BatchResult& entry) {
        std::vector<SubtitleSegment> sources;
        std::vector<std::string> texts;
        for (std::uint64_t i = entry.start_line;
             i < entry.end_line && i - entry.start_line < entry.translated_lines.size(); ++i) {
            if (std::any_of(withheld.begin(), withheld.end(),
                            [i](const WithheldLine& line) { return line.line == i; }))
                continue;
            sources.push_back(segments[i]);
            texts.push_back(entry.translated_lines[i - entry.start_line]);
        }
        return count_untranslated_lines(sources, texts, run.target_language());
    };
    UntranslatedLines whole;
    for (const BatchResult& entry : progress.batch_results) {
        const UntranslatedLines batch = count(entry);
        whole.untranslated += batch.untranslated;
        whole.translatable += batch.translatable;
    }
    if (!whole.any())
        return {};
    for (std::size_t position = 0; position < progress.batch_results.size(); ++position) {
        const BatchResult& entry = progress.batch_results[position];
        const UntranslatedLines batch = count(entry);
        if (batch.untranslated == 0 || batch.untranslated * 2 < batch.translatable)
            continue;
        if (reporter.is_cancelled())
            return cancelled_run();
        auto finished = run.ask_untranslated_again(progress, position);
        if (!finished)
            return std::unexpected(std::move(finished.error()));
        if (!*finished)
            break;
    }
    return {};
}

}  // namespace

namespace {

struct WithheldRegistry {
    std::mutex mutex;
    std::map<std::string, std::vector<WithheldLine>, std::less<>> lines;
};

WithheldRegistry& withheld_registry() {
    static WithheldRegistry registry;
    return registry;
}

void keep_withheld_lines(std::string_view subtask_id, std::vector<WithheldLine> lines) {
    WithheldRegistry& registry = withheld_registry();
    const std::lock_guard lock(registry.mutex);
    if (lines.empty())
        registry.lines.erase(std::string(subtask_id));
    else
        registry.lines[std::string(subtask_id)] = std::move(lines);
}

}  // namespace

std::vector<WithheldLine> take_withheld_lines(std::string_view subtask_id) {
    WithheldRegistry& registry = withheld_registry();
    const std::lock_guard lock(registry.mutex);
    const auto it = registry.lines.find(subtask_id);
    if (it == registry.lines.end())
        return {};
    std::vector<WithheldLine> out = std::move(it->second);
    registry.lines.erase(it);
    return out;
}

void reset_withheld_lines() {
    WithheldRegistry& registry = withheld_registry();
    const std::lock_guard lock(registry.mutex);
    registry.lines.clear();
}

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
    engine::ProgressReporter& reporter, const ChunkedTranslationServices& services) {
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
    // What an earlier run of this subtask withheld stays so in the batches this run reuses.
    const std::vector<WithheldLine> earlier = take_withheld_lines(subtask_id);

    const platform::CancelCheck cancelled = [&reporter] { return reporter.is_cancelled(); };
    // Real waits end early on a cancel; a test's sleeper is used as it is.
    CancellableSleeper real_waits(utils::real_sleeper(), cancelled);
    utils::Sleeper& sleeper = services.sleeper != nullptr ? *services.sleeper : real_waits;
    TranslatingCard card(reporter);
    BatchTranslator translate = services.translate_batch;
    // Set once the run exists: the Gemini requests of a batch end at its bound.
    const Run* bounded = nullptr;
    const platform::CancelCheck stop = [&cancelled, &bounded] {
        return cancelled() || (bounded != nullptr && bounded->past_bound());
    };
    if (!translate) {
        translate = [&sleeper, &stop, &card](const std::vector<SubtitleSegment>& batch,
                                             std::string_view target,
                                             const std::vector<GlossaryItem>& terms,
                                             const std::vector<std::string>& previous,
                                             bool echo_may_be_right, bool withheld_before) {
            const ChainWaitHooks told{
                .on_wait = [&card](const gemini::ChainWait& wait) { card.wait(wait); },
                .on_wait_over = [&card] { card.wait_over(); }};
            return translate_subtitles_with_gemini_and_glossary(batch, target, terms, previous,
                                                                &sleeper, stop, echo_may_be_right,
                                                                told, withheld_before);
        };
    }
    Run run(manager, subtask_id, segments, target_language, reporter, card, std::move(glossary),
            std::move(translate), sleeper, services.batch_bound);
    bounded = &run;

    logger::info(kTarget, fmt::format("[Sub:Translate] Starting chunked translation ({} batches)",
                                      progress.total_batches));
    run.total_batches_ = progress.total_batches;
    if (auto asked = ask_batches(run, progress, reporter); !asked)
        return std::unexpected(std::move(asked.error()));
    const bool all_done =
        std::all_of(progress.batch_results.begin(), progress.batch_results.end(),
                    [](const BatchResult& entry) { return entry.status == BatchStatus::Success; });
    if (all_done) {
        if (auto finished =
                finish_untranslated(run, progress, segments,
                                    withheld_lines(run, earlier, progress, segments), reporter);
            !finished)
            return std::unexpected(std::move(finished.error()));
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
    keep_withheld_lines(subtask_id, withheld_lines(run, earlier, progress, segments));
    const std::uint64_t succeeded = progress.batch_results.size() - failed;
    logger::info(kTarget, fmt::format("[Sub:Translate] Chunked translation complete ({}/{} batches "
                                      "succeeded)",
                                      succeeded, progress.total_batches));
    if (failed == 0)
        return result;
    // A file with some cues still in the source language would pass for a translation: the run
    // fails, and its record keeps what is done for a retry.
    const Error first = run.first_failure().value_or(Error("Unknown"));
    // The words say how much failed; the kind and service are the first failure's.
    if (auto refused = run.refusal())
        return std::unexpected(std::move(*refused));
    if (failed == progress.total_batches)
        return std::unexpected(Error(fmt::format("All {} batches failed. First error: {}",
                                                 progress.total_batches, first.text()),
                                     first.kind, first.service));
    return std::unexpected(Error(fmt::format("{} of {} cues could not be translated: {}",
                                             failed_cues, segments.size(), first.text()),
                                 first.kind, first.service));
}

// The progress record is read and stored here, beside its one user, so that the record
// itself links without the task store.
Result<TranslationProgress> load_or_init_progress(
    const AiSubtitlesManager& manager, std::string_view subtask_id,
    const std::vector<segmentation::SubtitleSegment>& cues, std::string_view target_language,
    std::size_t chunk_size) {
    auto output = manager.subtask_output_text(subtask_id, false);
    if (!output)
        return fail(output.error().message);
    const std::string stored = output->value_or("");
    if (!stored.empty()) {
        auto progress = TranslationProgress::from_json_text(stored);
        // A record made for other input (the file edited, another language, an older batch
        // size) would put lines against the wrong cues: it is started afresh instead.
        if (progress && progress->belongs_to(cues, target_language, chunk_size)) {
            logger::info(
                logger::targets::kAiSubtitles,
                fmt::format("[Sub:Translate] Resuming from batch {}",
                            static_cast<std::int64_t>(progress->last_completed_batch) + 1));
            return std::move(*progress);
        }
        if (progress)
            logger::info(logger::targets::kAiSubtitles,
                         "[Sub:Translate] Saved progress was made for other input or another "
                         "language; starting afresh");
    }
    return TranslationProgress::fresh_for(cues, target_language, chunk_size);
}

Result<void> save_translation_progress(const AiSubtitlesManager& manager,
                                       std::string_view subtask_id,
                                       const TranslationProgress& progress) {
    // The JSON writer replaces invalid UTF-8 instead of failing, so there is no
    // serialisation error to report.
    const std::string text = progress.to_json_text();
    auto done = manager.store_run_output(subtask_id, text);
    if (!done)
        return fail(fmt::format("Failed to save progress: {}", done.error().message));
    return {};
}

}  // namespace tarnwick::commands::ai_subtitles
