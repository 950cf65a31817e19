/*
 * Picks a base directory from the environment, XDG_DATA_HOME before HOME, and appends the bundle
 * identifier. A value counts only if it starts with a slash, so an empty one is treated as unset.
 */
#include "core/app_paths.h"

#include <cstdlib>

#include "app_config.h"

namespace tarnwick::core {

Result<std::filesystem::path> resolve_app_data_dir() {
    std::filesystem::path base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') {
            return fail("unknown path: neither XDG_DATA_HOME nor HOME is set");
        }
        base = std::filesystem::path(home) / ".local" / "share";
    }
    return base / config::kBundleIdentifier;
}

}  // namespace tarnwick::core
