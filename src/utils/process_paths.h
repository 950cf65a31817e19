#pragma once

// Where the running program lies and where it was started, and the parent-folder rule the
// program search and the manifest search share.

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarnwick::utils {

// The folder of a development source tree that holds the desktop shell's project, with its
// "binaries" folder of suffixed program copies and its development checksum manifest.
inline constexpr std::string_view kShellProjectFolder = "app-shell";

// The running executable, from /proc/self/exe; nothing when it cannot be read.
std::optional<std::filesystem::path> current_executable_path();

// The process's working directory; nothing when it is gone or unreadable.
std::optional<std::filesystem::path> current_working_directory();

// The folder that holds `path`, ignoring a trailing separator; nothing for the root (or an
// empty path), which has no parent.
std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path);

// True when `executable` runs from a development build folder ("target/debug" or
// "target/release" somewhere above it): only such a build may look for its programs and
// their manifest in the working directory, which anyone who can start it may choose.
bool runs_from_development_build(const std::filesystem::path& executable);

}  // namespace tarnwick::utils
