#pragma once

// The stored error record of a failed or skipped subtask, made from its plain error text.

#include <string_view>

#include "commands/ai_subtitles/model/subtask_error.h"

namespace tarnwick::commands::ai_subtitles {

// The text stays the record's message unchanged; code, user message (always present), actions,
// recoverability and failed chunks come from the user-facing error mapping (without an HTTP
// status), and the service from the text's provider. No side effects.
SubTaskError build_subtask_error(std::string_view error_text);

}  // namespace tarnwick::commands::ai_subtitles
