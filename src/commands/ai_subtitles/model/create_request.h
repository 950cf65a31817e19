#pragma once

// The argument "req" of create_ai_task_group: one group with its subtasks. Only read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ai_subtitles/model/subtask_input.h"
#include "commands/ai_subtitles/model/subtask_options.h"
#include "commands/ai_subtitles/model/task_enums.h"
#include "commands/ai_subtitles/model/task_records.h"
#include "utils/json_text.h"
#include "utils/result.h"
#include "utils/strict_json.h"

namespace tarnwick::commands::ai_subtitles {

struct CreateSubTaskRequest {
    SubTaskType task_type = SubTaskType::Transcribe;
    // Position in the same request's list of the subtask that must complete first; one that is
    // not an earlier position gives no dependency (the create command decides).
    std::optional<std::uint64_t> depends_on_index;
    std::optional<SubTaskInput> input;
    std::optional<SubTaskOptions> options;

    static Result<CreateSubTaskRequest> from_json(const utils::JsonNode& node);

    bool operator==(const CreateSubTaskRequest&) const = default;
};

struct CreateTaskGroupRequest {
    std::string source_file;
    SourceType source_type = SourceType::Media;
    std::optional<TaskGroupMetadata> metadata;
    std::optional<std::string> output_dir;
    std::uint64_t selection_count = 1;  // how many files were submitted together; unused
    std::vector<CreateSubTaskRequest> subtasks;

    static Result<CreateTaskGroupRequest> from_json(const utils::JsonNode& node);
    static Result<CreateTaskGroupRequest> from_json(const utils::Json& value);
    static Result<CreateTaskGroupRequest> from_json_text(std::string_view text);

    bool operator==(const CreateTaskGroupRequest&) const = default;
};

}  // namespace tarnwick::commands::ai_subtitles
