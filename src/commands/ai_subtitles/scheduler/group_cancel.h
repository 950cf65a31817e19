#pragma once

// The interface's cancel of a whole task group: running subtasks are signalled, every pending
// or processing subtask of the group is stored cancelled, the group becomes cancelled, and a
// scheduler check follows so other groups can take the freed lanes. The command does not wait
// for the signalled runs to stop.

#include <string>
#include <string_view>

#include "api_response/api_response.h"
#include "core/event_sink.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

inline constexpr std::string_view kCancelledByUserPhase = "cancelled_by_user";
inline constexpr std::string_view kNothingToCancel =
    "Every subtask of this task group has already ended; nothing was cancelled";

// Success: the envelope with data null (also for an id that names no group). A group whose
// subtasks have all ended is left as it is, answered with the failed envelope
// NOTHING_TO_CANCEL / kNothingToCancel. Failure: the failing step's message; what was
// cancelled before it stays cancelled.
Result<api_response::ApiResponse> cancel_ai_task_group(
    core::EventSink* window, const std::string& group_id,
    const utils::Clock& clock = utils::system_clock());

}  // namespace tarnwick::commands::ai_subtitles
