#include "commands/ai_subtitles/model/task_records.h"

#include "commands/ai_subtitles/model/json_write.h"

#include <cmath>

namespace tarnwick::commands::ai_subtitles {

namespace {

template <typename T>
utils::OrderedJson or_null(const std::optional<T>& value) {
    return value ? utils::OrderedJson(*value) : utils::OrderedJson(nullptr);
}

template <typename T>
utils::OrderedJson record_or_null(const std::optional<T>& value) {
    return value ? value->to_json() : utils::OrderedJson(nullptr);
}

}  // namespace

utils::OrderedJson TaskGroupMetadata::to_json() const {
    utils::OrderedJson out = json_object(5);
    if (duration) {
        out["duration"] =
            std::isfinite(*duration) ? utils::OrderedJson(*duration) : utils::OrderedJson(nullptr);
    }
    if (file_size)
        out["file_size"] = *file_size;
    if (subtitle_count)
        out["subtitle_count"] = *subtitle_count;
    if (language)
        out["language"] = *language;
    if (output_dir)
        out["output_dir"] = *output_dir;
    return out;
}

std::string TaskGroupMetadata::to_json_text() const {
    return utils::dump_json(to_json());
}

Result<TaskGroupMetadata> TaskGroupMetadata::from_json(const utils::JsonNode& node) {
    using namespace utils::json_value;
    utils::RecordReader r(node, "struct TaskGroupMetadata",
                          {"duration", "file_size", "subtitle_count", "language", "output_dir"});
    TaskGroupMetadata out;
    r.optional("duration", out.duration, f64);
    r.optional("file_size", out.file_size, i64);
    r.optional("subtitle_count", out.subtitle_count, i32);
    r.optional("language", out.language, text);
    r.optional("output_dir", out.output_dir, text);
    return r.finish(std::move(out));
}

Result<TaskGroupMetadata> TaskGroupMetadata::from_json(const utils::Json& value) {
    return from_json(utils::JsonNode::from(value));
}

Result<TaskGroupMetadata> TaskGroupMetadata::from_json_text(std::string_view text) {
    return utils::read_json_text(text, [](const utils::JsonNode& n) { return from_json(n); });
}

utils::OrderedJson TaskGroup::to_json() const {
    utils::OrderedJson out = json_object(8);
    out["id"] = id;
    out["source_file"] = source_file;
    out["source_type"] = ai_subtitles::to_json(source_type);
    out["status"] = ai_subtitles::to_json(status);
    out["metadata"] = record_or_null(metadata);
    out["created_at"] = created_at;
    out["updated_at"] = updated_at;
    out["completed_at"] = or_null(completed_at);
    return out;
}

std::string TaskGroup::to_json_text() const {
    return utils::dump_json(to_json());
}

utils::OrderedJson SubTask::to_json() const {
    utils::OrderedJson out = json_object(13);
    out["id"] = id;
    out["group_id"] = group_id;
    out["task_type"] = ai_subtitles::to_json(task_type);
    out["status"] = ai_subtitles::to_json(status);
    out["depends_on"] = or_null(depends_on);
    out["input"] = record_or_null(input);
    out["output"] = record_or_null(output);
    out["options"] = record_or_null(options);
    out["error"] = record_or_null(error);
    out["phase"] = or_null(phase);
    out["created_at"] = created_at;
    out["started_at"] = or_null(started_at);
    out["completed_at"] = or_null(completed_at);
    return out;
}

std::string SubTask::to_json_text() const {
    return utils::dump_json(to_json());
}

utils::OrderedJson TaskGroupWithSubtasks::to_json() const {
    utils::OrderedJson out = json_object(2);
    out["group"] = group.to_json();
    utils::OrderedJson list = utils::OrderedJson::array();
    for (const auto& subtask : subtasks)
        list.push_back(subtask.to_json());
    out["subtasks"] = std::move(list);
    return out;
}

std::string TaskGroupWithSubtasks::to_json_text() const {
    return utils::dump_json(to_json());
}

}  // namespace tarnwick::commands::ai_subtitles
