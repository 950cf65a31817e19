#pragma once

// What ffprobe tells of a video for burn-in.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tarnwick::commands::subtitle_burn {

struct VideoMetadata {
    std::optional<double> duration;    // seconds
    std::optional<double> frame_rate;  // of the first video stream
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    bool has_audio = false;
    bool has_video = false;
    // How far the stored picture turns for display: 0, 90, 180 or 270 degrees, clockwise as the
    // rotate tag counts (a display matrix counts the other way). Only whether it is a quarter
    // turn changes a size, and ffmpeg's own reading of either sign agrees on that.
    std::uint32_t rotation = 0;
    // The stored pixels' shape, width over height; absent when square or unknown.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> sample_aspect = std::nullopt;
    // Which video stream is the picture (ffmpeg's "v:N"): cover art and other attached
    // pictures are skipped.
    std::uint32_t video_stream = 0;
    // ffprobe's names: "smpte2084" and "arib-std-b67" (HLG) are high dynamic range.
    std::optional<std::string> color_transfer = std::nullopt;
    std::optional<std::string> pixel_format = std::nullopt;

    bool operator==(const VideoMetadata&) const = default;
};

// A transfer of high dynamic range, which an 8-bit SDR encode must tone-map.
bool is_hdr(const VideoMetadata& metadata);

struct DisplaySize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const DisplaySize&) const = default;
};

// The picture as ffmpeg hands it to the filters, which turn it upright first: the stored
// size with width and height swapped for a quarter turn. Absent without both sizes.
std::optional<DisplaySize> upright_size(const VideoMetadata& metadata);

// The picture as a player shows it: the upright size with its width scaled by the sample
// aspect (inverted by a quarter turn), at least 1. Absent without both sizes.
std::optional<DisplaySize> display_size(const VideoMetadata& metadata);

}  // namespace tarnwick::commands::subtitle_burn
