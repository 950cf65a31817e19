#pragma once

// The pre-analysis track of a run: one thread that asks Gemini for the language, glossary,
// speakers and summary of the first uploaded chunks, the shared handle through which its
// result is awaited once and cached, and the "analyzing" stage that takes the result,
// stores glossary and speakers for the group and hands the rest on to refinement.
//
//   auto state = GlossaryState::start(config, uris, cancel_check);   // by the upload track
//   ...
//   auto analysis = run_analyzing_stage(window, group_id, state, language, reporter);
//   state->stop();                                                   // on every exit

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/ai_subtitles/model/shared_records.h"
#include "commands/ai_subtitles/pipeline/pipeline_types.h"
#include "commands/pre_analysis/perform.h"
#include "commands/pre_analysis/pre_analysis_config.h"
#include "core/event_sink.h"
#include "engine/engine_types.h"
#include "platform/http_client.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

// What refinement receives from the analyzing stage.
struct AnalysisResult {
    std::vector<GlossaryItem> glossary;
    std::vector<SpeakerProfile> speakers;
    std::string primary_language = "auto";
    std::optional<ContentSummary> content_summary;
    // Why a pre-analysis that ran gave nothing; refinement goes on without it and says so.
    std::optional<std::string> failure{};
    // Pre-analysis was wanted but never ran: no chunk's audio reached the service.
    bool without_audio = false;

    bool operator==(const AnalysisResult&) const = default;
};

// The result of a run without pre-analysis: nothing found, the task's own language.
AnalysisResult analysis_without_pre_analysis(std::string primary_language);

// The language a run's answers are read in (its numbers, units, months): the one the task or
// the analysis names; where neither does ("auto"), the one the recogniser heard in every chunk
// that named one; "auto" when the chunks heard different ones or none named any.
std::string spoken_language(const AnalysisResult& analysis,
                            const std::vector<ChunkPipelineData>& chunks);

namespace detail {
struct GlossaryShared;
}

// Copies share one thread and one cache. The thread is stopped (its cancel check answers
// true) and joined by stop(), and at the latest when the last copy goes.
class GlossaryState {
  public:
    // Starts perform_pre_analysis on a thread of its own. `cancelled` is the run's cancel
    // check; it must stay callable until stop() returns. `sleeper` null: the real one.
    static GlossaryState start(pre_analysis::PreAnalysisConfig config,
                               std::vector<pre_analysis::ChunkUri> uris,
                               platform::CancelCheck cancelled, utils::Sleeper* sleeper = nullptr);

    // Waits for the thread once (later callers read the cache) and never fails: a failed,
    // cancelled or crashed pre-analysis gives the empty result in "auto" (with the failure,
    // when it was not cancelled).
    AnalysisResult get() const;

    // Shows the waits Gemini asks the analysis for on `reporter`'s "analyzing" card, beside
    // `message` (null: nowhere any more). The reporter must outlive the showing.
    void show_waits_on(engine::ProgressReporter* reporter, engine::ProgressText message,
                       float progress) const;

    // Asks the thread to give up; returns at once.
    void request_stop() const;
    // Asks the thread to give up and waits for it to end. Safe to call more than once.
    void stop() const;

  private:
    explicit GlossaryState(std::shared_ptr<detail::GlossaryShared> shared)
        : shared_(std::move(shared)) {}
    std::shared_ptr<detail::GlossaryShared> shared_;
};

// The analyzing stage: reports "analyzing", stops with "Cancelled" when asked to, takes the
// pre-analysis result (or the task's language when none ran; an explicit language of the
// task wins over the detected one) and stores a non-empty
// glossary and speaker list for the group. A store that cannot be opened fails the stage; a
// row that cannot be written only costs that table's remaining rows (logged at warning).
Result<AnalysisResult> run_analyzing_stage(core::EventSink* window, std::string_view group_id,
                                           const std::optional<GlossaryState>& glossary,
                                           std::string_view primary_language,
                                           engine::ProgressReporter& reporter);

}  // namespace tarnwick::commands::ai_subtitles
