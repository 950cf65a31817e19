#pragma once

// The ffmpeg values of one burn-in render, and the reading of ffmpeg's progress lines. All
// pure: no files, processes or clocks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/subtitle_burn/burn_in_options.h"
#include "commands/subtitle_burn/video_metadata.h"

namespace tarnwick::commands::subtitle_burn {

struct PreparedSubtitle;

// Which ffmpeg filter draws the subtitles: "subtitles" when ffmpeg lists it, else "ass".
enum class SubtitleBurnFilter { Subtitles, Ass };

// The value after "-vf". It names only the fixed relative "subtitle.ass" and "fonts" (ffmpeg
// runs in the prepared folder), so no user path enters the filter graph. The script is drawn
// on the upright picture; when its pixels are not square the filter is told the displayed
// size, so that letters come out square on screen. A pad to even sizes follows, since the
// H.264 and H.265 encoders refuse odd ones. HDR pictures are tone-mapped to SDR first.
std::string ffmpeg_arg(SubtitleBurnFilter filter, const PreparedSubtitle& prepared,
                       const VideoMetadata& metadata);
// The same, from whether a fonts folder was prepared.
std::string ffmpeg_arg(SubtitleBurnFilter filter, bool has_fonts_dir,
                       const VideoMetadata& metadata = {});

// The encoder family of one render attempt: libx264/libx265, or h264/hevc_videotoolbox.
enum class BurnInEncoder { VideoToolbox, Software };

// The bitrate plan of a video: three bitrates as "<kbit/s>k" and the keyframe interval.
struct BurnInRateControl {
    std::string target;
    std::string maxrate;
    std::string bufsize;
    std::string gop;

    bool operator==(const BurnInRateControl&) const = default;
};

BurnInRateControl calculate_burn_in_rate_control(BurnInVideoCodec codec,
                                                 const VideoMetadata& metadata);

// The software encoder's constant-quality value: by the quality mode, else by the quality.
std::uint8_t resolve_crf(const BurnInOptions& options);

// The arguments that follow "-c:v <encoder>"; `level` is the H.264 software encoder's.
void append_video_encoder_args(std::vector<std::string>& args, BurnInEncoder encoder,
                               const BurnInOptions& options, std::string_view crf,
                               const BurnInRateControl& rate, std::string_view level = "4.1");

// The lowest H.264 level, 4.1 or above, whose frame size and macroblock rate hold the
// output's upright size and frame rate.
std::string h264_level(const VideoMetadata& metadata);

// HDR pictures of the transfer (ffprobe's name) tone-mapped to 8-bit SDR BT.709.
std::string hdr_to_sdr_filter(std::string_view transfer);
// Tags that say so on the output.
void append_sdr_color_tags(std::vector<std::string>& args);

// The value after "-b:a" for AAC: "128k" and "256k" stay, everything else is "192k".
std::string normalize_audio_bitrate(std::string_view bitrate);

// Seconds written so far, from one "-progress" line ("out_time_us=", "out_time_ms=" (also
// microseconds) or "out_time="); other lines give nothing.
std::optional<double> parse_ffmpeg_progress_time(std::string_view line);

}  // namespace tarnwick::commands::subtitle_burn
