/*
 * Carries a subtask's failure from the error policy's record to the stored record, and between
 * that record and JSON. Optional parts keep their absence on the way: what the policy did not
 * supply stays unset and its key is left out of the JSON. The readers accept the same keys that
 * the writers produce, so a new field has to be added on both sides.
 */
#include "commands/ai_subtitles/model/subtask_error.h"

#include "commands/ai_subtitles/model/json_write.h"

#include <cmath>

namespace tarnwick::commands::ai_subtitles {

namespace {

// JSON has no notation for NaN or infinity, so such a time becomes null in the tree itself, before
// any text is written.
utils::OrderedJson number(double v) {
    return std::isfinite(v) ? utils::OrderedJson(v) : utils::OrderedJson(nullptr);
}

}  // namespace

// Keys appear in the order they are assigned, so moving a line changes the stored text.
utils::OrderedJson FailedChunkInfo::to_json() const {
    utils::OrderedJson out = json_object(5);
    out["chunk_index"] = chunk_index;
    out["time_range"] = time_range;
    out["start_seconds"] = number(start_seconds);
    out["end_seconds"] = number(end_seconds);
    out["error"] = error;
    return out;
}

Result<FailedChunkInfo> FailedChunkInfo::from_json(const utils::JsonNode& node) {
    using namespace utils::json_value;
    utils::RecordReader r(node, "struct FailedChunkInfo",
                          {"chunk_index", "time_range", "start_seconds", "end_seconds", "error"});
    FailedChunkInfo out;
    r.required("chunk_index", out.chunk_index, u64);
    r.required("time_range", out.time_range, text);
    r.required("start_seconds", out.start_seconds, f64);
    r.required("end_seconds", out.end_seconds, f64);
    r.required("error", out.error, text);
    return r.finish(std::move(out));
}

// The values are matched to members by position. Swapping the declarations of start_seconds and
// end_seconds would exchange the two times without a compile error.
FailedChunkInfo FailedChunkInfo::from_policy(const error_handling::FailedChunkInfo& chunk) {
    return FailedChunkInfo{chunk.chunk_index, chunk.time_range, chunk.start_seconds,
                           chunk.end_seconds, chunk.error};
}

// The message comes from the caller, while the code, user texts and recoverability come from the
// mapping. The provider and retry_at fields are not set here, so a caller that knows them must
// fill them in afterwards.
SubTaskError SubTaskError::from_user_friendly(const error_handling::UserFriendlyError& mapped,
                                              std::string message) {
    SubTaskError out;
    out.code = mapped.code;
    out.message = std::move(message);
    out.user_message = mapped.user_message;
    out.user_actions = mapped.user_actions;
    out.is_recoverable = mapped.is_recoverable;
    // A list that is present but empty stays present, so it remains distinct from no list.
    if (mapped.failed_chunks) {
        std::vector<FailedChunkInfo> chunks;
        chunks.reserve(mapped.failed_chunks->size());
        for (const auto& chunk : *mapped.failed_chunks)
            chunks.push_back(FailedChunkInfo::from_policy(chunk));
        out.failed_chunks = std::move(chunks);
    }
    return out;
}

utils::OrderedJson SubTaskError::to_json() const {
    utils::OrderedJson out = json_object(6);
    out["code"] = code;
    out["message"] = message;
    if (user_message)
        out["user_message"] = *user_message;
    // An empty list of actions is omitted, unlike failed_chunks below, which is written as [] when
    // it is set but empty.
    if (!user_actions.empty())
        out["user_actions"] = user_actions;
    out["is_recoverable"] = is_recoverable;
    if (failed_chunks) {
        utils::OrderedJson chunks = utils::OrderedJson::array();
        for (const auto& chunk : *failed_chunks)
            chunks.push_back(chunk.to_json());
        out["failed_chunks"] = std::move(chunks);
    }
    if (provider)
        out["provider"] = *provider;
    // This tests presence and not the value, so a time of 0 is still written.
    if (retry_at)
        out["retry_at"] = *retry_at;
    return out;
}

std::string SubTaskError::to_json_text() const {
    return utils::dump_json(to_json());
}

Result<SubTaskError> SubTaskError::from_json(const utils::JsonNode& node) {
    using namespace utils::json_value;
    utils::RecordReader r(node, "struct SubTaskError",
                          {"code", "message", "user_message", "user_actions", "is_recoverable",
                           "failed_chunks", "provider", "retry_at"});
    SubTaskError out;
    r.required("code", out.code, text);
    r.required("message", out.message, text);
    r.optional("user_message", out.user_message, text);
    r.defaulted_list("user_actions", out.user_actions, text);
    // The writer puts this key in unconditionally, yet the reader does not require it, unlike code
    // and message.
    r.defaulted("is_recoverable", out.is_recoverable, boolean);
    r.optional_record_list("failed_chunks", out.failed_chunks, "struct FailedChunkInfo",
                           [](const utils::JsonNode& n) { return FailedChunkInfo::from_json(n); });
    r.optional("provider", out.provider, text);
    r.optional("retry_at", out.retry_at, i64);
    return r.finish(std::move(out));
}

// Counterpart of to_json_text: the text is parsed first and the resulting node goes through
// from_json, so both entry points apply the same field rules.
Result<SubTaskError> SubTaskError::from_json_text(std::string_view text) {
    return utils::read_json_text(text, [](const utils::JsonNode& n) { return from_json(n); });
}

}  // namespace tarnwick::commands::ai_subtitles
