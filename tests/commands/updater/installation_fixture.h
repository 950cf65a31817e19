#pragma once

// Update packages as the build makes them, for the install suites: a complete installation of
// a version (its program recording its checksum key, ffmpeg and ffprobe in a checksum list
// signed with that key, the key file), made with a test key the installations trust.

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/updater/install.h"
#include "security/program_checksum_key.h"
#include "support/checksum_fixture.h"
#include "support/fake_update_server.h"
#include "support/temp_data_dir.h"

namespace tarnwick::commands::updater {

// The key the packages' checksum lists are signed with, which the test installations trust.
inline const testing::TestSigningKey& checksum_key() {
    static const testing::TestSigningKey key;
    return key;
}

inline std::string sha256_hex(std::string_view bytes) {
    testing::TempFolder dir;
    std::ofstream(dir.path() / "f", std::ios::binary) << bytes;
    return testing::sha256_hex_of_file(dir.path() / "f");
}

// A program of `version` built with `signer`'s checksum key: a script that says its version,
// holding the record of its key that the build places in every program.
inline std::string program_text(const std::string& version,
                                const testing::TestSigningKey& signer = checksum_key(),
                                std::string_view kind = "development") {
    return "#!/bin/sh\n# " +
           security::checksum_key_record({signer.public_key_hex(), kind == "release"}) + "\necho " +
           version + "\n";
}

// The entries of a complete installation of `version` built with `signer`'s checksum key
// (checksum_key() by default): its media programs listed in a checksum list it signed, and its
// public key in "checksums.pub" of `kind`; `ffmpeg_data` replaces what its ffmpeg holds (without
// changing the list).
inline std::vector<testing::TarEntry> installation_entries(
    const std::string& version, std::optional<std::string> ffmpeg_data = {},
    const testing::TestSigningKey& signer = checksum_key(), std::string_view kind = "development") {
    const std::string ffmpeg = "ffmpeg " + version;
    const std::string ffprobe = "ffprobe " + version;
    const std::string manifest = fmt::format(
        R"({{"ffmpeg-x86_64-unknown-linux-gnu":"{}","ffprobe-x86_64-unknown-linux-gnu":"{}"}})",
        sha256_hex(ffmpeg), sha256_hex(ffprobe));
    return {
        {.name = "bin/", .mode = 0755, .type = '5'},
        {.name = "bin/tarnwick", .data = program_text(version, signer, kind), .mode = 0755},
        {.name = std::string(kInstallationMarker), .data = ""},
        {.name = "Resources/checksums.json", .data = manifest},
        {.name = "Resources/checksums.sig", .data = signer.sign_base64(manifest)},
        {.name = "bin/ffmpeg", .data = ffmpeg_data.value_or(ffmpeg), .mode = 0755},
        {.name = "bin/ffprobe", .data = ffprobe, .mode = 0755},
        {.name = "Resources/checksums.pub",
         .data = fmt::format("{} {}\n", kind, signer.public_key_hex())},
    };
}

// The same without the media programs and their manifest (the checksum key stays: it is the
// program's).
inline std::vector<testing::TarEntry> program_only_entries(
    const std::string& version, const testing::TestSigningKey& signer = checksum_key(),
    std::string_view kind = "development") {
    auto entries = installation_entries(version, {}, signer, kind);
    std::erase_if(entries, [](const testing::TarEntry& e) {
        return (e.name.starts_with("Resources/") && e.name != "Resources/checksums.pub") ||
               e.name == "bin/ffmpeg" || e.name == "bin/ffprobe";
    });
    return entries;
}

}  // namespace tarnwick::commands::updater
