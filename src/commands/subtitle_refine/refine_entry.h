#pragma once

// Text refinement as the pipeline calls it, once per run of timed words: a run within the
// model's one-request threshold goes to one request, a longer one through the chunked path,
// model after model of the refine chain, with progress reports along the way.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "commands/subtitle_refine/refine_types.h"
#include "utils/result.h"

namespace tarnwick::commands::subtitle_refine {

inline constexpr std::string_view kWordsRequired =
    "Refinement requires word-level timestamps (verbose.json). SRT-only mode is no longer "
    "supported.";

// Words one request may carry for a model: "gemini" anywhere 3000, else "o3" anywhere 2500,
// else 1500 (case-sensitive).
std::uint64_t get_chunk_config(std::string_view model);

// Blocking. `segments` are the run's first-pass cues: they are written (split) for a chunk
// that fails while others are refined, and for a chunk whose every answer the hold refused,
// however short the run (the context's tally counts such chunks). Null words count as absent,
// a null reporter as none.
Result<std::vector<SubtitleSegment>> refine_subtitles_chunked_streaming(
    std::vector<SubtitleSegment> segments, RefinementOptions options, SharedWords words,
    std::shared_ptr<StreamingProgressReporter> reporter, RefineContext context = {});

// The chunked path's walk over the refine chain.
Result<std::vector<SubtitleSegment>> refine_with_gemini_cache_streaming(
    SharedWords words, std::shared_ptr<StreamingProgressReporter> reporter,
    const RefinementOptions& options, const std::vector<SubtitleSegment>& first_pass,
    const RefineContext& context = {});

}  // namespace tarnwick::commands::subtitle_refine
