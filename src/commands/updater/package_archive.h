#pragma once

// Unpacking an update package: a gzip-compressed tar archive (ustar, with pax and GNU long
// names) of the installed program folder, its entries relative to that folder.
//
// Entries are regular files, folders and symbolic links; anything else fails the whole
// package. Names that are absolute or climb out with ".." fail, no entry is written through a
// symbolic link, and a link must point to a relative place inside the folder, also when it is
// followed through the other links of the package. Permission bits
// are kept without set-user-id, set-group-id and sticky bits; owners are not. The archive must
// end properly: a truncated package fails.

#include <filesystem>
#include <string_view>

#include "utils/result.h"

namespace tarnwick::commands::updater {

// Unpacks into `folder`, an existing empty folder. On failure the folder holds whatever was
// written so far; the caller removes it.
Result<void> unpack_package(std::string_view archive, const std::filesystem::path& folder);
// The same from the archive file, read a piece at a time.
Result<void> unpack_package_file(const std::filesystem::path& archive,
                                 const std::filesystem::path& folder);

}  // namespace tarnwick::commands::updater
