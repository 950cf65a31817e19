/*
 * Turns the steps of a running subtask into progress events for the window and a stored phase in
 * the database. A progress report passes a cancel check, queues its phase if that has changed, and
 * then emits its event on the caller's thread. A background job takes the phases off the queue and
 * writes them, so the run does not wait for those writes. The reporter and the job share ownership
 * of the queue, so either may end first. The reporter's destructor closes it, and the job then
 * writes what is left and ends.
 */
#include "commands/ai_subtitles/store/progress_reporter.h"

#include <fmt/format.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <utility>

#include "commands/ai_subtitles/log_names.h"
#include "commands/ai_subtitles/model/notice_codes.h"
#include "commands/transcription_core/chunk_transcription.h"
#include "commands/ai_subtitles/store/manager.h"
#include "database/database.h"
#include "logger/log.h"
#include "platform/background_tasks.h"

namespace tarnwick::commands::ai_subtitles {

// The speech engine sends these wait codes; the interface's list of codes is notice_codes.h.
static_assert(transcription_core::kSpeechNoAnswerCode == notice_codes::kSpeechNoAnswer);
static_assert(transcription_core::kSpeechRateLimitWaitCode == notice_codes::kSpeechRateLimitWait);

namespace detail {

// The hand-off between the reporters of a run and its phase writer: unbounded, so a report
// never waits; closed by the reporter's destructor; the writer drains it and ends.
struct PhaseQueue {
    // Guards the deque and both flags.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> phases;
    bool sender_closed = false;
    // Set when the writer has ended or could not be started. From then on push refuses phases, so
    // the queue cannot grow with nobody to empty it.
    bool receiver_gone = false;

    // False when the writer is gone.
    bool push(std::string phase) {
        {
            std::lock_guard lock(mu);
            if (receiver_gone)
                return false;
            phases.push_back(std::move(phase));
        }
        // Signalled after the lock is let go, so the woken writer does not run straight into it.
        cv.notify_one();
        return true;
    }
    void close_sender() {
        {
            std::lock_guard lock(mu);
            sender_closed = true;
        }
        cv.notify_all();
    }
    // The flag and the clear share one lock with push, so no phase can slip in after the clear.
    void close_receiver() {
        std::lock_guard lock(mu);
        receiver_gone = true;
        phases.clear();
    }
    // The next phase, or nothing once the sender closed and everything was taken.
    std::optional<std::string> pop() {
        std::unique_lock lock(mu);
        // The condition is tested before sleeping, so a push or a close that came before this call
        // is not missed.
        cv.wait(lock, [&] { return !phases.empty() || sender_closed; });
        // Phases left at the close are still handed out: with two queued and the sender closed,
        // two calls return them and the third returns nothing.
        if (phases.empty())
            return std::nullopt;
        std::string next = std::move(phases.front());
        phases.pop_front();
        return next;
    }
};

}  // namespace detail

namespace {

// One phase at a time, in the order handed over, until the queue is closed and empty.
void run_phase_writer(const std::shared_ptr<detail::PhaseQueue>& queue, const std::string& id,
                      const std::string& tag, const database::Pool& pool) {
    try {
        while (auto phase = queue->pop()) {
            // Stored only while the row is processing: a late write after the run's end
            // changes nothing.
            auto done = AiSubtitlesManager(pool, nullptr).record_phase(id, *phase);
            // A failed write costs only its own phase: the loop goes on with the next one.
            if (!done)
                logger::debug(kTarget, task_prefix(tag) + " Failed to persist phase " + *phase +
                                           ": " + done.error().message);
        }
    } catch (...) {
        // A writer that cannot go on drops what is left; reporting carries on without it.
    }
    // Runs after an exception as well as after a normal drain, so a reporter still at work learns
    // from push that its phases are no longer taken.
    queue->close_receiver();
}

}  // namespace

std::string task_prefix(std::string_view tag) {
    return "[Sub:Task " + std::string(tag) + "]";
}

// Matches the exact text; a phase that is not in the table simply has no label.
std::optional<std::string_view> phase_label_for(std::string_view phase) {
    for (const PhaseLabel& entry : kPhaseLabels)
        if (entry.phase == phase)
            return entry.label;
    return std::nullopt;
}

// The keys set here are present in every payload, with null for a value that was not given, so the
// shape stays the same from one report to the next.
utils::Json progress_payload(std::string_view subtask_id, std::string_view group_id,
                             std::string_view phase, std::string_view message,
                             std::optional<float> progress,
                             std::optional<std::string_view> phase_label,
                             std::optional<std::uint32_t> current_step,
                             std::optional<std::uint32_t> total_steps) {
    utils::Json payload = utils::Json::object();
    payload["subtask_id"] = std::string(subtask_id);
    payload["group_id"] = std::string(group_id);
    payload["phase"] = std::string(phase);
    payload["phase_label"] = phase_label ? utils::Json(std::string(*phase_label)) : utils::Json();
    payload["message"] = std::string(message);
    // JSON has no form for NaN or infinity, so such a progress goes out as null, just like an
    // absent one.
    payload["progress"] = progress && std::isfinite(*progress)
                              ? utils::Json(static_cast<double>(*progress))
                              : utils::Json();
    payload["current_step"] = current_step ? utils::Json(*current_step) : utils::Json();
    payload["total_steps"] = total_steps ? utils::Json(*total_steps) : utils::Json();
    return payload;
}

std::string progress_percent_text(std::optional<float> progress) {
    if (!progress)
        return {};
    // Progress is a fraction: 0.426 gives " (43%)". It is not clamped, so 1.2 would give "
    // (120%)".
    const float percent = *progress * 100.0f;
    return fmt::format(" ({:.0f}%)", percent);
}

// The tag is cut from the member subtask_id_, since the parameter has been moved from by then;
// subtask_id_ must therefore stay declared before tag_ in the class. Without a pool there is no
// queue: events still go out, but no phase is stored.
SubtaskProgressReporter::SubtaskProgressReporter(core::EventSink* window, std::string subtask_id,
                                                 std::string group_id, CancelReceiver cancel,
                                                 std::optional<std::string> initial_phase,
                                                 std::optional<database::Pool> phase_pool)
    : window_(window),
      subtask_id_(std::move(subtask_id)),
      tag_(short_id(subtask_id_)),
      group_id_(std::move(group_id)),
      cancel_(std::move(cancel)),
      last_sent_phase_(std::move(initial_phase)) {
    if (!phase_pool)
        return;
    queue_ = std::make_shared<detail::PhaseQueue>();
    // The job holds its own share of the queue and copies of the id, tag and pool, nothing of the
    // reporter itself, so it can go on after the reporter is destroyed.
    const bool started = platform::background_tasks().spawn(
        "phase-writer", [queue = queue_, id = subtask_id_, tag = tag_, pool = *phase_pool] {
            run_phase_writer(queue, id, tag, pool);
        });
    // With no job to empty it, the queue refuses every push from the start.
    if (!started)
        queue_->close_receiver();
}

// Closes the queue without waiting for the writer, so the last phases may be written after the
// reporter is gone.
SubtaskProgressReporter::~SubtaskProgressReporter() {
    if (queue_)
        queue_->close_sender();
}

std::shared_ptr<SubtaskProgressReporter> SubtaskProgressReporter::for_run(core::EventSink* window,
                                                                          const SubTask& subtask,
                                                                          CancelReceiver cancel) {
    std::optional<database::Pool> pool;
    if (auto db = database::get_db())
        pool = std::move(*db);
    else
        logger::warn(kTarget, task_prefix(short_id(subtask.id)) +
                                  " Failed to get database for phase persistence, continuing "
                                  "without persisted phase: " +
                                  db.error().text());
    // The phase already in the row counts as the last one sent, so a run that begins by reporting
    // that same phase does not queue it again.
    return std::make_shared<SubtaskProgressReporter>(
        window, subtask.id, subtask.group_id, std::move(cancel), subtask.phase, std::move(pool));
}

void SubtaskProgressReporter::report_phase(std::string_view phase, std::string_view message,
                                           std::optional<float> progress,
                                           std::optional<std::string_view> phase_label,
                                           std::optional<std::uint32_t> current_step,
                                           std::optional<std::uint32_t> total_steps) {
    report(phase, message, progress, phase_label, current_step, total_steps, nullptr);
}

void SubtaskProgressReporter::report_wait(
    std::string_view phase, const engine::ProgressText& message, std::optional<float> progress,
    std::optional<std::string_view> phase_label, std::optional<std::uint32_t> current_step,
    std::optional<std::uint32_t> total_steps, const utils::Notice& notice) {
    // Words without a code are passed as null, and the payload then carries the message only as
    // plain text.
    report(phase, message.text, progress, phase_label, current_step, total_steps, &notice,
           message.words.code.empty() ? nullptr : &message.words);
}

void SubtaskProgressReporter::report_progress(std::string_view phase,
                                              const engine::ProgressText& message,
                                              std::optional<float> progress,
                                              std::optional<std::string_view> phase_label,
                                              std::optional<std::uint32_t> current_step,
                                              std::optional<std::uint32_t> total_steps) {
    report(phase, message.text, progress, phase_label, current_step, total_steps, nullptr,
           message.words.code.empty() ? nullptr : &message.words);
}

// The shared path of the three public progress reports. The phase is queued before the event is
// emitted, so a window that fails cannot keep a phase from being stored.
void SubtaskProgressReporter::report(std::string_view phase, std::string_view message,
                                     std::optional<float> progress,
                                     std::optional<std::string_view> phase_label,
                                     std::optional<std::uint32_t> current_step,
                                     std::optional<std::uint32_t> total_steps,
                                     const utils::Notice* notice, const utils::Notice* words) {
    // After a cancel the row is the cancel's: no phase is stored and no progress shown.
    if (check_cancelled(cancel_))
        return;
    try {
        if (logger::enabled(logger::Level::Debug, kTarget))
            logger::debug(kTarget, task_prefix(tag_) + " " + std::string(phase) + " - " +
                                       std::string(message) + progress_percent_text(progress));
        if (queue_) {
            // The comparison and the push happen under one lock, so two threads reporting the same
            // new phase queue it once. Only changes are queued: after "a", the reports "a", "b",
            // "b" push a single "b". The last phase is updated only when the push was accepted, so
            // a refused one is tried again at the next report.
            std::lock_guard lock(phase_mu_);
            if (!last_sent_phase_ || *last_sent_phase_ != phase) {
                if (queue_->push(std::string(phase)))
                    last_sent_phase_ = std::string(phase);
                else
                    logger::debug(kTarget, task_prefix(tag_) +
                                               " Phase persistence worker unavailable, skipped "
                                               "phase " +
                                               std::string(phase));
            }
        }
        // Sent for a repeated phase as well, since its message or progress may have moved on. The
        // phase lock is already released here, so a slow window does not hold up other threads at
        // it.
        utils::Json payload = progress_payload(subtask_id_, group_id_, phase, message, progress,
                                               phase_label, current_step, total_steps);
        // Unlike the payload's other keys, the two notices are left out altogether when there is
        // none.
        if (notice != nullptr)
            payload["notice"] = utils::Json(notice->to_json());
        if (words != nullptr)
            payload["message_notice"] = utils::Json(words->to_json());
        emit(kProgressEvent, payload);
    } catch (...) {
        // Reporting never fails its caller.
    }
}

// Goes to the log only: no event is emitted and the stored phase stays as it is.
void SubtaskProgressReporter::report_error(std::string_view message) {
    // A user's cancel is no fault.
    if (check_cancelled(cancel_)) {
        logger::info(kTarget, task_prefix(tag_) + " Stopped: " + std::string(message));
        return;
    }
    logger::error(kTarget, task_prefix(tag_) + " Error: " + std::string(message));
}

bool SubtaskProgressReporter::is_cancelled() {
    return check_cancelled(cancel_);
}

// Sends a piece of refined text as its own event, apart from the progress events; it neither
// queues a phase nor changes the last one sent.
void SubtaskProgressReporter::report_refined_chunk(std::string_view chunk_type,
                                                   std::string_view content,
                                                   std::optional<utils::Json> metadata) {
    if (check_cancelled(cancel_))
        return;
    try {
        utils::Json payload = utils::Json::object();
        payload["subtask_id"] = subtask_id_;
        payload["group_id"] = group_id_;
        payload["chunk_type"] = std::string(chunk_type);
        payload["content"] = std::string(content);
        payload["metadata"] = metadata ? std::move(*metadata) : utils::Json();
        emit(kStreamChunkEvent, payload);
    } catch (...) {
        // Reporting never fails its caller.
    }
}

// A reporter may have no window; logging and phase storage work the same without one.
void SubtaskProgressReporter::emit(std::string_view event, const utils::Json& payload) const {
    if (window_ == nullptr)
        return;
    try {
        window_->emit(event, utils::dump_json(payload));
    } catch (...) {
        // A lost progress event must not disturb the work.
    }
}

}  // namespace tarnwick::commands::ai_subtitles
