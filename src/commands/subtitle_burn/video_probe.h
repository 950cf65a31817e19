#pragma once

// What burn-in needs to know of a video, asked of ffprobe: its streams, length, picture size,
// rotation, pixel shape and frame rate.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/subtitle_burn/video_metadata.h"
#include "utils/json_text.h"
#include "utils/result.h"

namespace tarnwick::commands::subtitle_burn {

inline constexpr std::string_view kProbeFailed = "Failed to read video metadata";
inline constexpr std::string_view kInvalidProbeOutput = "Invalid ffprobe output";

// A listing or probe that has not answered by then is killed and counts as failed.
inline constexpr std::chrono::seconds kProbeTimeLimit{60};

// The limit every listing and probe run gets: kProbeTimeLimit unless a test set a shorter one;
// nullopt puts the default back.
std::chrono::milliseconds probe_time_limit();
void set_probe_time_limit(std::optional<std::chrono::milliseconds> limit);

// Runs ffprobe on the file. Fails with the text of get_ffprobe_command, kProbeFailed when
// ffprobe cannot run, ends unsuccessfully or overruns the time limit, or kInvalidProbeOutput.
Result<VideoMetadata> probe_video_metadata(const std::string& path);

// The end of the video's last packet, read packet by packet: for a file whose header holds
// no duration (a WebM recorded to a pipe). Nothing when ffprobe cannot tell.
std::optional<double> probe_packet_duration(const std::string& path, std::uint32_t video_stream);

// Reads ffprobe's "-show_format -show_streams" report. Never fails: whatever is missing or
// malformed stays absent or false.
VideoMetadata parse_probe_metadata(const utils::Json& report);

}  // namespace tarnwick::commands::subtitle_burn
