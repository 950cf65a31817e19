#pragma once

// The stored error record of a failed or skipped subtask, made from its plain error text.

#include <string_view>

#include "commands/ai_subtitles/model/subtask_error.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

// The text stays the record's message unchanged; code, user message (always present), actions,
// recoverability and failed chunks come from the user-facing error mapping (without an HTTP
// status), and the service from the text's provider. No side effects. For failures known only
// by their text (the scheduler's own reasons).
SubTaskError build_subtask_error(std::string_view error_text);

// The same of an error value: the service is the one its detail names; only an error that
// names none (a cooldown, a missing key, a transfer that never reached a service) is known
// by its text.
SubTaskError build_subtask_error(const Error& error);

}  // namespace tarnwick::commands::ai_subtitles
