#pragma once

// One chunk of a chunked run: refined over the explicit cache, standalone or over the implicit
// cache (the run fixes the mode), with retries, then reported as completed or failed.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "commands/subtitle_refine/chunk_job.h"
#include "commands/subtitle_refine/refine_types.h"
#include "utils/json_text.h"
#include "utils/result.h"

namespace tarnwick::commands::subtitle_refine {

// Runs the chunk in the run's mode, advances the run's completion counter (cancelled and
// failed chunks included), reports "chunk_complete" or "chunk_error", and gives the mode's
// result back unchanged. A cancelled run reports nothing. A chunk whose Gemini work passes the
// run's bound fails with "Chunk {i} gave up after {bound} without an answer"
// (ErrorKind::unavailable), the request or wait under way ended as a cancel would end it, and
// is reported as a failed chunk. The caller holds the chunk's permit around the call; `run`
// must not be a const object, since its counter is advanced. Never throws.
Result<ChunkResult> run_chunk_task(const ChunkRun& run, ChunkSpan chunk,
                                   std::uint64_t attempt_limit = kChunkAttemptLimit);

// The two streamed modes. Up to attempt_limit attempts (chunk_chain_policy), waiting 2^k s
// (through the context's sleeper) before attempt k + 1, or what the service asked; a request
// error is retried when its kind is worth it, an answer that yields no cue is not retried,
// one the hold refuses is asked again once, changed (refusal_retry.h), and refused again
// fails as refused (chunk_failure): the run writes that chunk's first pass. A cancelled
// context ends the call with "Cancelled" before the next attempt and aborts a transfer under way.
// Otherwise a failure reads "Chunk {i} failed after {n} attempts: {last error}", n the requests
// sent.
Result<ChunkResult> process_chunk_with_retry(std::string_view api_key, std::string_view cache_name,
                                             std::string_view model,
                                             const std::vector<SubtitleWord>& words,
                                             const utils::Json& generation_config,
                                             std::uint64_t chunk_index, std::uint64_t start,
                                             std::uint64_t end, std::uint64_t attempt_limit,
                                             const RefineContext& context = {});

Result<ChunkResult> process_chunk_standalone(std::string_view api_key, std::string_view model,
                                             std::string_view system_instruction,
                                             const std::vector<SubtitleWord>& words,
                                             const utils::Json& generation_config,
                                             std::uint64_t chunk_index, std::uint64_t start,
                                             std::uint64_t end, std::uint64_t attempt_limit,
                                             const RefineContext& context = {});

}  // namespace tarnwick::commands::subtitle_refine
