#pragma once

// The stored error record of a failed or skipped subtask, made from its error value.

#include <chrono>

#include "commands/ai_subtitles/model/subtask_error.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

// The error's text stays the record's message unchanged; code, user message (always present),
// actions, recoverability and failed chunks come from the user-facing mapping of the error
// value (its service, status, kind and reason, never its text), and the record names the
// service the detail names (Gemini for the cooldown). A used-up quota whose service said when
// it resets keeps that time (`now` + the wait it asked for) as `retry_at`. No side effects.
SubTaskError build_subtask_error(const Error& error);
SubTaskError build_subtask_error(const Error& error, std::chrono::system_clock::time_point now);

}  // namespace tarnwick::commands::ai_subtitles
