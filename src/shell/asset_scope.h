#pragma once

// Which local files the page may read through the asset scheme: the font folders of the scope
// patterns, the folders fontconfig scans, and whatever the user picked in the open dialog or
// dropped on the window while the application runs.
//
// A request names its file percent-encoded. It is decoded once and then judged lexically: the
// result must be absolute, free of NUL and of ".." segments, and it must lie below an allowed
// folder by whole path components ("/usr/share/fonts-evil" is not below "/usr/share/fonts").
// Symbolic links are not resolved; the scope is about where the page may point, and font
// folders are full of links that must keep working.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace tarnwick::shell {

// The shell's path variables, as found on Linux.
struct PathVariables {
    std::optional<std::filesystem::path> home;        // $HOME
    std::optional<std::filesystem::path> data;        // $DATA: XDG_DATA_HOME, else ~/.local/share
    std::optional<std::filesystem::path> local_data;  // $LOCALDATA: the same folder on Linux
    std::optional<std::filesystem::path> font;  // $FONT: $DATA/fonts, the XDG user font folder
};

// From HOME and XDG_DATA_HOME (an XDG_DATA_HOME that is not absolute is ignored).
PathVariables linux_path_variables();

// The 16 scope patterns, in their order, variables unresolved.
const std::vector<std::string>& default_scope_patterns();

// The folders fontconfig scans for fonts (its configured and cached directories).
std::vector<std::filesystem::path> fontconfig_font_dirs();

// Decodes %XX once and normalises: "." segments and repeated "/" go; fails on a relative path,
// NUL (encoded or not), a ".." segment or a malformed escape.
Result<std::filesystem::path> normalize_asset_path(std::string_view encoded);

class AssetScope {
  public:
    // `patterns` as in default_scope_patterns(): "<folder>/**" admits everything below the
    // folder, anything else one exact file. A pattern whose variable is unknown, or whose
    // folder is not absolute after substitution, admits nothing.
    AssetScope(const std::vector<std::string>& patterns, const PathVariables& vars,
               const std::vector<std::filesystem::path>& extra_dirs = {});

    // The application's scope: the default patterns with this machine's variables. Fontconfig's
    // folders join it through allow_fontconfig_dirs().
    static std::unique_ptr<AssetScope> for_this_machine();

    // Adds the folders fontconfig scans. Reading its configuration takes a while, so the app
    // does it once its page is on the way, before any request of the page is served.
    void allow_fontconfig_dirs();

    // Run-time additions (never removed): one file, or a folder with everything below it.
    void allow_file(const std::filesystem::path& file);
    void allow_directory(const std::filesystem::path& dir);

    // True when the normalised absolute path lies in the scope.
    bool allows(const std::filesystem::path& normalized) const;

    // Decodes and normalises the request path and checks it; the error says why it was refused.
    Result<std::filesystem::path> resolve_request(std::string_view encoded) const;

    std::vector<std::filesystem::path> directories() const;

  private:
    mutable std::mutex mu_;
    std::vector<std::filesystem::path> dirs_;
    std::set<std::filesystem::path> files_;
};

}  // namespace tarnwick::shell
