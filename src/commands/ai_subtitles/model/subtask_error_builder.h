#pragma once

// The stored error record of a failed or skipped subtask, made from its error value.

#include "commands/ai_subtitles/model/subtask_error.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

// The error's text stays the record's message unchanged; code, user message (always present),
// actions, recoverability and failed chunks come from the user-facing mapping of the error
// value (its service, status, kind and reason, never its text), and the record names the
// service the detail names (Gemini for the cooldown). No side effects.
SubTaskError build_subtask_error(const Error& error);

}  // namespace tarnwick::commands::ai_subtitles
