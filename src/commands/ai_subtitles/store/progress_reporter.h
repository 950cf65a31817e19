#pragma once

// The progress reporter of one running subtask. Everything that works for the subtask (the
// speech engine, the pipeline, translation, burn-in, the runner's arms) reports through it:
// each report becomes an "ai-subtask:progress" event, and each change of phase is handed to a
// small background writer that stores the phase in the subtask's row, so reporting never
// waits for the database and a repeated phase costs no write.
//
//   auto reporter = SubtaskProgressReporter::for_run(window, subtask, receiver.subscribe());
//   reporter->report_phase("transcribing", "Transcribing speech...", 0.2f,
//                          "phases.transcribing", std::nullopt, std::nullopt);
//   if (reporter->is_cancelled()) return fail("Cancelled");
//
// Releasing the last owner closes the writer's queue; the writer ends once it has written
// what it was given (its last writes may land after the run ended and then change nothing,
// because a phase is only stored while the row is "processing").

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/ai_subtitles/model/shared_records.h"
#include "commands/ai_subtitles/model/task_records.h"
#include "commands/ai_subtitles/store/active_subtasks.h"
#include "core/event_sink.h"
#include "database/pool.h"
#include "engine/engine_types.h"
#include "utils/json_text.h"

namespace tarnwick::commands::ai_subtitles {

inline constexpr std::string_view kProgressEvent = "ai-subtask:progress";
inline constexpr std::string_view kStreamChunkEvent = "ai-subtask:stream-chunk";

// The phase ids the back end reports and the label key that goes with each (the interface
// shows "phases.<camelCase>"; converting shares the label of preparing, and the end of a
// speech-to-text run carries "status.completed").
struct PhaseLabel {
    std::string_view phase;
    std::string_view label;
};
inline constexpr PhaseLabel kPhaseLabels[] = {
    {"preparing", "phases.preparing"},
    {"converting", "phases.preparing"},
    {"extracting", "phases.extracting"},
    {"transcribing", "phases.transcribing"},
    {"uploading", "phases.uploading"},
    {"analyzing", "phases.analyzing"},
    {"refining", "phases.refining"},
    {"saving", "phases.saving"},
    {"generating", "phases.generating"},
    {"translating", "phases.translating"},
    {"preparing_video", "phases.preparingVideo"},
    {"probing", "phases.probing"},
    {"rendering", "phases.rendering"},
    {"verifying", "phases.verifying"},
    {"completed", "status.completed"},
};

// The label key of a known phase id; nothing for any other text.
std::optional<std::string_view> phase_label_for(std::string_view phase);

// The "ai-subtask:progress" payload: all eight keys, in ascending order of their names. The
// progress is the single-precision value widened (null when absent or not finite).
utils::Json progress_payload(std::string_view subtask_id, std::string_view group_id,
                             std::string_view phase, std::string_view message,
                             std::optional<float> progress,
                             std::optional<std::string_view> phase_label,
                             std::optional<std::uint32_t> current_step,
                             std::optional<std::uint32_t> total_steps);

// "[Sub:Task <tag>]": how a task's log lines begin.
std::string task_prefix(std::string_view tag);

// " (45%)" for 0.45 (the percentage computed in single precision, no decimals); "" for none.
std::string progress_percent_text(std::optional<float> progress);

namespace detail {
struct PhaseQueue;
}

class SubtaskProgressReporter final : public engine::ProgressReporter,
                                      public StreamingProgressReporter {
  public:
    // `phase_pool` absent: phases are reported but never stored. `initial_phase` is the phase
    // the row carried when the run began; reporting it again first costs no write.
    SubtaskProgressReporter(core::EventSink* window, std::string subtask_id, std::string group_id,
                            CancelReceiver cancel, std::optional<std::string> initial_phase,
                            std::optional<database::Pool> phase_pool);
    ~SubtaskProgressReporter() override;
    SubtaskProgressReporter(const SubtaskProgressReporter&) = delete;
    SubtaskProgressReporter& operator=(const SubtaskProgressReporter&) = delete;

    // The reporter of a run: over the process database when it can be had, else (with a
    // warning) without phase persistence.
    static std::shared_ptr<SubtaskProgressReporter> for_run(core::EventSink* window,
                                                            const SubTask& subtask,
                                                            CancelReceiver cancel);

    void report_phase(std::string_view phase, std::string_view message,
                      std::optional<float> progress, std::optional<std::string_view> phase_label,
                      std::optional<std::uint32_t> current_step,
                      std::optional<std::uint32_t> total_steps) override;
    // The progress event carries the notice as "notice" ({"code", "params"}) and the phase's
    // own message, when it has a code, as "message_notice"; a plain report has no "notice",
    // which the interface reads as the wait being over.
    using engine::ProgressReporter::report_wait;
    void report_wait(std::string_view phase, const engine::ProgressText& message,
                     std::optional<float> progress, std::optional<std::string_view> phase_label,
                     std::optional<std::uint32_t> current_step,
                     std::optional<std::uint32_t> total_steps,
                     const utils::Notice& notice) override;
    // The progress event carries the message's code as "message_notice" ({"code", "params"}).
    void report_progress(std::string_view phase, const engine::ProgressText& message,
                         std::optional<float> progress, std::optional<std::string_view> phase_label,
                         std::optional<std::uint32_t> current_step,
                         std::optional<std::uint32_t> total_steps) override;
    void report_error(std::string_view message) override;
    // True once the run's cancel signal was sent, at this and every later call (the signal is
    // sticky, so no poller can swallow it for the others). Never waits.
    bool is_cancelled() override;

    void report_refined_chunk(std::string_view chunk_type, std::string_view content,
                              std::optional<utils::Json> metadata) override;

    core::EventSink* window() const { return window_; }
    const std::string& subtask_id() const { return subtask_id_; }
    const std::string& group_id() const { return group_id_; }
    // Whether phases are being stored.
    bool persists_phases() const { return queue_ != nullptr; }

  private:
    void report(std::string_view phase, std::string_view message, std::optional<float> progress,
                std::optional<std::string_view> phase_label,
                std::optional<std::uint32_t> current_step, std::optional<std::uint32_t> total_steps,
                const utils::Notice* notice, const utils::Notice* words = nullptr);
    void emit(std::string_view event, const utils::Json& payload) const;

    core::EventSink* window_;
    std::string subtask_id_;
    std::string tag_;
    std::string group_id_;
    CancelReceiver cancel_;
    std::shared_ptr<detail::PhaseQueue> queue_;
    // Held only for the comparison and the hand-off, so concurrent reporters hand phases to
    // the writer in one order and never the same one twice in a row.
    std::mutex phase_mu_;
    std::optional<std::string> last_sent_phase_;
};

}  // namespace tarnwick::commands::ai_subtitles
