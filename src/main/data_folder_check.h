#pragma once

// Before anything is served, the data folder must be one this process can use: made when
// missing (owner only), and able to take a new file. A folder that cannot be is told with its
// path and the system's cause, and a window program shows that in a window of its own, headed
// in the language of the user's system, since nothing of the page can run without the folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace tarnwick::main {

// The folder made if missing, then a small file created and removed in it. The error:
// "The data folder <dir> cannot be opened or written: <cause>".
Result<void> check_data_folder(const std::filesystem::path& dir);

// The heading of the window that tells a start-up failure, in the first of the interface's
// languages that `locale` (a POSIX locale such as "fr_FR.UTF-8", or a list as in LANGUAGE,
// "pt_BR:en") names; English for any other.
std::string start_failure_heading(std::string_view locale);

// The locale the user's system asks messages in: LANGUAGE, LC_ALL, LC_MESSAGES, then LANG.
std::string system_message_locale();

}  // namespace tarnwick::main
