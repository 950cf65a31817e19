#pragma once

// What the chunk tasks of one chunked run share, and the span of words each of them refines.
// The run builds one ChunkRun before it starts its tasks; every task holds a share of it until
// it ends, so nothing here is copied per task and nothing but the completion counter changes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/subtitle_refine/refine_types.h"
#include "services/gemini/model_chain.h"
#include "utils/json_text.h"

namespace tarnwick::commands::subtitle_refine {

inline constexpr std::uint64_t kChunkSize = 1500;
inline constexpr std::uint64_t kChunkAttemptLimit = 3;
// However many tries are left, a chunk gives up once its Gemini work has taken this long (by
// the run's sleeper's clock) and keeps its first-pass cues, as a failed chunk does.
inline constexpr std::chrono::milliseconds kChunkBound = std::chrono::minutes(10);

// How a chunk task asks its one model: up to `attempt_limit` times, waiting 2^k s before
// attempt k + 1; a failed request is asked again when its kind is worth it, a failed answer
// is not (the task asks a refused one again itself, once).
inline services::gemini::ChainPolicy chunk_chain_policy(std::uint64_t attempt_limit) {
    services::gemini::ChainPolicy policy;
    policy.attempts_per_model = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(attempt_limit, std::numeric_limits<std::uint32_t>::max()));
    policy.first_backoff = std::chrono::seconds(2);
    policy.backoff_factor = 2.0;
    policy.max_backoff = std::chrono::seconds(std::int64_t{1} << 30);
    policy.next_model_kinds = {};
    return policy;
}

// The error text of a chunk that got no usable answer. It names the requests sent (none with
// an attempt limit of 0), not the limit: a chunk that stops early sends fewer.
inline std::string chunk_failed_text(std::uint64_t chunk_index, std::uint64_t requests,
                                     std::string_view last_error) {
    return "Chunk " + std::to_string(chunk_index) + " failed after " + std::to_string(requests) +
           (requests == 1 ? " attempt: " : " attempts: ") + std::string(last_error);
}

// The error of a chunk that got no usable answer, `last` being the model's last failure. A
// chunk the hold refused an answer of fails as refused (AnswerFault::unfaithful), whatever
// failed after: nothing of its answers is written, its first pass is.
inline Error chunk_failure(std::uint64_t chunk_index, std::uint64_t requests, const Error& last,
                           bool refused) {
    Error error(chunk_failed_text(chunk_index, requests, last.message), last.kind, last.service);
    error.fault = last.fault;
    if (refused) {
        error.kind = ErrorKind::bad_answer;
        error.fault = AnswerFault::unfaithful;
    }
    return error;
}

struct ChunkRun {
    std::string api_key;
    std::string model_id;
    SharedWords words;
    utils::Json generation_config;          // the preset's "generationConfig"
    std::string system_instruction;         // standalone and implicit-cache requests
    std::string words_block;                // implicit-cache requests
    std::optional<std::string> cache_name;  // set: explicit cache
    bool standalone = false;                // without a cache name: standalone, else implicit
    std::uint64_t chunk_count = 0;
    std::shared_ptr<StreamingProgressReporter> reporter;  // null: no reports
    RefineContext context;
    std::chrono::milliseconds bound = kChunkBound;  // of each chunk task's Gemini work
    // How the breaker counts each chunk task's failures.
    gemini_circuit_breaker::FailureScope::Counting counting =
        gemini_circuit_breaker::FailureScope::Counting::once;
    // Chunks finished, failed ones included; the one thing the tasks change.
    mutable std::atomic<std::uint64_t> completed{0};
};

// Word indices start..end, both inclusive.
struct ChunkSpan {
    std::uint64_t index = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    bool operator==(const ChunkSpan&) const = default;
};

}  // namespace tarnwick::commands::subtitle_refine
