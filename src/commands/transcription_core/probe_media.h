#pragma once

// The interface's media probe: how long a media file is and how large, for every file the
// user adds. It always answers success; what cannot be read is null.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "api_response/api_response.h"
#include "utils/json_text.h"

namespace tarnwick::commands::transcription_core {

struct MediaProbeResult {
    std::optional<double> duration;          // seconds, as ffprobe reports the container's
    std::optional<std::uint64_t> file_size;  // bytes

    // {"duration": …, "file_size": …}; absent values, and a duration that is not finite,
    // are null.
    utils::OrderedJson to_json() const;
};

// The duration from ffprobe's "format.duration" output (a number, or a string holding one).
std::optional<double> read_media_duration(std::string_view stdout_bytes);

MediaProbeResult probe_media_file(const std::filesystem::path& path);

// The command: argument "path".
api_response::ApiResponse probe_media(const std::string& path);

}  // namespace tarnwick::commands::transcription_core
