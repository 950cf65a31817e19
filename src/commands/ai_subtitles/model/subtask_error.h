#pragma once

// Why a subtask failed, was skipped, cancelled or interrupted: a stable code, the internal
// error text, the sentence and actions for the user, whether retrying can help, and the
// chunks of a long job that failed. Stored as JSON text in the error column.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error_handling/user_facing.h"
#include "utils/json_text.h"
#include "utils/result.h"
#include "utils/strict_json.h"

namespace tarnwick::commands::ai_subtitles {

// Every key is always written and required on reading.
struct FailedChunkInfo {
    std::uint64_t chunk_index = 0;
    std::string time_range;  // "m:ss-m:ss"
    double start_seconds = 0;
    double end_seconds = 0;
    std::string error;

    utils::OrderedJson to_json() const;
    static Result<FailedChunkInfo> from_json(const utils::JsonNode& node);
    static FailedChunkInfo from_policy(const error_handling::FailedChunkInfo& chunk);

    bool operator==(const FailedChunkInfo&) const = default;
};

struct SubTaskError {
    std::string code;                         // upper-case snake case, e.g. "INTERRUPTED"
    std::string message;                      // the internal error text the failure produced
    std::optional<std::string> user_message;  // written only when present
    std::vector<std::string> user_actions;    // written only when not empty
    bool is_recoverable = false;
    std::optional<std::vector<FailedChunkInfo>> failed_chunks;  // written only when present
    // The service the failure came from ("gemini", "openai", "groq"), so the interface can name
    // it and point at its key; written only when known.
    std::optional<std::string> provider{};
    // When a used-up quota resets (Unix seconds), as its service said; the page offers no
    // retry before it. Written only when known.
    std::optional<std::int64_t> retry_at{};

    // The record of a failure whose error text `message` the error policy mapped to `mapped`:
    // code, actions, recoverability and chunks are taken over, the user message is always
    // present, and the retry limit is not kept.
    static SubTaskError from_user_friendly(const error_handling::UserFriendlyError& mapped,
                                           std::string message);

    utils::OrderedJson to_json() const;
    std::string to_json_text() const;
    // `code` and `message` are required; the rest default to absent, empty and false.
    static Result<SubTaskError> from_json(const utils::JsonNode& node);
    static Result<SubTaskError> from_json_text(std::string_view text);

    bool operator==(const SubTaskError&) const = default;
};

}  // namespace tarnwick::commands::ai_subtitles
