#include "utils/process_paths.h"

#include <system_error>

namespace tarnwick::utils {

namespace fs = std::filesystem;

std::optional<fs::path> current_executable_path() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty())
        return std::nullopt;
    return exe;
}

std::optional<fs::path> current_working_directory() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec || cwd.empty())
        return std::nullopt;
    return cwd;
}

std::optional<fs::path> parent_folder(const fs::path& path) {
    fs::path p = path;
    // "a/b/" names the folder b; std::filesystem would call "a/b" its parent.
    while (p.has_relative_path() && p.filename().empty())
        p = p.parent_path();
    if (!p.has_relative_path())
        return std::nullopt;
    return p.parent_path();
}

}  // namespace tarnwick::utils
