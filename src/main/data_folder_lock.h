#pragma once

// One data folder, one owner: the back end holds an exclusive lock on "tarnwick.db.lock" beside
// the database for as long as it runs. A second process on the same folder (the headless host
// beside the window, a second login of the same user) does not get it, opens no database and
// runs no recovery, so it can never take the first one's running work for an orphan. The lock
// goes with the process, however it ends.

#include <filesystem>

#include "utils/result.h"

namespace tarnwick::main {

inline constexpr std::string_view kDataFolderLockName = "tarnwick.db.lock";
inline constexpr std::string_view kDataFolderInUse =
    "Tarnwick is already running with this data folder";

// Takes the lock on `data_dir` (which must exist) for the rest of the process. Taking it again
// for the folder this process already holds succeeds; another folder moves the lock there.
// Errors: kDataFolderInUse when another process holds it, else the system's text.
Result<void> lock_data_folder(const std::filesystem::path& data_dir);

// Lets the lock go (tests).
void release_data_folder_lock();

}  // namespace tarnwick::main
