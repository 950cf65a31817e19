#pragma once

#include <filesystem>

#include "utils/result.h"

namespace tarnwick::shell {

// The application data directory: $XDG_DATA_HOME/<bundle identifier>, or
// ~/.local/share/<bundle identifier> when XDG_DATA_HOME is unset or not absolute.
// Fails when neither it nor HOME can be found. Nothing is created.
Result<std::filesystem::path> resolve_app_data_dir();

}  // namespace tarnwick::shell
