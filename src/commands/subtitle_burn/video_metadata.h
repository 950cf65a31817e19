#pragma once

// What ffprobe tells of a video for burn-in.

#include <cstdint>
#include <optional>

namespace tarnwick::commands::subtitle_burn {

struct VideoMetadata {
    std::optional<double> duration;    // seconds
    std::optional<double> frame_rate;  // of the first video stream
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    bool has_audio = false;
    bool has_video = false;

    bool operator==(const VideoMetadata&) const = default;
};

}  // namespace tarnwick::commands::subtitle_burn
