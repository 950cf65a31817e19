#pragma once

// One transcript chunk turned into paragraphs by Gemini, through the model-chain runner: the
// transcript chain's models in order, up to three streamed attempts each while the service is
// unavailable or rate-limited (pauses of 1 s then 2 s, or the wait the service asks for), any
// other failure moving to the next model at once. Answers still shaped like subtitle cues and
// answers cut off at MAX_TOKENS are turned away at once; an accepted answer is cleaned. A
// withheld answer ends the chunk: no other model is asked the same. The circuit breaker is
// consulted by the streaming client, not here; no progress, no cancellation.

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/clock.h"
#include "utils/result.h"

namespace tarnwick::commands::video_transcript {

inline constexpr std::string_view kLogTarget = "tarnwick_lib::commands::video_transcript";

inline constexpr std::uint32_t kAttemptsPerModel = 3;

// A model's last error when its answer stopped at the output token limit.
inline constexpr std::string_view kCutOffAtMaxTokens =
    "answer cut off at the output token limit (MAX_TOKENS)";

// The cleaned text of the chunk, or "Chunk {i}/{n} failed after trying all {m} models:" and
// one "  - {display name}: {last error}" line per model, with no final line feed, of the last
// error's kind. A withheld answer fails "Chunk {i}/{n} failed: " and the refusal; every model
// gone or out of its daily quota, the text that names them. The chunk index is zero-based;
// texts show it one-based. Pauses between attempts go through `sleeper`.
Result<std::string> generate_transcript_chunk_with_fallback(
    const std::string& prompt, const std::string& api_key, std::uint64_t chunk_index,
    std::uint64_t chunk_count, utils::Sleeper& sleeper = utils::real_sleeper());

}  // namespace tarnwick::commands::video_transcript
