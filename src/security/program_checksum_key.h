#pragma once

// The checksum key a program file was built with, read from the file itself. The build places
// a record of the key in every program, between markers and in the form of the key file
// ("<<tarnwick-checksum-key:" + "release <hex>" or "development <hex>" + ">>"), so that
// whoever holds only the file, such as an install checking a new program before it swaps the
// program in, can tell which key that program will check its ffmpeg with.

#include <filesystem>
#include <string>
#include <string_view>

#include "security/checksum_manifest.h"
#include "utils/result.h"

namespace tarnwick::security {

inline constexpr std::string_view kChecksumKeyRecordOpen = "<<tarnwick-checksum-key:";
inline constexpr std::string_view kChecksumKeyRecordClose = ">>";

// The record of `key` as the build writes it.
std::string checksum_key_record(const ChecksumKey& key);

// The key recorded in a program's bytes. Fails when there is no record, or records of more
// than one key (the same record twice is one key). Marker text not followed by a whole record
// is passed over.
Result<ChecksumKey> checksum_key_in_bytes(std::string_view bytes);
// The same for a program file, read a piece at a time.
Result<ChecksumKey> checksum_key_in_file(const std::filesystem::path& program);

}  // namespace tarnwick::security
