/*
 * Derives the two per-program folders by joining the program name to each home, and makes them
 * private in turn.
 */
#include "shell/webview_folders.h"

#include <string>

#include "utils/private_files.h"

namespace tarnwick::shell {

namespace fs = std::filesystem;

WebviewFolders webview_folders(const fs::path& data_home, const fs::path& cache_home,
                               std::string_view program_name) {
    const std::string name(program_name);
    return WebviewFolders{data_home / name, cache_home / name};
}

Result<void> make_webview_folders_private(const WebviewFolders& folders) {
    // A failure here returns before the cache folder is touched, so success means both calls
    // succeeded.
    if (auto made = utils::ensure_private_directory(folders.data); !made)
        return made;
    return utils::ensure_private_directory(folders.cache);
}

}  // namespace tarnwick::shell
