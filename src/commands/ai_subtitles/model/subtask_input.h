#pragma once

// The input files of a subtask: one media file; one subtitle file with an optional word-level
// verbose JSON beside it and where the subtitle came from; or a video and a subtitle file to
// burn into it. Stored as JSON text in the input column, read back with the row, sent inside
// subtask records.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "utils/json_text.h"
#include "utils/result.h"
#include "utils/strict_json.h"

namespace tarnwick::commands::ai_subtitles {

// Where a subtitle input came from. JSON: {"from":"previous_task","task_id":…} or
// {"from":"user"}.
struct InputSource {
    struct FromPreviousTask {
        std::string task_id;
        bool operator==(const FromPreviousTask&) const = default;
    };
    struct UserProvided {
        bool operator==(const UserProvided&) const = default;
    };

    // Alternatives in declaration order ("previous_task", "user").
    std::variant<FromPreviousTask, UserProvided> value{UserProvided{}};

    static InputSource user() { return InputSource{}; }
    static InputSource previous_task(std::string task_id) {
        return InputSource{FromPreviousTask{std::move(task_id)}};
    }

    utils::OrderedJson to_json() const;
    std::string to_json_text() const;
    static Result<InputSource> from_json(const utils::JsonNode& node);
    static Result<InputSource> from_json_text(std::string_view text);

    bool operator==(const InputSource&) const = default;
};

// Tagged by "type": "media", "subtitle" or "subtitle_burn".
struct SubTaskInput {
    struct Media {
        std::string path;
        bool operator==(const Media&) const = default;
    };
    struct Subtitle {
        std::optional<std::string> verbose_json_path;  // written only when present
        std::string srt_path;
        InputSource source;
        bool operator==(const Subtitle&) const = default;
    };
    struct SubtitleBurn {
        std::string video_path;
        // Empty or blank: the subtitle file is the output of the subtask this one depends on.
        std::string subtitle_path;
        bool operator==(const SubtitleBurn&) const = default;
    };

    // Alternatives in declaration order.
    std::variant<Media, Subtitle, SubtitleBurn> value;

    const Media* media() const { return std::get_if<Media>(&value); }
    const Subtitle* subtitle() const { return std::get_if<Subtitle>(&value); }
    const SubtitleBurn* subtitle_burn() const { return std::get_if<SubtitleBurn>(&value); }

    // "type" first, then the variant's fields in declaration order.
    utils::OrderedJson to_json() const;
    std::string to_json_text() const;
    static Result<SubTaskInput> from_json(const utils::JsonNode& node);
    static Result<SubTaskInput> from_json(const utils::Json& value);
    static Result<SubTaskInput> from_json_text(std::string_view text);

    bool operator==(const SubTaskInput&) const = default;
};

}  // namespace tarnwick::commands::ai_subtitles
