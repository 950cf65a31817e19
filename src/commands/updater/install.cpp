#include "commands/updater/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "commands/updater/package_archive.h"
#include "utils/process_paths.h"
#include "utils/uuid.h"

namespace tarnwick::commands::updater {

namespace fs = std::filesystem;

namespace {

std::mutex g_relaunch_mu;
std::optional<fs::path> g_relaunch;

// Effective-user access, so a check made under another effective user tells the truth.
bool writable(const fs::path& p) {
    return ::faccessat(AT_FDCWD, p.c_str(), W_OK, AT_EACCESS) == 0;
}

// A folder beside `root` that nothing else uses: ".<name>.<purpose>-<uuid>".
fs::path sibling(const fs::path& root, std::string_view purpose) {
    return root.parent_path() /
           fmt::format(".{}.{}-{}", root.filename().string(), purpose, utils::new_uuid_v4());
}

// Removes a folder tree when it goes out of scope, unless released.
class FolderGuard {
  public:
    explicit FolderGuard(fs::path p) : path_(std::move(p)) {}
    ~FolderGuard() {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
    }
    FolderGuard(const FolderGuard&) = delete;
    FolderGuard& operator=(const FolderGuard&) = delete;
    void release() { path_.clear(); }
    void reset(fs::path p) { path_ = std::move(p); }

  private:
    fs::path path_;
};

bool is_plain_file(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// Exchanges the two folders in one step where the file system can; otherwise moves the old
// one aside and the new one in, and moves the old one back when the second step fails.
// Afterwards `staged` holds the old folder.
Result<void> swap_folders(const fs::path& staged, const fs::path& root) {
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) == 0)
        return {};
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return fail(std::string("could not swap in the new folder: ") + std::strerror(errno));

    const fs::path aside = sibling(root, "old");
    if (::rename(root.c_str(), aside.c_str()) != 0)
        return fail(std::string("could not move the installed folder aside: ") +
                    std::strerror(errno));
    if (::rename(staged.c_str(), root.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        (void)::rename(aside.c_str(), root.c_str());
        return fail("could not move the new folder in: " + why);
    }
    if (::rename(aside.c_str(), staged.c_str()) != 0) {
        // The update is in place; only the old folder's name differs.
        std::error_code ec;
        fs::remove_all(aside, ec);
    }
    return {};
}

}  // namespace

std::optional<Installation> Installation::from_process() {
    const auto exe = utils::current_executable_path();
    if (!exe)
        return std::nullopt;
    fs::path folder = exe->parent_path();
    fs::path program = exe->filename();
    if (folder.filename() == "bin" && folder.has_parent_path()) {
        program = fs::path("bin") / program;
        folder = folder.parent_path();
    }
    return Installation{folder, program};
}

Result<void> install_package(const Installation& installation, std::string_view package) {
    std::error_code ec;
    // The real folder: a link to it is left as it is and the folder behind it replaced.
    const fs::path root = fs::canonical(installation.root, ec);
    if (ec || !fs::is_directory(root, ec))
        return fail("the installed program folder cannot be found");
    if (!is_plain_file(root / kInstallationMarker))
        return fail("the program does not run from a folder that can update itself");
    if (!root.has_parent_path() || root.parent_path() == root)
        return fail("the installed program folder cannot be replaced");
    if (!writable(root) || !writable(root.parent_path()))
        return fail("the installed program folder is not writable");

    const fs::path staged = sibling(root, "update");
    if (!fs::create_directory(staged, ec) || ec)
        return fail("could not create a folder for the new version: " + ec.message());
    FolderGuard cleanup(staged);

    if (auto ok = unpack_package(package, staged); !ok)
        return ok;
    if (!is_plain_file(staged / kInstallationMarker) ||
        !is_plain_file(staged / installation.program)) {
        return fail("the update package does not hold a complete installation");
    }
    const fs::perms program_perms = fs::status(staged / installation.program, ec).permissions();
    if (ec || (program_perms & fs::perms::owner_exec) == fs::perms::none)
        return fail("the update package's program is not executable");

    // The new folder gets the old one's permissions.
    const fs::perms root_perms = fs::status(root, ec).permissions();
    if (!ec)
        fs::permissions(staged, root_perms, ec);

    if (auto ok = swap_folders(staged, root); !ok)
        return ok;
    // `staged` now holds the old folder, which the guard removes.
    {
        std::lock_guard lock(g_relaunch_mu);
        g_relaunch = root / installation.program;
    }
    return {};
}

std::optional<fs::path> relaunch_program_after_update() {
    std::lock_guard lock(g_relaunch_mu);
    return g_relaunch;
}

void reset_relaunch_program_after_update() {
    std::lock_guard lock(g_relaunch_mu);
    g_relaunch.reset();
}

}  // namespace tarnwick::commands::updater
