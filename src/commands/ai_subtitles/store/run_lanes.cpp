/*
 * Keeps, per subtask id, how far a run has got with the Gemini lane, and turns that into the lanes
 * the subtask occupies. A waiting run draws a ticket, learns from first_waiting whether its turn
 * has come, and is marked as holder by hold_gemini; forget drops it and wakes the waiters. The map
 * and the wake counter share one mutex, while wait also gives up the caller's claim lock as it
 * sleeps.
 */
#include "commands/ai_subtitles/store/run_lanes.h"

#include <algorithm>

namespace tarnwick::commands::ai_subtitles {

std::uint64_t RunLanes::start_waiting(std::string_view subtask_id) {
    const std::lock_guard lock(mu_);
    State& state = runs_[std::string(subtask_id)];
    state.gemini = Gemini::Waiting;
    // Tickets only grow, so a second call for the same run puts it behind those already waiting.
    state.ticket = ++next_ticket_;
    return state.ticket;
}

void RunLanes::hold_gemini(std::string_view subtask_id) {
    const std::lock_guard lock(mu_);
    runs_[std::string(subtask_id)].gemini = Gemini::Held;
}

bool RunLanes::first_waiting(std::string_view subtask_id) const {
    const std::lock_guard lock(mu_);
    const auto own = runs_.find(subtask_id);
    if (own == runs_.end() || own->second.gemini != Gemini::Waiting)
        return false;
    return std::none_of(runs_.begin(), runs_.end(), [&](const auto& entry) {
        return entry.second.gemini == Gemini::Waiting && entry.second.ticket < own->second.ticket;
    });
}

void RunLanes::forget(std::string_view subtask_id) {
    {
        const std::lock_guard lock(mu_);
        if (const auto it = runs_.find(subtask_id); it != runs_.end())
            runs_.erase(it);
    }
    wake();
}

RunLanes::Gemini RunLanes::gemini_state(std::string_view subtask_id) const {
    const std::lock_guard lock(mu_);
    const auto it = runs_.find(subtask_id);
    return it == runs_.end() ? Gemini::Untouched : it->second.gemini;
}

std::uint64_t RunLanes::wakes() const {
    const std::lock_guard lock(mu_);
    return wakes_;
}

void RunLanes::wait(std::unique_lock<std::mutex>& claim, std::uint64_t seen,
                    std::chrono::milliseconds limit) {
    // Taken before the claim is released, so no wake can slip in between the release and the
    // sleep; an earlier one already shows as wakes_ differing from seen.
    std::unique_lock lock(mu_);
    claim.unlock();
    woken_.wait_for(lock, limit, [&] { return wakes_ != seen; });
    // Freed before the claim is taken again: callers arrive holding the claim and then take mu_,
    // so the reverse order here could deadlock.
    lock.unlock();
    claim.lock();
}

void RunLanes::wake() {
    {
        const std::lock_guard lock(mu_);
        ++wakes_;
    }
    woken_.notify_all();
}

void RunLanes::reset() {
    {
        const std::lock_guard lock(mu_);
        runs_.clear();
    }
    wake();
}

RunLanes& run_lanes() {
    static auto* lanes = new RunLanes();
    return *lanes;
}

std::vector<SchedulerResource> held_scheduler_resources(const SubTask& subtask,
                                                        bool waiting_holds) {
    std::vector<SchedulerResource> lanes = scheduler_resources_for_subtask(subtask);
    if (subtask.task_type != SubTaskType::TranscribeWithRefine || lanes.size() < 2)
        return lanes;
    const bool refines_again = subtask.output && subtask.output->refinement_fell_back();
    bool on_gemini = refines_again;
    if (subtask.status == SubTaskStatus::Processing) {
        switch (run_lanes().gemini_state(subtask.id)) {
            case RunLanes::Gemini::Held:
                on_gemini = true;
                break;
            case RunLanes::Gemini::Waiting:
                if (!waiting_holds)
                    return {};
                on_gemini = true;
                break;
            // The starting lane stands: speech, or Gemini when the stored refinement fell back.
            case RunLanes::Gemini::Untouched:
                break;
        }
    }
    return {on_gemini ? SchedulerResource::Gemini : SchedulerResource::Speech};
}

}  // namespace tarnwick::commands::ai_subtitles
