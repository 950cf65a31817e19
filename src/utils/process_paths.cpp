/*
 * Asks the system for the program's own path and working directory, and answers ancestry questions
 * from the path text alone, without touching the disk. A failed lookup gives an empty optional
 * instead of an error.
 */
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
    // A single relative name such as "a" yields an empty path here, not nullopt, so callers that
    // climb must also stop on empty.
    return p.parent_path();
}

bool runs_from_development_build(const fs::path& executable) {
    const auto last = [](const fs::path& p) {
        fs::path name = p;
        while (name.has_relative_path() && name.filename().empty())
            name = name.parent_path();
        return name.filename().native();
    };
    std::optional<fs::path> d = executable;
    // /src/target/debug/app matches at its second step; /target/x/debug/app does not, as "target"
    // must be the direct parent.
    while (d && !d->empty()) {
        const std::string name = last(*d);
        if (name == "release" || name == "debug") {
            std::optional<fs::path> parent = parent_folder(*d);
            if (parent && last(*parent) == "target")
                return true;
        }
        d = parent_folder(*d);
    }
    return false;
}

}  // namespace tarnwick::utils
