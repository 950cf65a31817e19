#pragma once

// The task-group commands of the interface: create, list, get and delete. Each builds a task
// manager for the call over the process database and sends its events through `window` (the
// invoking window's sink; null sends none).
//
// Reply forms: list, get and delete reject every failure with the bare message text; create
// rejects only when the database is not available and otherwise answers failures inside the
// envelope (DB_ERROR, or CREATE_SUBTASK_FAILED with details {"group_id": ...}).

#include <string>

#include "api_response/api_response.h"
#include "commands/ai_subtitles/model/create_request.h"
#include "core/event_sink.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

// Writes the group (queued) and its subtasks (pending) in one transaction and answers the
// created TaskGroupWithSubtasks. A non-blank output_dir (trimmed) replaces the metadata's.
Result<api_response::ApiResponse> create_ai_task_group(
    core::EventSink* window, const CreateTaskGroupRequest& req,
    const utils::Clock& clock = utils::system_clock());

// Every group, newest first, each with its subtasks oldest first.
Result<api_response::ApiResponse> list_ai_task_groups(core::EventSink* window);

// One group with its subtasks.
Result<api_response::ApiResponse> get_ai_task_group(core::EventSink* window,
                                                    const std::string& group_id);

// Signals the group's running subtasks, deletes the group (subtasks, glossary terms and speaker
// profiles go with it) and signals again, so a subtask claimed meanwhile stops too. Answers
// "data" null; an unknown id succeeds.
Result<api_response::ApiResponse> delete_ai_task_group(core::EventSink* window,
                                                       const std::string& group_id);

}  // namespace tarnwick::commands::ai_subtitles
