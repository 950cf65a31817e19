/*
 * Keeps one exclusive flock on a file in the data folder through a process-wide descriptor guarded
 * by a mutex. A move to another folder locks the new file before letting the old one go, so a
 * failed move leaves the earlier lock held.
 */
#include "main/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>

namespace tarnwick::main {

namespace {

struct HeldLock {
    std::mutex mu;
    int fd = -1;
    std::filesystem::path dir;
};

HeldLock& held() {
    // Never destroyed: the lock lasts until the process ends.
    static auto* lock = new HeldLock();
    return *lock;
}

void release_locked(HeldLock& lock) {
    // Closing the descriptor frees the lock; the file itself stays in the folder.
    if (lock.fd >= 0)
        ::close(lock.fd);
    lock.fd = -1;
    lock.dir.clear();
}

}  // namespace

Result<void> lock_data_folder(const std::filesystem::path& data_dir) {
    HeldLock& lock = held();
    std::lock_guard guard(lock.mu);
    // Needed because flock belongs to the open file: a second open in this same process would be
    // refused by its own lock.
    if (lock.fd >= 0 && lock.dir == data_dir)
        return {};
    const std::filesystem::path path = data_dir / std::string(kDataFolderLockName);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return fail("Failed to open the data folder lock: " +
                    std::generic_category().message(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return fail(std::string(kDataFolderInUse));
        return fail("Failed to lock the data folder: " + std::generic_category().message(err));
    }
    release_locked(lock);
    lock.fd = fd;
    lock.dir = data_dir;
    return {};
}

void release_data_folder_lock() {
    HeldLock& lock = held();
    std::lock_guard guard(lock.mu);
    release_locked(lock);
}

}  // namespace tarnwick::main
