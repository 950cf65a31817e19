#pragma once

// Rows of ai_task_groups and ai_subtasks exactly as stored, and their conversion into the
// task records. Reading is forgiving where a row can still be shown: unknown status or source
// texts fall back to the first value, and a payload column that does not read as its record
// is taken as absent (the stored text stays as it is). Only an unknown task_type fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/ai_subtitles/model/task_records.h"
#include "database/value.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

struct TaskGroupRow {
    std::string id;
    std::string source_file;
    std::string source_type;
    std::string status;
    std::optional<std::string> metadata;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> completed_at;

    // Takes each column by name from a row that selects all columns of the table. A missing
    // column, NULL in a required one or a value of another storage class fails with the
    // decoding error, which names the column.
    static Result<TaskGroupRow> from_row(const database::Row& row);
};

struct SubTaskRow {
    std::string id;
    std::string group_id;
    std::string task_type;
    std::string status;
    std::optional<std::string> depends_on;
    std::optional<std::string> input;
    std::optional<std::string> output;
    std::optional<std::string> options;
    std::optional<std::string> error;
    std::optional<std::string> phase;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> completed_at;

    static Result<SubTaskRow> from_row(const database::Row& row);
};

// Never fails: an unknown source type reads as media, an unknown status as queued, and
// metadata that does not read is absent.
TaskGroup to_task_group(TaskGroupRow row);

// Fails only when task_type holds no SubTaskType name, with the reader's error. An unknown
// status reads as pending; input, output, options and error that do not read are absent.
Result<SubTask> to_sub_task(SubTaskRow row);

// Row reading and conversion in one step.
Result<TaskGroup> task_group_from_row(const database::Row& row);
Result<SubTask> sub_task_from_row(const database::Row& row);

// An enumeration column: the stored text is read as the body of a JSON string (escapes
// decoded, a double quote or control character makes it unreadable), then matched exactly.
template <NamedEnum E>
Result<E> enum_from_column(std::string_view text);

// Implemented for the task enumerations.
Result<std::size_t> enum_index_from_column(std::string_view text, const utils::EnumNames& names);

template <NamedEnum E>
Result<E> enum_from_column(std::string_view text) {
    auto index = enum_index_from_column(text, enum_names<E>());
    if (!index)
        return std::unexpected(index.error());
    return static_cast<E>(*index);
}

}  // namespace tarnwick::commands::ai_subtitles
