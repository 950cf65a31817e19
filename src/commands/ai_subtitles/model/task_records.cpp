#include "commands/ai_subtitles/model/task_records.h"

#include "commands/ai_subtitles/model/json_write.h"

#include <cmath>
#include <type_traits>
#include <utility>

namespace tarnwick::commands::ai_subtitles {

namespace {

// A copy of the value from a const record, a move from an expiring one.
template <typename O>
utils::OrderedJson or_null(O&& value) {
    return value ? utils::OrderedJson(*std::forward<O>(value)) : utils::OrderedJson(nullptr);
}

template <typename T>
utils::OrderedJson record_or_null(const std::optional<T>& value) {
    return value ? value->to_json() : utils::OrderedJson(nullptr);
}

template <typename Group>
utils::OrderedJson group_json(Group&& g) {
    utils::OrderedJson out = json_object(8);
    out["id"] = std::forward<Group>(g).id;
    out["source_file"] = std::forward<Group>(g).source_file;
    out["source_type"] = ai_subtitles::to_json(g.source_type);
    out["status"] = ai_subtitles::to_json(g.status);
    out["metadata"] = record_or_null(g.metadata);
    out["created_at"] = g.created_at;
    out["updated_at"] = g.updated_at;
    out["completed_at"] = or_null(g.completed_at);
    return out;
}

template <typename Task>
utils::OrderedJson subtask_json(Task&& t) {
    utils::OrderedJson out = json_object(13);
    out["id"] = std::forward<Task>(t).id;
    out["group_id"] = std::forward<Task>(t).group_id;
    out["task_type"] = ai_subtitles::to_json(t.task_type);
    out["status"] = ai_subtitles::to_json(t.status);
    out["depends_on"] = or_null(std::forward<Task>(t).depends_on);
    out["input"] = record_or_null(t.input);
    out["output"] = record_or_null(t.output);
    out["options"] = record_or_null(t.options);
    out["error"] = record_or_null(t.error);
    out["phase"] = or_null(std::forward<Task>(t).phase);
    out["created_at"] = t.created_at;
    out["started_at"] = or_null(t.started_at);
    out["completed_at"] = or_null(t.completed_at);
    return out;
}

template <typename Listed>
utils::OrderedJson listed_json(Listed&& g) {
    utils::OrderedJson out = json_object(2);
    out["group"] = group_json(std::forward<Listed>(g).group);
    utils::OrderedJson list = utils::OrderedJson::array();
    list.get_ref<utils::OrderedJson::array_t&>().reserve(g.subtasks.size());
    for (auto& subtask : g.subtasks) {
        if constexpr (std::is_lvalue_reference_v<Listed>)
            list.push_back(subtask_json(subtask));
        else
            list.push_back(subtask_json(std::move(subtask)));
    }
    out["subtasks"] = std::move(list);
    return out;
}

template <typename T>
void append_record_or_null(std::string& out, const std::optional<T>& value) {
    if (value)
        append_json_value(out, value->to_json());
    else
        out += "null";
}

void append_text_or_null(std::string& out, const std::optional<std::string>& value) {
    if (value)
        append_json_string(out, *value);
    else
        out += "null";
}

void append_int_or_null(std::string& out, const std::optional<std::int64_t>& value) {
    if (value)
        append_json_int(out, *value);
    else
        out += "null";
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

utils::OrderedJson TaskGroup::to_json() const& {
    return group_json(*this);
}

utils::OrderedJson TaskGroup::to_json() && {
    return group_json(std::move(*this));
}

std::string TaskGroup::to_json_text() const {
    std::string out;
    append_json(out);
    return out;
}

void TaskGroup::append_json(std::string& out) const {
    out += R"({"id":)";
    append_json_string(out, id);
    out += R"(,"source_file":)";
    append_json_string(out, source_file);
    out += R"(,"source_type":)";
    append_json_string(out, to_text(source_type));
    out += R"(,"status":)";
    append_json_string(out, to_text(status));
    out += R"(,"metadata":)";
    append_record_or_null(out, metadata);
    out += R"(,"created_at":)";
    append_json_int(out, created_at);
    out += R"(,"updated_at":)";
    append_json_int(out, updated_at);
    out += R"(,"completed_at":)";
    append_int_or_null(out, completed_at);
    out += '}';
}

utils::OrderedJson SubTask::to_json() const& {
    return subtask_json(*this);
}

utils::OrderedJson SubTask::to_json() && {
    return subtask_json(std::move(*this));
}

std::string SubTask::to_json_text() const {
    std::string out;
    append_json(out);
    return out;
}

void SubTask::append_json(std::string& out) const {
    out += R"({"id":)";
    append_json_string(out, id);
    out += R"(,"group_id":)";
    append_json_string(out, group_id);
    out += R"(,"task_type":)";
    append_json_string(out, to_text(task_type));
    out += R"(,"status":)";
    append_json_string(out, to_text(status));
    out += R"(,"depends_on":)";
    append_text_or_null(out, depends_on);
    out += R"(,"input":)";
    append_record_or_null(out, input);
    out += R"(,"output":)";
    append_record_or_null(out, output);
    out += R"(,"options":)";
    append_record_or_null(out, options);
    out += R"(,"error":)";
    append_record_or_null(out, error);
    out += R"(,"phase":)";
    append_text_or_null(out, phase);
    out += R"(,"created_at":)";
    append_json_int(out, created_at);
    out += R"(,"started_at":)";
    append_int_or_null(out, started_at);
    out += R"(,"completed_at":)";
    append_int_or_null(out, completed_at);
    out += '}';
}

utils::OrderedJson TaskGroupWithSubtasks::to_json() const& {
    return listed_json(*this);
}

utils::OrderedJson TaskGroupWithSubtasks::to_json() && {
    return listed_json(std::move(*this));
}

std::string TaskGroupWithSubtasks::to_json_text() const {
    std::string out = R"({"group":)";
    group.append_json(out);
    out += R"(,"subtasks":[)";
    for (std::size_t i = 0; i < subtasks.size(); ++i) {
        if (i > 0)
            out += ',';
        subtasks[i].append_json(out);
    }
    out += "]}";
    return out;
}

}  // namespace tarnwick::commands::ai_subtitles
