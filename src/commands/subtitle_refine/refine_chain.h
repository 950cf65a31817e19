// How a refinement goes through the Gemini model chain, the same for the audio and the chunked
// text refinement.

#pragma once

#include "commands/subtitle_refine/refine_types.h"
#include "services/gemini/model_chain.h"

namespace tarnwick::commands::subtitle_refine {

// One try a model: whatever fails it gives it up for the next, the chain's own rules (a refused
// key, a gone model, a used-up day) aside. A try retries inside itself where it needs to.
services::gemini::ChainPolicy refine_chain_policy();

// The chain's sleeper, cancel and log lines, from the refinement's context.
services::gemini::ChainContext refine_chain_context(const RefineContext& context);

}  // namespace tarnwick::commands::subtitle_refine
