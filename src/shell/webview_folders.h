#pragma once

// Where the web view keeps the page's own data (local storage with the options and the output
// folder path, caches). They stay in the folders WebKit has always used for this program, so
// that what the page stored survives, but like the data folder they are the user's alone:
// made, or narrowed, to 0700 before the web view starts.

#include <filesystem>
#include <string_view>

#include "utils/result.h"

namespace tarnwick::shell {

struct WebviewFolders {
    std::filesystem::path data;   // <data home>/<program name>
    std::filesystem::path cache;  // <cache home>/<program name>
};

WebviewFolders webview_folders(const std::filesystem::path& data_home,
                               const std::filesystem::path& cache_home,
                               std::string_view program_name);

Result<void> make_webview_folders_private(const WebviewFolders& folders);

}  // namespace tarnwick::shell
