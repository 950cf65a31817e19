#pragma once

// The fixed instruction of an audio pre-analysis request. It depends on nothing: not the
// task, not the language, not the chunks.

#include <string>

namespace tarnwick::commands::pre_analysis {

std::string build_pre_analysis_prompt();

}  // namespace tarnwick::commands::pre_analysis
