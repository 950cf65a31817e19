#pragma once

// The application data directory: $XDG_DATA_HOME/<bundle identifier>, or
// ~/.local/share/<bundle identifier> when XDG_DATA_HOME is unset or not absolute.
// Fails when neither it nor HOME can be found. Nothing is created.
//
// Used alike by the app, the headless host and the lower layers (database, logger), so it
// lives below all of them.

#include <filesystem>

#include "utils/result.h"

namespace tarnwick::core {

Result<std::filesystem::path> resolve_app_data_dir();

}  // namespace tarnwick::core
