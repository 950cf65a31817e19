#pragma once

// The translation of one translate subtask's cues: batches of 25 translated one after the
// other, each with the group's glossary and the last lines of the previous successful batch,
// three attempts a batch, the progress record saved after every batch it translates so that a
// later run (a retry included) reuses what is done and sends only the batches still to do.
//
// The result has one cue per input cue, at the input's times, or is an error: a batch that
// finally fails fails the run once every batch was tried, since a file holding some source
// cues would pass for a translation.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/ai_subtitles/model/shared_records.h"
#include "commands/ai_subtitles/store/manager.h"
#include "commands/ai_subtitles/store/translation_progress.h"
#include "database/pool.h"
#include "engine/engine_types.h"
#include "platform/http_client.h"
#include "segmentation/subtitle_segment.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

// One batch's translation (batch, target language, glossary, previous lines, whether an
// answer repeating the source may be right: the run has translated another batch, whether the
// cues are part of ones the service withheld: then one withheld answer is enough).
using BatchTranslator = std::function<Result<std::vector<segmentation::SubtitleSegment>>(
    const std::vector<segmentation::SubtitleSegment>& batch, std::string_view target_language,
    const std::vector<GlossaryItem>& glossary, const std::vector<std::string>& previous_context,
    bool echo_may_be_right, bool withheld_before)>;

// A line the service withheld every time it was asked, alone too: kept in the source
// language. `line` is its position in the input.
struct WithheldLine {
    std::size_t line = 0;
    std::string text;
    std::string reason;  // "RECITATION" and the like
};

// The withheld lines of a subtask's last translation run, taken once (the translate arm warns
// of them); reset clears every subtask's.
std::vector<WithheldLine> take_withheld_lines(std::string_view subtask_id);
void reset_withheld_lines();

inline constexpr std::uint64_t kBadAnswerRunLimit = 3;
inline constexpr std::uint64_t kUntranslatedRunLimit = 2;

// However many tries, models and parts are left, a batch gives up once its Gemini work has
// taken this long (by the sleeper's clock): the run goes on with the next batch.
inline constexpr std::chrono::milliseconds kBatchBound = std::chrono::minutes(10);

struct ChunkedTranslationServices {
    BatchTranslator translate_batch{};  // empty: Gemini, with the reporter's cancel check
    utils::Sleeper* sleeper = nullptr;  // null: real waits, cut short by a cancel
    std::chrono::milliseconds batch_bound = kBatchBound;
};

// Waits through `inner` in steps of at most kStep, and stops at the first step after
// `cancelled` says so: a cancel never waits out a retry delay.
class CancellableSleeper final : public utils::Sleeper {
  public:
    static constexpr std::chrono::milliseconds kStep{100};

    CancellableSleeper(utils::Sleeper& inner, platform::CancelCheck cancelled)
        : inner_(inner), cancelled_(std::move(cancelled)) {}
    void sleep_for(std::chrono::milliseconds duration) override;
    std::chrono::steady_clock::time_point steady_now() const override {
        return inner_.steady_now();
    }

  private:
    utils::Sleeper& inner_;
    platform::CancelCheck cancelled_;
};

// The translated cues, or: get_db's error; "Failed to get group_id for subtask {id}: {error}";
// the progress row's read error; a save's "Failed to save progress: {error}" (at once);
// "All {n} batches failed. First error: {error}", or "{k} of {n} cues could not be
// translated: {first error}" when some batches failed (of the first error's kind);
// "Cancelled" (ErrorKind::cancelled) when the reporter says so before a batch, after a retry
// wait or when a batch call returns, whatever it returned; "Translation stopped after {k}
// batches without a usable answer. First error: {error}" (ErrorKind::bad_answer) once
// kBadAnswerRunLimit batches in a row got no usable answer (kUntranslatedRunLimit while the run
// has translated no batch: such a model is not translating, and every batch costs a chain), or
// once a batch failed and the chain then failed kBadAnswerRunLimit asks in a row (halves
// included) with the next one.
// A batch whose work passes the batch bound fails with "Translation batch {b} gave up after
// {limit} without an answer" (ErrorKind::unavailable, not retried), the request under way
// ended as a cancel would end it.
// A batch the service withheld goes to the chain's next model, then its cues are asked in parts
// until the withheld line stands alone, which is kept in the source language (see
// take_withheld_lines); a part whose two halves are both withheld is kept so whole, a prompt the
// service refused whole is never asked in parts, and all of this costs the run at most twice its
// batches and 24 requests more. A run no cue of which any model answered, the service having
// withheld every batch it failed, fails with "Gemini refused to translate this file ({reason})"
// (status error_handling::kTranslationRefusedStatus, the service's reason). One cut off at the
// output limit is asked again in halves.
// A batch is retried when the service was unavailable or rate-limited, unless Gemini's circuit
// breaker is open. On an unusable answer, once the run has translated a batch, the batch is
// asked again in halves, and those in halves again. Batches never asked go before those that
// failed in an earlier run. A batch with no usable answer before any batch is translated
// (a withheld one too) waits for the end of the run: then a repeat of its source is asked again
// and taken as right, and any other is asked in halves; with nothing translated it fails (as not
// translated, or with its answer's fault). Before a run that has translated nothing stops, it
// asks one batch halfway through the rest of the file, then the first withheld batch in halves;
// either answered, the run goes on.
// Nothing is saved once the run is cancelled.
Result<std::vector<segmentation::SubtitleSegment>> run_chunked_translation(
    const AiSubtitlesManager& manager, std::string_view subtask_id,
    const std::vector<segmentation::SubtitleSegment>& segments, std::string_view target_language,
    engine::ProgressReporter& reporter, const ChunkedTranslationServices& services = {});

// The last (up to) 5 lines of the nearest successful batch before `batch_index`; empty for the
// first batch, when none succeeded, or when that batch holds no lines.
std::vector<std::string> get_previous_context(const TranslationProgress& progress,
                                              std::size_t batch_index);

// The group's glossary terms (never with notes), empty when the query fails; a row that does
// not read as a term (a NULL translation) is skipped and logged.
std::vector<GlossaryItem> get_glossary_for_translation(const database::Pool& pool,
                                                       std::string_view group_id);

}  // namespace tarnwick::commands::ai_subtitles
