#include "commands/ai_subtitles/scheduler/group_cancel.h"

#include <algorithm>
#include <cstdint>

#include "commands/ai_subtitles/log_names.h"
#include "commands/ai_subtitles/scheduler/scheduler.h"
#include "commands/ai_subtitles/store/active_subtasks.h"
#include "commands/ai_subtitles/store/manager.h"
#include "logger/log.h"
#include "utils/json_text.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

std::string cancelled_error_json() {
    utils::OrderedJson error = utils::OrderedJson::object();
    error["code"] = "CANCELLED";
    error["message"] = "Task was cancelled by user";
    return utils::dump_json(error);
}

}  // namespace

Result<api_response::ApiResponse> cancel_ai_task_group(core::EventSink* window,
                                                       const std::string& group_id,
                                                       const utils::Clock& clock) {
    const std::string short_group(short_id(group_id));
    logger::info(kTarget, "[Sub:Cancel] Cancelling task group " + short_group);

    // Before any database work, so a running subtask can start stopping at once.
    const std::uint64_t signalled = cancel_group_subtasks(group_id);

    auto manager = AiSubtitlesManager::from_db(window, clock);
    if (!manager)
        return fail(manager.error().message);
    auto subtasks = manager->get_subtasks_by_group(group_id);
    if (!subtasks)
        return fail(subtasks.error().message);
    // A group whose every subtask has ended keeps its state: there is nothing to stop. A run
    // that was signalled may have stored its own cancel already; a group still open follows.
    const bool any_open = std::any_of(subtasks->begin(), subtasks->end(), [](const SubTask& t) {
        return t.status == SubTaskStatus::Pending || t.status == SubTaskStatus::Processing;
    });
    // A group still marked open with nothing open in it is set right by the cancel too.
    bool group_open = false;
    if (auto group = manager->get_task_group(group_id)) {
        group_open = group->status == TaskGroupStatus::Queued ||
                     group->status == TaskGroupStatus::Processing;
    }
    if (!any_open && !group_open && !subtasks->empty()) {
        logger::info(kTarget, "[Sub:Cancel] Task group " + short_group + " has nothing to cancel");
        return api_response::ApiResponse::fail("NOTHING_TO_CANCEL", std::string(kNothingToCancel));
    }

    // Every open subtask and the group in one move: the group's status is derived from what
    // its subtasks now say, so a claim or a run's end racing the cancel cannot leave it open.
    const std::int64_t now = utils::unix_seconds(clock.now());
    auto cancelled =
        manager->cancel_group(group_id, kCancelledByUserPhase, cancelled_error_json(), now);
    if (!cancelled)
        return fail(cancelled.error().message);
    // The run's entry stays until the run has unwound (it removes it itself), so the subtask
    // cannot be started again beside it.
    const std::size_t stopped = cancelled->stopped;

    logger::info(kTarget, "[Sub:Cancel] Task group " + short_group + " cancelled | " +
                              std::to_string(stopped) + " subtask(s) stopped, " +
                              std::to_string(signalled) + " signal(s) sent");

    utils::OrderedJson group_event = utils::OrderedJson::object();
    group_event["group_id"] = group_id;
    group_event["status"] = std::string(to_text(cancelled->status));
    manager->emit_event(kGroupUpdatedEvent, group_event);

    utils::OrderedJson check = utils::OrderedJson::object();
    check["group_id"] = group_id;
    check["reason"] = "group_cancelled";
    emit_scheduler_check(window, check);
    return api_response::ApiResponse::ok_empty();
}

}  // namespace tarnwick::commands::ai_subtitles
