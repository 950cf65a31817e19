#pragma once

// A word list too long for one request, refined with one model of the chain: the shared
// prompt (system instruction and every word) is counted, put into an explicit context cache
// where it fits (else sent with every chunk, or left out for standalone chunks), then one task
// per 1500 words refines its range, at most five at a time, and the chunks' cues are merged
// in time order. A chunk that fails keeps the first-pass cues of its span, so no speech
// vanishes from a run that otherwise succeeds.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/subtitle_refine/chunk_job.h"
#include "commands/subtitle_refine/refine_types.h"
#include "models/model_presets.h"
#include "utils/result.h"

namespace tarnwick::commands::subtitle_refine {

inline constexpr std::uint64_t kMaxConcurrentChunks = 5;

// Blocking. `first_pass` holds the run's first-pass cues (they stand in for failed chunks).
// A cancelled context stops new chunks and ends the run with "Cancelled", reporting nothing
// more; a cache made by the run is deleted on every path. Each chunk's failures reach the
// breaker as `counting` says (once per chunk, or not while the chain has another model).
// A run in which no chunk was refined fails, so the chain's next model may do better; on the
// `last_model` of the chain, a run whose chunks were refused stands all the same, those chunks
// written from their first pass (as the failed chunks are), as a run with a refined chunk does.
Result<std::vector<SubtitleSegment>> refine_with_gemini_cache_streaming_impl(
    SharedWords words, const std::string& api_key,
    std::shared_ptr<StreamingProgressReporter> reporter, const RefinementOptions& options,
    const models::ModelPreset& preset, const std::vector<SubtitleSegment>& first_pass,
    const RefineContext& context = {},
    gemini_circuit_breaker::FailureScope::Counting counting =
        gemini_circuit_breaker::FailureScope::Counting::once,
    bool last_model = false);

// 0 counts as 1, above 5 as 5.
std::uint64_t clamp_concurrency(std::uint64_t max_concurrent);

// Chunk i covers i*1500 .. min((i+1)*1500, n) - 1.
std::vector<ChunkSpan> plan_chunks(std::uint64_t word_count);

// The chunks' cues in chunk order, then by start (stable; a start that is not a number goes
// last), without a cue that repeats the last kept text less than 0.1 s after its start.
std::vector<SubtitleSegment> merge_chunk_results(std::vector<ChunkResult> results);

// The first-pass cues of chunk `index`'s stretch of time: from its first word's start to the
// next chunk's first word's start (the first and last chunk open-ended). A cue that starts
// inside keeps its whole; a cue that crosses either end of the stretch is cut to the chunk's
// own words (by their middles), so a word stands in one chunk's cues only.
std::vector<SubtitleSegment> first_pass_cues_in_chunk(
    const std::vector<SubtitleSegment>& first_pass, const std::vector<SubtitleWord>& words,
    const std::vector<ChunkSpan>& chunks, std::size_t index);

// "All chunks failed: [\"...\", ...]", each text quoted and escaped.
std::string all_chunks_failed_error(const std::vector<std::string>& errors);

// The body of every chunk task; tests replace it (an empty function puts the real one back).
using ChunkTaskBody = std::function<Result<ChunkResult>(const ChunkRun&, ChunkSpan)>;
void set_chunk_task_body_for_testing(ChunkTaskBody body);

}  // namespace tarnwick::commands::subtitle_refine
