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

// The same of an error value, worded from what it is (its service, status, kind and reason;
// the user-facing mapping of the error value) and naming the service its detail names (Gemini
// for the cooldown). An error that names no service and carries no reason the mapping words
// (a missing key, a local check, a failure wrapped without its detail) is still known by its
// text, as above, so that it stores the row it always has.
SubTaskError build_subtask_error(const Error& error);

}  // namespace tarnwick::commands::ai_subtitles
