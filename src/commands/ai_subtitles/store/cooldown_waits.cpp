/*
 * Counts waits per subtask id in one mutex-guarded map, where an absent id means zero.
 */
#include "commands/ai_subtitles/store/cooldown_waits.h"

namespace tarnwick::commands::ai_subtitles {

bool CooldownWaits::take(std::string_view subtask_id, std::uint32_t limit) {
    std::lock_guard lock(mu_);
    const std::string id(subtask_id);
    const auto it = taken_.find(id);
    const std::uint32_t taken = it == taken_.end() ? 0 : it->second;
    // With a limit of 2, the first two calls store 1 and 2 and return true; the third returns
    // false and leaves 2. Check and increment share one lock, so two threads cannot both take the
    // last wait.
    if (taken >= limit)
        return false;
    taken_[id] = taken + 1;
    return true;
}

void CooldownWaits::forget(std::string_view subtask_id) {
    std::lock_guard lock(mu_);
    taken_.erase(std::string(subtask_id));
}

std::uint32_t CooldownWaits::taken(std::string_view subtask_id) const {
    std::lock_guard lock(mu_);
    const auto it = taken_.find(std::string(subtask_id));
    return it == taken_.end() ? 0 : it->second;
}

void CooldownWaits::reset() {
    std::lock_guard lock(mu_);
    taken_.clear();
}

CooldownWaits& cooldown_waits() {
    // Never destroyed: a run thread still ending at exit may forget its count.
    static CooldownWaits* const waits = new CooldownWaits();
    return *waits;
}

}  // namespace tarnwick::commands::ai_subtitles
