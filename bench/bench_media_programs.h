#pragma once

// Benchmarks run the media programs the build folder holds (ffmpeg, ffprobe and their signed
// manifest), found the way the application finds them beside its own program.

#include <filesystem>
#include <optional>
#include <string>

#include "engine/ffmpeg_tools.h"
#include "security/checksum_manifest.h"
#include "utils/process_paths.h"

namespace tarnwick::bench {

// Points the program lookup at the build folder (one above the benchmark). False when the
// folder holds no manifest.
inline bool point_at_build_programs() {
    namespace fs = std::filesystem;
    std::optional<fs::path> exe = utils::current_executable_path();
    if (!exe)
        return false;
    const fs::path build = exe->parent_path().parent_path();
    if (!fs::exists(build / "checksums.json"))
        return false;
    const fs::path host = build / "tarnwick-headless";
    engine::media_program_locator().reset(engine::MediaProgramLocator::Origin{host, build});
    security::expected_checksums().reset(security::ManifestSource{
        host, build, std::string(security::builtin_checksum_public_key())});
    return true;
}

}  // namespace tarnwick::bench
