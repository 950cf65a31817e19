#pragma once

// The data folder holds task history with file paths, glossaries, speaker profiles and the
// key of the stored API keys: only its owner may read it, whatever the umask says. Folders are
// 0700 and files 0600. What another user owns is left as it is (narrowing it is not ours to do,
// and would fail anyway).

#include <filesystem>

#include "utils/result.h"

namespace tarnwick::utils {

inline constexpr unsigned kPrivateFolderMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// Makes `dir` (missing parents as the umask says) and leaves it 0700. An existing folder is
// narrowed to its owner's bits when this user owns it.
Result<void> ensure_private_directory(const std::filesystem::path& dir);

// Creates `file` empty with mode 0600 when it is missing; an existing one this user owns is
// narrowed to its owner's bits.
Result<void> ensure_private_file(const std::filesystem::path& file);

// Narrows an existing file this user owns to its owner's bits; a missing file is no failure.
Result<void> narrow_private_file(const std::filesystem::path& file);

}  // namespace tarnwick::utils
