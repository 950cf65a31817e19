/*
 * Records the failure of a subtask and tells the window about it. The error is built once and then
 * goes through up to three stages, each tried when the one before did not store it: a retried
 * write through the manager, a single write through a manager made directly on the shared pool,
 * and a note in memory that the retrier thread stores later. The closing event is sent last,
 * whichever stage was reached.
 */
#include "commands/ai_subtitles/scheduler/failure_marking.h"

#include <string>

#include "commands/ai_subtitles/log_names.h"
#include "commands/ai_subtitles/model/subtask_error_builder.h"
#include "commands/ai_subtitles/scheduler/end_retry.h"
#include "commands/ai_subtitles/store/active_subtasks.h"
#include "commands/ai_subtitles/store/manager.h"
#include "commands/ai_subtitles/store/unstored_ends.h"
#include "database/database.h"
#include "logger/log.h"
#include "utils/utf8.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

// "[Sub:Task <first eight characters>] ", never cut inside a character.
class TaskLog {
  public:
    explicit TaskLog(std::string_view subtask_id)
        : prefix_("[Sub:Task " + std::string(utils::utf8_prefix(subtask_id, 8)) + "] ") {}
    void error(std::string_view text) const { logger::error(kTarget, prefix_ + std::string(text)); }
    void warn(std::string_view text) const { logger::warn(kTarget, prefix_ + std::string(text)); }

  private:
    std::string prefix_;
};

// Sends the event if there is a window. An exception from the sink is logged and goes no further,
// so a failed send does not disturb the run's thread.
void emit_closing(core::EventSink* window, std::string_view event,
                  const utils::OrderedJson& payload, const TaskLog& log) {
    if (window == nullptr)
        return;
    try {
        window->emit(event, utils::dump_json(payload));
    } catch (const std::exception& e) {
        log.warn("Failed to emit " + std::string(event) + " event: " + e.what());
    } catch (...) {
        log.warn("Failed to emit " + std::string(event) + " event: unknown error");
    }
}

}  // namespace

void mark_subtask_failed(core::EventSink* window, const SubTask& subtask, const Error& failure) {
    const std::string& error_text = failure.message;
    const SubTaskError error = build_subtask_error(failure);
    const std::string user_message = error.user_message.value_or("");
    const std::vector<std::string> user_actions = error.user_actions;
    const bool recoverable = error.is_recoverable;
    const TaskLog log(subtask.id);
    // Carries the result from stage to stage; each later stage is skipped once this is true.
    bool persisted = false;

    // The move skips the pending dependants and derives the group with the failed row. A row
    // that is no longer processing (cancelled meanwhile) keeps its state.
    if (auto manager = AiSubtitlesManager::from_db(window); !manager) {
        // Logged and not returned, so the fallback below still gets its chance.
        log.error("Failed to initialize manager while marking failure: " + manager.error().message);
    } else if (auto failed =
                   retry_final_write([&] { return manager->fail_subtask(subtask.id, error); });
               failed) {
        // Success means that the call returned no error; what it returned is not looked at.
        persisted = true;
    } else {
        log.error("Failed to persist failed status via manager: " + failed.error().message);
    }

    if (!persisted) {
        // The fallback makes one attempt, without the retries of the first write, and also asks
        // for the phase to be cleared. It calls the same fail_subtask, on a manager that takes
        // over the pool handle obtained here.
        if (auto pool = database::get_db(); !pool) {
            log.error("Failed to get DB for fallback failed-state persistence: " +
                      pool.error().text());
        } else if (auto done = AiSubtitlesManager(std::move(*pool), window)
                                   .fail_subtask(subtask.id, error, /*clear_phase=*/true);
                   done) {
            persisted = true;
            log.warn("Applied fallback failed-state persistence");
        } else {
            log.error("Fallback failed-state persistence failed: " + done.error().message);
        }
    }

    if (!persisted) {
        // The row says "processing" with no run behind it: remembered, so it holds no lane,
        // the retry may reset it and a later pass stores the failure.
        log.error("Failed to persist failed state; kept in memory until it can be stored");
        // The empty output marks this end as a failure: when it is stored later, the announcement
        // skips the completed event and sends just the scheduler check. The original failure is
        // kept, not the error built from it. The window pointer is kept too and used from the
        // retrier's thread, so the window must live until then.
        unstored_ends().remember(
            UnstoredEnd{subtask.id, subtask.group_id, std::nullopt, failure, window, {}, {}});
        // Called after the end is remembered, because the retrier stops when it looks and finds
        // nothing remembered. If it is already running, or the program is quitting, this call does
        // nothing.
        keep_storing_unstored_ends();
    }

    // Carries both the raw error text and the message meant for the user, which is an empty string
    // when the built error has none. The event does not say whether the failure was stored.
    utils::OrderedJson payload = utils::OrderedJson::object();
    payload["error"] = error_text;
    payload["group_id"] = subtask.group_id;
    payload["is_recoverable"] = recoverable;
    payload["subtask_id"] = subtask.id;
    payload["user_actions"] = user_actions;
    payload["user_message"] = user_message;
    // Sent after the attempts to store, so when one succeeded a listener that reads the row on
    // this event finds the outcome already written.
    emit_closing(window, kSubtaskFailedEvent, payload, log);
}

}  // namespace tarnwick::commands::ai_subtitles
