/*
 * Marks one subtask as completed in the database with its output and time, then announces it to
 * listeners. The event is sent only after the update has changed a row, so a failed write (a
 * DB_ERROR) or an unknown id (false) announces nothing.
 */
#include "commands/ai_subtitles/store/manager.h"
#include "commands/ai_subtitles/store/store_faults.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

inline constexpr std::string_view kSubtaskCompletedEvent = "ai-subtitles:subtask-completed";

constexpr std::string_view kCompleteSubtaskSql = R"(
            UPDATE ai_subtasks
            SET status = 'completed', output = ?, completed_at = ?
            WHERE id = ?
            )";

}  // namespace

ManagerResult<bool> AiSubtitlesManager::complete_subtask(std::string_view subtask_id,
                                                         const SubTaskOutput& output) const {
    // The JSON writer replaces invalid UTF-8 instead of failing, so there is nothing to report
    // for serialisation here.
    const std::string output_json = output.to_json_text();
    const std::int64_t now = utils::unix_seconds(clock_->now());
    // A fault taken here stands in for the write: the row stays as it was, and the caller gets the
    // same form of error as from a failed update.
    if (auto fault = store_faults().take_final_write_fault())
        return std::unexpected(
            ApiError("DB_ERROR", "Failed to complete subtask: " + fault->text()));
    auto done = pool_.execute(kCompleteSubtaskSql, output_json, now, subtask_id);
    if (!done)
        return std::unexpected(
            ApiError("DB_ERROR", "Failed to complete subtask: " + done.error().text()));
    // The update matches on the id alone, so zero changed rows means no row has it.
    if (*done == 0)
        return false;
    utils::OrderedJson payload = utils::OrderedJson::object();
    payload["output"] = output.to_json();
    payload["subtask_id"] = std::string(subtask_id);
    emit_event(kSubtaskCompletedEvent, payload);
    return true;
}

}  // namespace tarnwick::commands::ai_subtitles
