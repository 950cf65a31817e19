#include "commands/transcription_core/cancel_latch.h"

namespace tarnwick::commands::transcription_core {

bool CancelLatchReporter::is_cancelled() {
    if (seen_.load(std::memory_order_acquire))
        return true;
    std::lock_guard lock(mu_);
    if (seen_.load(std::memory_order_relaxed))
        return true;
    bool yes = false;
    try {
        yes = (also_ && also_()) || inner_.is_cancelled();
    } catch (...) {
        // A reporter that cannot answer has not asked to stop.
    }
    if (yes)
        seen_.store(true, std::memory_order_release);
    return yes;
}

}  // namespace tarnwick::commands::transcription_core
