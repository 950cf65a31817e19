#pragma once

// One transcript chunk turned into paragraphs by Gemini: the transcript chain's models in
// order, up to three streamed attempts each with growing pauses, answers still shaped like
// subtitle cues turned away at once, an accepted answer cleaned. The circuit breaker is
// consulted by the streaming client, not here; no progress, no cancellation.

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/clock.h"
#include "utils/result.h"

namespace tarnwick::commands::video_transcript {

inline constexpr std::string_view kLogTarget = "tarnwick_lib::commands::video_transcript";

inline constexpr std::uint32_t kAttemptsPerModel = 3;

// The cleaned text of the chunk, or "Chunk {i}/{n} failed after trying all {m} models:" and
// one "  - {display name}: {last error}" line per model, with no final line feed. The chunk
// index is zero-based; texts show it one-based. Pauses between attempts go through `sleeper`.
Result<std::string> generate_transcript_chunk_with_fallback(
    const std::string& prompt, const std::string& api_key, std::uint64_t chunk_index,
    std::uint64_t chunk_count, utils::Sleeper& sleeper = utils::real_sleeper());

}  // namespace tarnwick::commands::video_transcript
