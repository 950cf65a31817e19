/*
 * Turns the JSON of a group creation into typed records. The Json and text overloads of the group
 * reader both end in its JsonNode overload, which names the group's fields in one place and hands
 * the items of its subtask list to the subtask reader. Failure is passed back in the Result, so
 * callers must check it before using the record.
 */
#include "commands/ai_subtitles/model/create_request.h"

namespace tarnwick::commands::ai_subtitles {

Result<CreateSubTaskRequest> CreateSubTaskRequest::from_json(const utils::JsonNode& node) {
    utils::RecordReader r(node, "struct CreateSubTaskRequest",
                          {"task_type", "depends_on_index", "input", "options"});
    CreateSubTaskRequest out;
    r.required_enum("task_type", out.task_type, enum_names<SubTaskType>());
    // The index is not compared with the list here, because this reader sees one subtask without
    // its siblings: a 5 in a request of two subtasks is handed on as 5.
    r.optional("depends_on_index", out.depends_on_index, utils::json_value::u64);
    r.optional_record("input", out.input, "internally tagged enum SubTaskInput",
                      [](const utils::JsonNode& n) { return SubTaskInput::from_json(n); });
    r.optional_record("options", out.options, "internally tagged enum SubTaskOptions",
                      [](const utils::JsonNode& n) { return SubTaskOptions::from_json(n); });
    return r.finish(std::move(out));
}

Result<CreateTaskGroupRequest> CreateTaskGroupRequest::from_json(const utils::JsonNode& node) {
    using namespace utils::json_value;
    utils::RecordReader r(
        node, "struct CreateTaskGroupRequest",
        {"source_file", "source_type", "metadata", "output_dir", "selection_count", "subtasks"});
    CreateTaskGroupRequest out;
    r.required("source_file", out.source_file, text);
    r.required_enum("source_type", out.source_type, enum_names<SourceType>());
    r.optional_record("metadata", out.metadata, "struct TaskGroupMetadata",
                      [](const utils::JsonNode& n) { return TaskGroupMetadata::from_json(n); });
    r.optional("output_dir", out.output_dir, text);
    r.defaulted("selection_count", out.selection_count, u64);
    r.required_record_list(
        "subtasks", out.subtasks, "struct CreateSubTaskRequest",
        [](const utils::JsonNode& n) { return CreateSubTaskRequest::from_json(n); });
    // The record is moved into finish, so out must not be read afterwards.
    return r.finish(std::move(out));
}

Result<CreateTaskGroupRequest> CreateTaskGroupRequest::from_json(const utils::Json& value) {
    return from_json(utils::JsonNode::from(value));
}

Result<CreateTaskGroupRequest> CreateTaskGroupRequest::from_json_text(std::string_view text) {
    // The lambda's parameter type selects the JsonNode overload.
    return utils::read_json_text(text, [](const utils::JsonNode& n) { return from_json(n); });
}

}  // namespace tarnwick::commands::ai_subtitles
