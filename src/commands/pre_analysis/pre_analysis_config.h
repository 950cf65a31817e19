#pragma once

// The settings of one audio pre-analysis run, as the pipeline hands them over.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::commands::pre_analysis {

inline constexpr std::string_view kLogTarget = "tarnwick_lib::commands::pre_analysis";

// Only the first chunks are listened to: enough to find the language, the speakers and the
// key terms, and it bounds the audio one request carries.
inline constexpr std::size_t kMaxAnalyzedChunks = 6;

struct PreAnalysisConfig {
    std::string api_key;           // sent in the Gemini client's key header
    std::string primary_language;  // the task's language ("auto" or a code); reported as is
                                   // when no analysis runs
    bool enabled = false;

    // How many of `uploaded` chunks one run analyses: none when disabled, else at most 6.
    std::size_t chunk_count(std::size_t uploaded) const;
};

}  // namespace tarnwick::commands::pre_analysis
