#pragma once

// Installing an update package on Linux: the package is a gzip-compressed tar archive of the
// whole installed program folder. It is unpacked into a new folder beside the installed one,
// checked, and only then swapped in by rename; a failure at any point before the swap leaves
// the installed folder exactly as it was and removes what was unpacked.
//
// Only a folder that carries the marker file ".tarnwick-installation" is ever replaced, and the
// package must carry it too: a program that runs from elsewhere (a build tree, a system prefix
// shared with other programs) is never swapped out wholesale.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace tarnwick::commands::updater {

inline constexpr std::string_view kInstallationMarker = ".tarnwick-installation";

struct Installation {
    // The installed program folder, replaced as a whole.
    std::filesystem::path root;
    // The program inside it, relative to the root; the package must hold it.
    std::filesystem::path program;
    // The key the package's checksum list must be signed with (64 hexadecimal characters);
    // empty: the key this program was built with, which is the one the program checks its
    // media programs with.
    std::string trusted_checksum_key{};

    // The folder of the running program: the parent of its folder when that is named "bin",
    // else its own folder. Nothing when the executable cannot be found.
    static std::optional<Installation> from_process();
};

// What an install did beyond the swap, for the log: `note` says why the installed media
// programs were kept.
struct InstallOutcome {
    std::optional<std::string> note;
};

// Unpacks, checks and swaps in the package. The old folder is removed after the swap. The
// package must carry ffmpeg, ffprobe and their signed checksum manifest where the program
// search finds them from its program; a package that carries none of them keeps the installed
// ones (said in the note), one that carries only some is refused. The manifest it carries must
// be signed with the trusted key and its programs must match it, all before the installed
// folder is touched: a package whose programs would fail their check at the first run is
// refused and the installed program stays as it was.
Result<InstallOutcome> install_package(const Installation& installation, std::string_view package);

// The program to start again after an install in this process replaced the folder it ran
// from: the running image is the old program, so a relaunch must start this path.
std::optional<std::filesystem::path> relaunch_program_after_update();
// Forgets it (tests).
void reset_relaunch_program_after_update();

}  // namespace tarnwick::commands::updater
