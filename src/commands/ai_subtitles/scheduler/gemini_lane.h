#pragma once

// A transcription with refinement moving from its speech work to its Gemini work
// (store/run_lanes.h).

#include <functional>

#include "commands/ai_subtitles/model/task_records.h"
#include "core/event_sink.h"

namespace tarnwick::commands::ai_subtitles {

// Gives up the speech lane (a pass may start the next speech job now) and waits until this
// run holds the Gemini lane: no other run holds it and no run waited longer. `waits` is called
// once when the lane is taken and this run has to wait. False when `cancelled` answers true
// first. A subtask that uses one lane has held it since its claim: true at once.
bool take_gemini_lane(core::EventSink* window, const SubTask& subtask,
                      const std::function<bool()>& cancelled,
                      const std::function<void()>& waits = {});

}  // namespace tarnwick::commands::ai_subtitles
