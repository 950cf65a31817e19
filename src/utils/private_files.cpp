/*
 * Creates folders and files that only their owner can use, and takes group and other access away
 * from existing ones. Folders are looked up first and made if that fails; files are created first
 * and looked up only if they already exist. Both routes end in narrow for what was already there,
 * and system errors come back as message text.
 */
#include "utils/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarnwick::utils {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> os_failure(int err) {
    return fail(std::generic_category().message(err));
}

// Drops the group and other bits of what this user owns.
Result<void> narrow(const fs::path& path, const struct stat& st) {
    // The mask keeps the set-id and sticky bits along with the owner's: 02755 becomes 02700.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) == 0)
        return {};
    if (::chmod(path.c_str(), st.st_mode & 07700) != 0)
        return os_failure(errno);
    return {};
}

}  // namespace

Result<void> ensure_private_directory(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        std::error_code ec;
        // A bare relative name has no parent path, and there is nothing to create above it.
        if (dir.has_parent_path())
            fs::create_directories(dir.parent_path(), ec);
        if (ec)
            return fail(ec.message());
        // mkdir's mode passes through the umask, which can only take bits away; chmod then
        // makes it exactly 0700 even under a umask that took the owner's too.
        if (::mkdir(dir.c_str(), kPrivateFolderMode) == 0) {
            if (::chmod(dir.c_str(), kPrivateFolderMode) != 0)
                return os_failure(errno);
            return {};
        }
        // EEXIST means the name is taken after all, for instance by another process since the
        // first stat, so it is looked up again and treated as existing.
        if (errno != EEXIST)
            return os_failure(errno);
        if (::stat(dir.c_str(), &st) != 0)
            return os_failure(errno);
    }
    if (!S_ISDIR(st.st_mode))
        return os_failure(ENOTDIR);
    return narrow(dir, st);
}

Result<void> ensure_private_file(const fs::path& file) {
    // O_EXCL makes an existing file fail with EEXIST, so the fchmod below only reaches a file made
    // here.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          kPrivateFileMode);
    if (fd >= 0) {
        const bool ok = ::fchmod(fd, kPrivateFileMode) == 0;
        // Saved before close, which may overwrite errno.
        const int err = errno;
        ::close(fd);
        if (!ok)
            return os_failure(err);
        return {};
    }
    if (errno != EEXIST)
        return os_failure(errno);
    return narrow_private_file(file);
}

Result<void> narrow_private_file(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return errno == ENOENT ? Result<void>{} : os_failure(errno);
    return narrow(file, st);
}

}  // namespace tarnwick::utils
