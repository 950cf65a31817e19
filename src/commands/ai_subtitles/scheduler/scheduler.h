#pragma once

// The scheduler pass and its triggers. There is no timer: a pass runs when the interface asks
// (start_ai_scheduler) and after every event that can make a subtask runnable (a run ending, a
// cancel, a retry), which call emit_scheduler_check. Passes run one at a time under one
// process-wide lock; each claims runnable subtasks oldest first, lane by lane, and hands every
// claimed subtask to the installed runner (subtask_launcher.h) without waiting for it.
//
//   emit_scheduler_check(window, {{"completed_subtask_id", id}});   // from a finished run
//   auto reply = run_ai_scheduler(window);   // "Started processing subtasks: a,b" or
//                                            // "No schedulable pending subtasks"

#include <cstddef>
#include <string_view>

#include "commands/api_response.h"
#include "core/event_sink.h"
#include "utils/clock.h"
#include "utils/json_text.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

inline constexpr std::string_view kCheckNextEvent = "ai-subtask:check-next";

// One pass for `window` (null: no events). Waits for start-up orphan recovery and for any pass
// already running. Success: the envelope whose data is the reply text. Failure: the message of
// the error that ended the pass; subtasks launched before it keep running.
Result<ApiResponse> run_ai_scheduler(core::EventSink* window,
                                     const utils::Clock& clock = utils::system_clock());

// The command: run_ai_scheduler for the invoking window, waited for.
Result<ApiResponse> start_ai_scheduler(core::EventSink* window);

// Emits "ai-subtask:check-next" with `payload` and starts a follow-up pass on a background task
// (platform/background_tasks.h) without waiting for it. Never fails, never waits for the lock.
void emit_scheduler_check(core::EventSink* window, const utils::OrderedJson& payload);

// Passes triggered and not yet ended (waiting for the lock or running). The host stays up while
// this is non-zero.
std::size_t scheduler_passes_active();

// A pass is waiting or running, or background work (subtask runs, follow-up passes) is still
// going: the host's busy check before it leaves.
bool scheduler_work_running();

// The most passes ever seen holding the lock at once since the last reset (always 1 unless the
// lock is broken); for tests.
std::size_t scheduler_max_concurrent_passes();
void reset_scheduler_activity();

}  // namespace tarnwick::commands::ai_subtitles
