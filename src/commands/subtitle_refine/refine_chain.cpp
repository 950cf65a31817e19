/*
 * Builds the policy and context that the chunked path's walk hands to run_model_chain: a failed
 * model is not tried again but gives way to the next.
 */
#include "commands/subtitle_refine/refine_chain.h"

namespace tarnwick::commands::subtitle_refine {

services::gemini::ChainPolicy refine_chain_policy() {
    services::gemini::ChainPolicy policy;
    policy.attempts_per_model = 1;
    policy.retry_kinds = {};
    policy.next_model_kinds = {ErrorKind::other,       ErrorKind::invalid_key,
                               ErrorKind::unavailable, ErrorKind::rate_limited,
                               ErrorKind::bad_answer,  ErrorKind::model_unavailable};
    return policy;
}

services::gemini::ChainContext refine_chain_context(const RefineContext& context) {
    // The sleeper is held by address, so what sleeper_or_real returns must outlive the chain's
    // run.
    return services::gemini::ChainContext{.sleeper = &context.sleeper_or_real(),
                                          .cancelled = context.is_cancelled,
                                          .log_target = kLogTarget,
                                          .log_label = "[Sub:Refine]"};
}

}  // namespace tarnwick::commands::subtitle_refine
