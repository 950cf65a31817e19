#pragma once

// The update package between download and install: verified, kept in memory only, at most
// one at a time. The lock is held only to look at, take, replace or empty the slot, never
// while a download or an install runs.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/updater/manifest.h"

namespace tarnwick::commands::updater {

struct PendingUpdatePackage {
    std::string version;  // the "version" of the UpdateInfo it was downloaded for
    std::string bytes;    // the whole package
    UpdateRecord update;  // what the install needs
};

class PendingUpdateState {
  public:
    // Takes the package out; the slot is empty afterwards.
    std::optional<PendingUpdatePackage> take();
    // Stores a package, dropping whatever the slot held.
    void put(PendingUpdatePackage package);
    // Empties the slot; emptying an empty slot is fine.
    void clear();
    // True when the slot holds a package for exactly this version text.
    bool holds_version(std::string_view version) const;
    // The version of the package in the slot, if any.
    std::optional<std::string> pending_version() const;

  private:
    mutable std::mutex mu_;
    std::optional<PendingUpdatePackage> slot_;
};

// The process-wide state the update commands share; empty when the process starts.
PendingUpdateState& pending_update_state();

// Empties the slot of `state`.
void clear_downloaded_package(PendingUpdateState& state);

}  // namespace tarnwick::commands::updater
