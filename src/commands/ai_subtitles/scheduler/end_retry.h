#pragma once

// Ends of runs that could not be stored (store/unstored_ends.h) are stored without anyone
// asking: a retrier tries every few seconds while any is remembered, each scheduler pass tries
// too, and a quit tries once more. Each end stored is announced as the run's end would have
// been, and a scheduler check follows, so the queue behind it moves on.

#include <chrono>
#include <string_view>

#include "commands/ai_subtitles/store/manager.h"
#include "core/event_sink.h"

namespace tarnwick::commands::ai_subtitles {

// How often the retrier tries.
inline constexpr std::chrono::seconds kUnstoredEndRetryInterval{2};

// The event of a run that completed, whether its end was stored at once or by the retrier.
inline constexpr std::string_view kSubtaskCompletedLifecycleEvent = "ai-subtask:completed";

// Starts the retrier unless it runs already; it ends once nothing is remembered, or at quit
// (active_subtasks().quitting(), or store_unstored_ends_at_quit). It runs on a thread of its
// own, outside the background tasks, so nothing that waits for those waits for a full disk.
void keep_storing_unstored_ends();

// One try now for every remembered end, announcing what was stored. Returns how many were.
std::size_t store_and_announce_unstored_ends(const AiSubtitlesManager& manager);

// At quit and at the host's exit: stops the retrier, waits for it, and makes one last try.
void store_unstored_ends_at_quit();

// Whether the retrier is running (tests).
bool unstored_end_retrier_running();

}  // namespace tarnwick::commands::ai_subtitles
