#pragma once

// Task groups and their subtasks as the rest of the back end and the interface see them. They
// are only ever built from database rows (task_rows.h) and written as JSON; the metadata is
// also read from the create request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ai_subtitles/model/subtask_error.h"
#include "commands/ai_subtitles/model/subtask_input.h"
#include "commands/ai_subtitles/model/subtask_options.h"
#include "commands/ai_subtitles/model/subtask_output.h"
#include "commands/ai_subtitles/model/task_enums.h"
#include "utils/json_text.h"
#include "utils/result.h"
#include "utils/strict_json.h"

namespace tarnwick::commands::ai_subtitles {

// Optional facts about a group's source; only the fields present are written.
struct TaskGroupMetadata {
    std::optional<double> duration;  // seconds; a non-finite value is written as null
    std::optional<std::int64_t> file_size;
    std::optional<std::int32_t> subtitle_count;
    std::optional<std::string> language;
    std::optional<std::string> output_dir;  // the group's chosen output folder

    utils::OrderedJson to_json() const;
    std::string to_json_text() const;
    static Result<TaskGroupMetadata> from_json(const utils::JsonNode& node);
    static Result<TaskGroupMetadata> from_json(const utils::Json& value);
    static Result<TaskGroupMetadata> from_json_text(std::string_view text);

    bool operator==(const TaskGroupMetadata&) const = default;
};

struct TaskGroup {
    std::string id;
    std::string source_file;
    SourceType source_type = SourceType::Media;
    TaskGroupStatus status = TaskGroupStatus::Queued;
    std::optional<TaskGroupMetadata> metadata;
    std::int64_t created_at = 0;  // Unix seconds
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> completed_at;

    // All eight keys, absent values as null. The rvalue form moves the texts out.
    utils::OrderedJson to_json() const&;
    utils::OrderedJson to_json() &&;
    // The same text as dumping to_json(), written without building it.
    std::string to_json_text() const;
    void append_json(std::string& out) const;

    bool operator==(const TaskGroup&) const = default;
};

struct SubTask {
    std::string id;
    std::string group_id;
    SubTaskType task_type = SubTaskType::Transcribe;
    SubTaskStatus status = SubTaskStatus::Pending;
    std::optional<std::string> depends_on;
    std::optional<SubTaskInput> input;
    std::optional<SubTaskOutput> output;
    std::optional<SubTaskOptions> options;
    std::optional<SubTaskError> error;
    std::optional<std::string> phase;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> completed_at;

    // All thirteen fields, absent values as null, then what the subtask will do
    // ("planned_phases", "required_keys", subtask_plan.h). The rvalue form moves the texts out.
    utils::OrderedJson to_json() const&;
    utils::OrderedJson to_json() &&;
    // The same text as dumping to_json(), written without building it.
    std::string to_json_text() const;
    void append_json(std::string& out) const;

    bool operator==(const SubTask&) const = default;
};

// The reply record of the list and get commands: the group nested under "group", its
// subtasks (oldest first, as loaded) under "subtasks".
struct TaskGroupWithSubtasks {
    TaskGroup group;
    std::vector<SubTask> subtasks;

    // The rvalue form moves the records' texts out (the list reply is built from records
    // read only for it).
    utils::OrderedJson to_json() const&;
    utils::OrderedJson to_json() &&;
    std::string to_json_text() const;

    bool operator==(const TaskGroupWithSubtasks&) const = default;
};

}  // namespace tarnwick::commands::ai_subtitles
