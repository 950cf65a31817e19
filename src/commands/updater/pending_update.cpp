#include "commands/updater/pending_update.h"

#include <utility>

namespace tarnwick::commands::updater {

std::optional<PendingUpdatePackage> PendingUpdateState::take() {
    std::optional<PendingUpdatePackage> out;
    {
        std::lock_guard lock(mu_);
        out.swap(slot_);
    }
    return out;
}

void PendingUpdateState::put(PendingUpdatePackage package) {
    std::optional<PendingUpdatePackage> dropped;
    {
        std::lock_guard lock(mu_);
        dropped.swap(slot_);
        slot_ = std::move(package);
    }
    // The old package's memory is released outside the lock.
}

void PendingUpdateState::clear() {
    std::optional<PendingUpdatePackage> dropped;
    std::lock_guard lock(mu_);
    dropped.swap(slot_);
}

bool PendingUpdateState::holds_version(std::string_view version) const {
    std::lock_guard lock(mu_);
    return slot_.has_value() && slot_->version == version;
}

std::optional<std::string> PendingUpdateState::pending_version() const {
    std::lock_guard lock(mu_);
    if (!slot_)
        return std::nullopt;
    return slot_->version;
}

PendingUpdateState& pending_update_state() {
    static PendingUpdateState state;
    return state;
}

void clear_downloaded_package(PendingUpdateState& state) {
    state.clear();
}

}  // namespace tarnwick::commands::updater
