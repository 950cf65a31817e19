#pragma once

// The interface's retry of one subtask: back to pending with phase, error and output cleared,
// the group's status refreshed, and a scheduler check so a pass can claim it again. Dependants
// skipped by the failure return to pending only when the new run completes. A translate
// subtask keeps an output that is its translation progress, so the new run resumes from it.

#include <string>
#include <string_view>

#include "commands/api_response.h"
#include "core/event_sink.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

// Success: the envelope with the subtask as read back after the reset (started_at and
// completed_at of the earlier run kept). Failure: a bare text; a subtask that is processing is
// refused with "Subtask is still processing: " and its id, since resetting it would let a
// second run start beside the first. A subtask whose earlier run is still unwinding (after a
// cancel) is waited for a few seconds, then refused with kPreviousRunStillStopping.
inline constexpr std::string_view kPreviousRunStillStopping =
    "The subtask's previous run is still stopping; try again in a moment";
Result<ApiResponse> retry_ai_subtask(core::EventSink* window, const std::string& subtask_id);

}  // namespace tarnwick::commands::ai_subtitles
