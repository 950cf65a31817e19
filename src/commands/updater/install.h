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

#include "security/checksum_manifest.h"
#include "utils/result.h"

namespace tarnwick::commands::updater {

inline constexpr std::string_view kInstallationMarker = ".tarnwick-installation";

struct Installation {
    // The installed program folder, replaced as a whole.
    std::filesystem::path root;
    // The program inside it, relative to the root; the package must hold it.
    std::filesystem::path program;
    // The checksum key of the installed program (64 hexadecimal characters); a package must
    // carry the same key, since its program checks ffmpeg with it on every start. Empty: the
    // key this program was built with.
    std::string trusted_checksum_key{};
    // Whether that key is the release key: a release is never replaced by a development
    // build's package.
    bool trusted_key_is_release = security::builtin_checksum_key().release;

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
// package must carry its program's public checksum key ("checksums.pub", beside where its
// manifest goes), and that key must be the installed program's, as must the key recorded in
// the package's program file (program_checksum_key.h). It must carry ffmpeg, ffprobe
// and their signed checksum manifest where the program search finds them from its program; a
// package that carries none of them keeps the installed ones (said in the note), one that
// carries only some is refused. The manifest, its own or the kept one, must be signed with the
// package's key and both programs must match it, all before the installed folder is touched: a
// package whose programs would fail their check at the first run is refused (the cause logged)
// and the installed program stays as it was. Refusals carry their code (refusal.h).
Result<InstallOutcome> install_package(const Installation& installation, std::string_view package);
// The same from a package file.
Result<InstallOutcome> install_package_file(const Installation& installation,
                                            const std::filesystem::path& package);

// The program to start again after an install in this process replaced the folder it ran
// from: the running image is the old program, so a relaunch must start this path.
std::optional<std::filesystem::path> relaunch_program_after_update();
// Forgets it (tests).
void reset_relaunch_program_after_update();

}  // namespace tarnwick::commands::updater
