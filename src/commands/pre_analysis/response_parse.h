#pragma once

// Reading the model's pre-analysis answer. The answer must be JSON as it stands (no fence
// removal, no repair); within it, anything missing or of the wrong kind is defaulted or
// skipped, since a partial glossary is still worth having.

#include <cstdint>
#include <string_view>
#include <vector>

#include "commands/pre_analysis/pre_analysis_records.h"
#include "utils/result.h"

namespace tarnwick::commands::pre_analysis {

inline constexpr std::string_view kAnswerNotJson = "Failed to parse JSON response";

// Fails only when the text is not JSON. Glossary items and speakers get fresh UUIDs; the
// indices become `analyzed_chunk_indices` unchanged.
Result<PreAnalysisOutput> parse_pre_analysis_response(std::string_view text,
                                                      std::vector<std::uint64_t> chunk_indices);

}  // namespace tarnwick::commands::pre_analysis
