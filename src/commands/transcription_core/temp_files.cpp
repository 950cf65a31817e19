/*
 * Tracks the temporary files a run owns and explains failed writes into the temporary folder. The
 * guard keeps a list of paths under a mutex: adding a path takes ownership, releasing gives it up,
 * and removal is a release followed by a delete. Files are deleted outside the lock, so a slow
 * disk does not block other threads.
 */
#include "commands/transcription_core/temp_files.h"

#include <sys/statvfs.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "engine/output_files.h"
#include "error_handling/user_facing.h"
#include "platform/run_temp_dir.h"

namespace tarnwick::commands::transcription_core {

namespace fs = std::filesystem;

TempFileGuard::~TempFileGuard() {
    remove_all();
}

void TempFileGuard::add(const fs::path& path) {
    std::lock_guard lock(mu_);
    // A path is held once, so a single release forgets it completely.
    if (std::find(paths_.begin(), paths_.end(), path) == paths_.end())
        paths_.push_back(path);
}

bool TempFileGuard::remove(const fs::path& path) {
    // The release decides who deletes: of two threads removing the same path, one gets true.
    if (!release(path))
        return false;
    engine::remove_quietly(path);
    return true;
}

void TempFileGuard::remove_all() {
    std::vector<fs::path> taken;
    {
        std::lock_guard lock(mu_);
        // Paths added after this swap stay held for a later call.
        taken.swap(paths_);
    }
    for (const fs::path& p : taken)
        engine::remove_quietly(p);
}

bool TempFileGuard::release(const fs::path& path) {
    std::lock_guard lock(mu_);
    auto it = std::find(paths_.begin(), paths_.end(), path);
    if (it == paths_.end())
        return false;
    paths_.erase(it);
    return true;
}

std::vector<fs::path> TempFileGuard::paths() const {
    std::lock_guard lock(mu_);
    return paths_;
}

fs::path temp_file_path(std::string_view name) {
    return platform::run_temp_dir() / std::string(name);
}

Error temp_write_failure(std::string_view text, const fs::path& file) {
    // Less than this is no room for the next piece of audio a program writes.
    constexpr std::uint64_t kNoRoomBytes = 1024 * 1024;
    const fs::path folder = file.parent_path();
    struct statvfs st {};
    // Free space is blocks times block size, widened to 64 bits first. With 4096-byte blocks, 255
    // free (1,044,480 bytes) count as full and 256 do not. A failed query keeps the plain text.
    if (::statvfs(folder.c_str(), &st) != 0 ||
        static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize >= kNoRoomBytes)
        return Error(std::string(text));
    // The folder's path stays out: the text reaches the database and the interface.
    Error error(fmt::format("{}: {}: the temporary folder is full",
                            error_handling::kTempFolderFullReason, text));
    error.service.reason = std::string(error_handling::kTempFolderFullReason);
    return error;
}

}  // namespace tarnwick::commands::transcription_core
