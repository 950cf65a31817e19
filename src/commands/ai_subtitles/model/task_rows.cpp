/*
 * Turns database rows into task records in two steps. from_row first copies the columns by name
 * into a raw row struct, and a single column that can't be read fails the whole row. to_task_group
 * or to_sub_task then interprets the stored texts, moving them out of the raw row and replacing
 * most unreadable ones with a default or an absent value. The functions ending in _from_row chain
 * both steps.
 */
#include "commands/ai_subtitles/model/task_rows.h"

#include <utility>

#include "utils/strict_json.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

// Reads columns by name, keeping the first failure.
class ColumnReader {
  public:
    // Keeps a reference to the row, so the reader must not outlive it.
    explicit ColumnReader(const database::Row& row) : row_(row) {}

    template <typename T>
    void read(std::string_view column, T& out) {
        // After a failure the remaining reads do nothing, which lets from_row list its columns
        // without a check after each. The skipped fields keep their initial values, and finish
        // returns the error in place of the half-filled struct.
        if (error_)
            return;
        auto value = row_.get<T>(column);
        if (!value) {
            error_ = std::move(value.error());
            return;
        }
        out = std::move(*value);
    }

    template <typename T>
    Result<T> finish(T value) const {
        if (error_)
            return std::unexpected(*error_);
        return value;
    }

  private:
    const database::Row& row_;
    std::optional<Error> error_;
};

// Plain names need no JSON decoding: the text compares as it is stored.
bool is_plain_text(std::string_view text) {
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // DEL and bytes from 0x80 up are not malformed, but they take the longer way through the
        // JSON parser as well.
        if (b < 0x20 || b >= 0x7F || c == '"' || c == '\\')
            return false;
    }
    return true;
}

// A NULL column and a text that doesn't read both give nullopt, and the read error is dropped, so
// callers can't tell the two apart.
template <typename T>
std::optional<T> payload(const std::optional<std::string>& column,
                         Result<T> (*read)(std::string_view)) {
    if (!column)
        return std::nullopt;
    auto value = read(*column);
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

}  // namespace

Result<std::size_t> enum_index_from_column(std::string_view text, const utils::EnumNames& names) {
    if (is_plain_text(text))
        return utils::enum_index_from_text(text, names);
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.push_back('"');
    quoted.append(text);
    quoted.push_back('"');
    auto node = utils::parse_json_node(quoted);
    if (!node)
        return std::unexpected(node.error());
    return utils::enum_index_from_json(*node, names);
}

// The type of each field decides what its column may hold: optional fields accept NULL, the others
// don't.
Result<TaskGroupRow> TaskGroupRow::from_row(const database::Row& row) {
    ColumnReader c(row);
    TaskGroupRow out;
    c.read("id", out.id);
    c.read("source_file", out.source_file);
    c.read("source_type", out.source_type);
    c.read("status", out.status);
    c.read("metadata", out.metadata);
    c.read("created_at", out.created_at);
    c.read("updated_at", out.updated_at);
    c.read("completed_at", out.completed_at);
    return c.finish(std::move(out));
}

Result<SubTaskRow> SubTaskRow::from_row(const database::Row& row) {
    ColumnReader c(row);
    SubTaskRow out;
    c.read("id", out.id);
    c.read("group_id", out.group_id);
    c.read("task_type", out.task_type);
    c.read("status", out.status);
    c.read("depends_on", out.depends_on);
    c.read("input", out.input);
    c.read("output", out.output);
    c.read("options", out.options);
    c.read("error", out.error);
    c.read("phase", out.phase);
    c.read("created_at", out.created_at);
    c.read("started_at", out.started_at);
    c.read("completed_at", out.completed_at);
    return c.finish(std::move(out));
}

// Takes the row by value so that its texts can be moved into the record.
TaskGroup to_task_group(TaskGroupRow row) {
    TaskGroup out;
    out.id = std::move(row.id);
    out.source_file = std::move(row.source_file);
    out.source_type = enum_from_column<SourceType>(row.source_type).value_or(SourceType::Media);
    out.status = enum_from_column<TaskGroupStatus>(row.status).value_or(TaskGroupStatus::Queued);
    out.metadata = payload<TaskGroupMetadata>(row.metadata, &TaskGroupMetadata::from_json_text);
    out.created_at = row.created_at;
    out.updated_at = row.updated_at;
    out.completed_at = row.completed_at;
    return out;
}

Result<SubTask> to_sub_task(SubTaskRow row) {
    // Checked before anything is moved. A fallback type would give the subtask the phases and keys
    // of different work, so the error is returned instead.
    auto task_type = enum_from_column<SubTaskType>(row.task_type);
    if (!task_type)
        return std::unexpected(task_type.error());
    SubTask out;
    out.id = std::move(row.id);
    out.group_id = std::move(row.group_id);
    out.task_type = *task_type;
    out.status = enum_from_column<SubTaskStatus>(row.status).value_or(SubTaskStatus::Pending);
    out.depends_on = std::move(row.depends_on);
    out.input = payload<SubTaskInput>(row.input, &SubTaskInput::from_json_text);
    out.output = payload<SubTaskOutput>(row.output, &SubTaskOutput::from_json_text);
    out.options = payload<SubTaskOptions>(row.options, &SubTaskOptions::from_json_text);
    out.error = payload<SubTaskError>(row.error, &SubTaskError::from_json_text);
    out.phase = std::move(row.phase);
    out.created_at = row.created_at;
    out.started_at = row.started_at;
    out.completed_at = row.completed_at;
    return out;
}

// Only the column reading can fail here, since to_task_group returns a plain record.
Result<TaskGroup> task_group_from_row(const database::Row& row) {
    auto raw = TaskGroupRow::from_row(row);
    if (!raw)
        return std::unexpected(raw.error());
    return to_task_group(std::move(*raw));
}

// The error can come from either step: a column that can't be read, or a task_type that names no
// known type.
Result<SubTask> sub_task_from_row(const database::Row& row) {
    auto raw = SubTaskRow::from_row(row);
    if (!raw)
        return std::unexpected(raw.error());
    return to_sub_task(std::move(*raw));
}

}  // namespace tarnwick::commands::ai_subtitles
