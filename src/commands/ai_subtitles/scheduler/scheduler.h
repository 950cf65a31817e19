#pragma once

// The scheduler pass and its triggers. A pass runs when the interface asks (start_ai_scheduler),
// after every event that can make a subtask runnable (a run ending, a cancel, a retry), which
// call emit_scheduler_check, and when a Gemini cooldown that left work waiting ends (the one
// timer, arm_cooldown_wake below). Passes run one at a time under one
// process-wide lock; each claims runnable subtasks oldest first, lane by lane, and hands every
// claimed subtask to the installed runner (subtask_launcher.h) without waiting for it.
//
//   emit_scheduler_check(window, {{"completed_subtask_id", id}});   // from a finished run
//   auto reply = run_ai_scheduler(window);   // "Started processing subtasks: a,b" or
//                                            // "No schedulable pending subtasks"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "api_response/api_response.h"
#include "core/event_sink.h"
#include "utils/clock.h"
#include "utils/json_text.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

inline constexpr std::string_view kCheckNextEvent = "ai-subtask:check-next";

// One pass for `window` (null: no events). Waits for start-up orphan recovery and for any pass
// already running. Success: the envelope whose data is the reply text. Failure: the message of
// the error that ended the pass; subtasks launched before it keep running.
Result<api_response::ApiResponse> run_ai_scheduler(
    core::EventSink* window, const utils::Clock& clock = utils::system_clock());

// The command: run_ai_scheduler for the invoking window, waited for.
Result<api_response::ApiResponse> start_ai_scheduler(core::EventSink* window);

// While the Gemini cooldown runs, work that calls Gemini waits for it (a pass
// arms the wake below for its end) and each pass that leaves such work waiting sends this
// event with gemini_cooldown_json.
inline constexpr std::string_view kGeminiCooldownEvent = "ai-subtitles:gemini-cooldown";
// {"resume_at": Unix seconds when the cooldown ends} while it runs, {"resume_at": null} after.
utils::OrderedJson gemini_cooldown_json(const utils::Clock& clock);
// The command: the envelope with gemini_cooldown_json.
Result<api_response::ApiResponse> get_gemini_cooldown(const utils::Clock& clock);

// Gemini work that waits for the cooldown to end starts when it ends, without another click:
// a pass that leaves such work pending arms this one-shot wake, which asks for a scheduler
// check once the cooldown's time (on the steady clock) has passed. Only the earliest wake
// is kept; a pass it starts that finds the cooldown extended arms it again. The wake's thread
// ends after it fired, and is not counted as work the host waits for: pending work survives
// an exit, and the next start's pass claims it.
//
// Asks for a check `after` from now (or at an earlier wake already armed), for `window`.
void arm_cooldown_wake(core::EventSink* window, std::chrono::steady_clock::duration after);

// When the armed wake fires, if one is armed.
std::optional<std::chrono::steady_clock::time_point> cooldown_wake_deadline();

// Drops an armed wake and waits for its thread; at quit and between tests. Never throws.
void stop_cooldown_wake();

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
