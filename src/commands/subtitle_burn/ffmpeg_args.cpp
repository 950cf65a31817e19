/*
 * Turns a video's metadata and the burn-in options into ffmpeg argument text, and ffmpeg's
 * progress lines back into seconds. Pixel count and frame rate choose a bitrate row, which is
 * scaled into the rate plan; the quality settings give the CRF separately.
 * append_video_encoder_args then brings the two together: VideoToolbox gets the bitrates, while
 * the software encoder gets the CRF and takes only the keyframe interval from the plan. A missing
 * size or frame rate counts as 1920x1080 at 30 fps instead of failing.
 */
#include "commands/subtitle_burn/ffmpeg_args.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "commands/subtitle_burn/cue_parsers.h"
#include "commands/subtitle_burn/saturating_cast.h"
#include "commands/subtitle_burn/subtitle_preparation.h"
#include "utils/decimal_text.h"

namespace tarnwick::commands::subtitle_burn {

namespace {

// Bits per second for pictures of at least min_pixels. The bound is width times height, so a
// portrait video lands in the same row as its landscape twin.
struct BitrateRow {
    std::uint64_t min_pixels;
    std::uint64_t up_to_30_fps;
    std::uint64_t above_30_fps;
};

// Rows must run from large to small, because the first one that fits is taken. The last must keep
// a bound of 0: the lookup dereferences its result without checking for the end.
constexpr std::array<BitrateRow, 5> kBitrates = {{
    {3840ull * 2160, 18'000'000, 25'000'000},
    {2560ull * 1440, 8'000'000, 12'000'000},
    {1920ull * 1080, 4'500'000, 6'000'000},
    {1280ull * 720, 2'500'000, 3'500'000},
    {0, 1'500'000, 1'500'000},
}};

std::uint32_t rounded_frame_rate(const std::optional<double>& frame_rate) {
    if (!frame_rate)
        return 30;
    // NaN fails every comparison, so it is answered before the rounding and the lower bound of 1.
    if (std::isnan(*frame_rate))
        return 1;
    return std::max<std::uint32_t>(saturating_round<std::uint32_t>(*frame_rate), 1);
}

// The division drops what is below a whole kilobit: 2,340,000 gives "2340k".
std::string kbits(std::uint64_t bits_per_second) {
    return fmt::format("{}k", bits_per_second / 1000);
}

std::uint8_t crf_of_quality(BurnInQuality quality) {
    switch (quality) {
        case BurnInQuality::Quality:
            return 20;
        case BurnInQuality::Small:
            return 28;
        case BurnInQuality::Balanced:
            break;
    }
    return 23;
}

// The line must already start with the key, since only the key's length is cut off.
// "out_time_us=1500000" gives 1.5.
std::optional<double> progress_microseconds(std::string_view line, std::string_view key) {
    const auto value = utils::parse_strict_decimal(line.substr(key.size()));
    if (!value)
        return std::nullopt;
    return *value / 1'000'000.0;
}

}  // namespace

// Builds one comma-separated chain, so the order is the order of work: tone-mapping, subtitles,
// padding. The colon options belong to the subtitle filter and have to be added before the comma
// that opens the pad. A plain SDR video with fonts gives
// "subtitles=filename=subtitle.ass:fontsdir=fonts,pad=ceil(iw/2)*2:ceil(ih/2)*2". The transfer is
// dereferenced unchecked, so is_hdr may hold only when one is known.
std::string ffmpeg_arg(SubtitleBurnFilter filter, bool has_fonts_dir,
                       const VideoMetadata& metadata) {
    std::string out;
    // An 8-bit SDR encode of HDR pictures looks washed out and dim; the pictures are
    // tone-mapped to BT.709 first, and the subtitles drawn on the result in their own colours.
    if (is_hdr(metadata))
        out = fmt::format("{},", hdr_to_sdr_filter(*metadata.color_transfer));
    out.append(filter == SubtitleBurnFilter::Subtitles ? "subtitles=filename=subtitle.ass"
                                                       : "ass=filename=subtitle.ass");
    if (has_fonts_dir)
        out.append(":fontsdir=fonts");
    const auto upright = upright_size(metadata);
    const auto shown = display_size(metadata);
    if (upright && shown && *upright != *shown)
        out.append(fmt::format(":original_size={}x{}", shown->width, shown->height));
    // Rounds each side up to the next even number, 1279 to 1280; a side that is already even
    // stays.
    out.append(",pad=ceil(iw/2)*2:ceil(ih/2)*2");
    return out;
}

std::string ffmpeg_arg(SubtitleBurnFilter filter, const PreparedSubtitle& prepared,
                       const VideoMetadata& metadata) {
    return ffmpeg_arg(filter, prepared.fonts_dir.has_value(), metadata);
}

// H.265 gets 65% of the H.264 bitrate; the target is 80% of that, the peak 1.5 times the target
// and the buffer twice the target. 1920x1080 at 30 fps in H.264 starts from 4,500,000 and gives
// "3600k", "5400k" and "7200k"; in H.265 "2340k", "3510k" and "4680k".
BurnInRateControl calculate_burn_in_rate_control(BurnInVideoCodec codec,
                                                 const VideoMetadata& metadata) {
    const std::uint32_t fps = rounded_frame_rate(metadata.frame_rate);
    const std::uint64_t pixels = static_cast<std::uint64_t>(metadata.width.value_or(1920)) *
                                 static_cast<std::uint64_t>(metadata.height.value_or(1080));
    const auto row = std::find_if(kBitrates.begin(), kBitrates.end(),
                                  [&](const BitrateRow& r) { return pixels >= r.min_pixels; });
    const std::uint64_t base = fps > 30 ? row->above_30_fps : row->up_to_30_fps;
    const double factor = codec == BurnInVideoCodec::H265 ? 0.65 : 1.0;
    const auto adjusted = saturating_cast<std::uint64_t>(static_cast<double>(base) * factor);
    const auto target = saturating_cast<std::uint64_t>(static_cast<double>(adjusted) * 0.8);
    const auto maxrate = saturating_cast<std::uint64_t>(static_cast<double>(target) * 1.5);
    const std::uint64_t bufsize = target > std::numeric_limits<std::uint64_t>::max() / 2
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : target * 2;
    // A keyframe about every half second, but never closer than 12 frames: 60 fps gives 30, while
    // 24 and 25 fps both give 12.
    const std::uint32_t half = fps / 2;
    return {kbits(target), kbits(maxrate), kbits(bufsize),
            fmt::format("{}", half >= 13 ? half : 12)};
}

std::uint8_t resolve_crf(const BurnInOptions& options) {
    using Mode = BurnInQualityMode;
    if (!options.quality_mode)
        return crf_of_quality(options.quality);
    switch (*options.quality_mode) {
        case Mode::Balanced:
            return 23;
        case Mode::Quality:
            return 20;
        case Mode::Small:
            return 28;
        case Mode::Custom:
            break;
    }
    // Only the custom mode reads the caller's number, held to 18..30: 40 becomes 30, and no number
    // means 23.
    return options.crf ? std::clamp<std::uint8_t>(*options.crf, 18, 30) : 23;
}

// Tone-mapping needs linear light, so the transfer is undone first, and float samples keep
// highlights above 1.0 until hable compresses them. Only then are the BT.709 curve, matrix and
// limited range applied and the result cut to 8 bits. The input is taken as BT.2020 whatever the
// metadata says; the transfer goes in unescaped and must be a name zscale knows, such as
// smpte2084.
std::string hdr_to_sdr_filter(std::string_view transfer) {
    return fmt::format(
        "zscale=tin={}:min=bt2020nc:pin=bt2020:t=linear:npl=100,format=gbrpf32le,"
        "zscale=p=bt709,tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,"
        "format=yuv420p",
        transfer);
}

void append_sdr_color_tags(std::vector<std::string>& args) {
    args.insert(args.end(),
                {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"});
}

std::string h264_level(const VideoMetadata& metadata) {
    struct Level {
        const char* name;
        std::uint64_t frame_blocks;  // macroblocks in one frame
        std::uint64_t block_rate;    // macroblocks a second
    };
    // 4.1 stays the floor that players have always been given.
    constexpr std::array<Level, 7> kLevels = {{{"4.1", 8192, 245760},
                                               {"4.2", 8704, 522240},
                                               {"5.0", 22080, 589824},
                                               {"5.1", 36864, 983040},
                                               {"5.2", 36864, 2073600},
                                               {"6.0", 139264, 4177920},
                                               {"6.1", 139264, 8355840}}};
    // Partial macroblocks count as whole ones: 1920x1080 is 120 x 68 = 8160 blocks. At 30 fps that
    // is 244,800 a second and fits 4.1; at 60 fps it is 489,600 and needs 4.2.
    const auto size = upright_size(metadata).value_or(DisplaySize{1920, 1080});
    const std::uint64_t blocks = ((size.width + 15ull) / 16) * ((size.height + 15ull) / 16);
    const double fps =
        metadata.frame_rate && *metadata.frame_rate > 0.0 ? *metadata.frame_rate : 30.0;
    const double rate = static_cast<double>(blocks) * fps;
    // The levels ascend, so the first that holds both limits is the lowest. Whatever exceeds them
    // all gets "6.2" without a further check.
    for (const Level& level : kLevels) {
        if (blocks <= level.frame_blocks && rate <= static_cast<double>(level.block_rate))
            return level.name;
    }
    return "6.2";
}

void append_video_encoder_args(std::vector<std::string>& args, BurnInEncoder encoder,
                               const BurnInOptions& options, std::string_view crf,
                               const BurnInRateControl& rate, std::string_view level) {
    const bool h264 = options.video_codec == BurnInVideoCodec::H264;
    const char* profile = h264 ? "high" : "main";
    // Constant quality: no bitrate is passed, so of the rate plan only the keyframe interval is
    // used.
    if (encoder == BurnInEncoder::Software) {
        const char* preset = options.preset == BurnInEncoderPreset::Medium ? "medium" : "veryfast";
        args.insert(args.end(), {"-preset", preset, "-crf", std::string(crf), "-profile:v", profile,
                                 "-g", rate.gop, "-bf", "2", "-pix_fmt", "yuv420p"});
        if (h264)
            args.insert(args.end(), {"-level", std::string(level), "-refs", "4"});
        return;
    }
    // VideoToolbox is steered by bitrate, so the CRF, preset and level are ignored here.
    // "-allow_sw" lets it fall back to its own software encoder when the hardware one is
    // unavailable.
    args.insert(args.end(),
                {"-b:v", rate.target, "-maxrate", rate.maxrate, "-bufsize", rate.bufsize,
                 "-allow_sw", "1", "-profile:v", profile, "-g", rate.gop, "-pix_fmt", "yuv420p"});
    if (h264)
        args.insert(args.end(), {"-bf", "2"});
}

// The match is exact: "128K" or "128" also becomes "192k".
std::string normalize_audio_bitrate(std::string_view bitrate) {
    if (bitrate == "128k" || bitrate == "256k")
        return std::string(bitrate);
    return "192k";
}

std::optional<double> parse_ffmpeg_progress_time(std::string_view line) {
    // Both keys carry microseconds.
    for (std::string_view key : {"out_time_us=", "out_time_ms="}) {
        // The first matching key decides: if its value is not a number, the line gives nothing.
        if (line.starts_with(key))
            return progress_microseconds(line, key);
    }
    if (line.starts_with("out_time="))
        return parse_subtitle_time(line.substr(9));
    return std::nullopt;
}

}  // namespace tarnwick::commands::subtitle_burn
