#pragma once

// One chunk refined over the service's implicit prompt cache: plain generateContent requests
// that repeat the run's shared prefix (system instruction, then every word) before the chunk's
// range prompt, so the service can serve the prefix from its cache.

#include <cstdint>
#include <string_view>
#include <vector>

#include "commands/subtitle_refine/refine_types.h"
#include "utils/json_text.h"
#include "utils/result.h"

namespace tarnwick::commands::subtitle_refine {

// Asked as chunk_chain_policy says; the answer's text is every part but the model's thoughts,
// and the whole answer must come within the no-progress limit every Gemini call keeps.
// Withheld content is not asked again; an answer the hold refuses is asked again once,
// changed (refusal_retry.h), and refused again fails as refused (chunk_failure): nothing of
// its answers is written. Waits go through the context's sleeper; a cancelled context stops before
// the next attempt with "Cancelled".
Result<ChunkResult> process_chunk_implicit_cache(
    std::string_view api_key, std::string_view model, std::string_view system_instruction,
    std::string_view words_block, const std::vector<SubtitleWord>& words, std::uint64_t chunk_index,
    std::uint64_t start, std::uint64_t end, std::uint64_t attempt_limit,
    const utils::Json& generation_config, const RefineContext& context = {});

}  // namespace tarnwick::commands::subtitle_refine
