#pragma once

// What the chunk tasks of one chunked run share, and the span of words each of them refines.
// The run builds one ChunkRun before it starts its tasks; every task holds a share of it until
// it ends, so nothing here is copied per task and nothing but the completion counter changes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/subtitle_refine/refine_types.h"
#include "utils/json_text.h"

namespace tarnwick::commands::subtitle_refine {

inline constexpr std::uint64_t kChunkSize = 1500;
inline constexpr std::uint64_t kChunkAttemptLimit = 3;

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
