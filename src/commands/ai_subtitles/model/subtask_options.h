#pragma once

// The choices the user made for one subtask, one record per kind of work, tagged by "type"
// with the payload's keys beside the tag. Nothing ties the kind to the subtask's task_type:
// each consumer uses the options only when they are of its own kind.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/ai_subtitles/model/shared_records.h"
#include "commands/ai_subtitles/model/transcribe_with_refine_options.h"
#include "utils/json_text.h"
#include "utils/result.h"
#include "utils/strict_json.h"

namespace tarnwick::commands::ai_subtitles {

struct TranscribeOptions {
    std::string model;                  // provider:model; read default "openai:whisper-1"
    std::string language;               // empty: no hint
    std::optional<std::string> prompt;  // written only when present
    std::vector<std::string> output_formats;

    static TranscribeOptions reading_defaults();
    void write_json_fields(utils::OrderedJson& object) const;
    static Result<TranscribeOptions> from_json(const utils::JsonNode& node);
    bool operator==(const TranscribeOptions&) const = default;
};

// Only stored and shown: a refine subtask fails as deprecated whatever it holds.
struct RefineOptions {
    std::string model;
    std::uint64_t concurrency = 2;

    static RefineOptions reading_defaults();
    void write_json_fields(utils::OrderedJson& object) const;
    static Result<RefineOptions> from_json(const utils::JsonNode& node);
    bool operator==(const RefineOptions&) const = default;
};

struct TranslateOptions {
    std::string model;
    std::string target_language;  // required on reading
    std::vector<std::string> output_formats;

    static TranslateOptions reading_defaults();
    void write_json_fields(utils::OrderedJson& object) const;
    static Result<TranslateOptions> from_json(const utils::JsonNode& node);
    bool operator==(const TranslateOptions&) const = default;
};

struct TranscriptOptions {
    std::string model;
    std::vector<std::string> output_formats;
    std::vector<std::string> speaker_names;
    std::optional<std::string> language;  // always written, null when absent

    static TranscriptOptions reading_defaults();
    void write_json_fields(utils::OrderedJson& object) const;
    static Result<TranscriptOptions> from_json(const utils::JsonNode& node);
    bool operator==(const TranscriptOptions&) const = default;
};

// Tags in declaration order: "transcribe", "refine", "transcribe_with_refine", "translate",
// "transcript", "burn_in" (translate before transcript, unlike SubTaskType).
struct SubTaskOptions {
    std::variant<TranscribeOptions, RefineOptions, TranscribeWithRefineOptions, TranslateOptions,
                 TranscriptOptions, BurnInOptions>
        value;

    // The payload when the options are of this kind, else nullptr.
    template <typename T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }

    std::string_view tag() const;

    utils::OrderedJson to_json() const;
    std::string to_json_text() const;
    static Result<SubTaskOptions> from_json(const utils::JsonNode& node);
    static Result<SubTaskOptions> from_json(const utils::Json& value);
    static Result<SubTaskOptions> from_json_text(std::string_view text);

    bool operator==(const SubTaskOptions&) const = default;
};

}  // namespace tarnwick::commands::ai_subtitles
