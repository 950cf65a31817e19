/*
 * Caps how many uploaded chunks one run analyses, and gives zero when it is disabled.
 */
#include "commands/pre_analysis/pre_analysis_config.h"

#include <algorithm>

namespace tarnwick::commands::pre_analysis {

std::size_t PreAnalysisConfig::chunk_count(std::size_t uploaded) const {
    return enabled ? std::min(uploaded, kMaxAnalyzedChunks) : 0;
}

}  // namespace tarnwick::commands::pre_analysis
