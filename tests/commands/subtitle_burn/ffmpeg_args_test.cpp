// The ffmpeg values of a burn: filter, bitrate plan, CRF, encoder arguments, AAC bitrate and
// the progress time.

#include "commands/subtitle_burn/ffmpeg_args.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace burn = commands::subtitle_burn;
using burn::BurnInRateControl;
using burn::SubtitleBurnFilter;

// Checks the pure functions that turn burn options and probed video metadata into the strings
// ffmpeg receives, and the one that reads its progress lines back. Each test feeds a table of
// inputs to one function and compares the exact text or number, so a reordered option or another
// rounding rule shows up as a failure. No process is started and the tests share no state. The
// rate plan in the encoder test is written by hand, so that test does not depend on the plan
// calculation.
TEST(BurnFfmpegArgs, FilterValues) {
    // The pad rounds both sides up to even numbers, which 4:2:0 output needs: 853 becomes 854 and
    // 480 stays 480. It closes the chain in each row here, so the table leaves it out and the loop
    // adds it.
    constexpr std::string_view kPad = ",pad=ceil(iw/2)*2:ceil(ih/2)*2";
    // Builds metadata from the four fields that decide the displayed size; a `sar` of nullopt
    // leaves the pixel shape unknown, which the rows below treat as square.
    const auto sized = [](std::uint32_t w, std::uint32_t h, std::uint32_t rotation,
                          std::optional<std::pair<std::uint32_t, std::uint32_t>> sar) {
        burn::VideoMetadata m;
        m.width = w;
        m.height = h;
        m.rotation = rotation;
        m.sample_aspect = sar;
        return m;
    };
    struct Case {
        SubtitleBurnFilter filter;
        bool fonts;
        burn::VideoMetadata metadata;
        std::string expected;  // before the pad
    };
    // With 32:27 pixels a 720x480 frame is shown 720*32/27 = 853.3 wide, cut to 853. Turned by 270
    // degrees, the frame is 480 wide and 720 high and the ratio becomes 27:32, so the width is
    // 480*27/32 = 405. Passing the stored size instead would stretch the drawn text.
    const std::vector<Case> cases = {
        {SubtitleBurnFilter::Subtitles, true, {}, "subtitles=filename=subtitle.ass:fontsdir=fonts"},
        {SubtitleBurnFilter::Subtitles, false, {}, "subtitles=filename=subtitle.ass"},
        {SubtitleBurnFilter::Ass, true, {}, "ass=filename=subtitle.ass:fontsdir=fonts"},
        {SubtitleBurnFilter::Ass, false, {}, "ass=filename=subtitle.ass"},
        // Square pixels, turned or not, need no displayed size.
        {SubtitleBurnFilter::Subtitles, true, sized(640, 360, 90, std::nullopt),
         "subtitles=filename=subtitle.ass:fontsdir=fonts"},
        {SubtitleBurnFilter::Subtitles, true, sized(720, 480, 0, std::pair{32u, 27u}),
         "subtitles=filename=subtitle.ass:fontsdir=fonts:original_size=853x480"},
        // A quarter turn turns the pixel shape too.
        {SubtitleBurnFilter::Ass, false, sized(720, 480, 270, std::pair{32u, 27u}),
         "ass=filename=subtitle.ass:original_size=405x720"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(burn::ffmpeg_arg(c.filter, c.fonts, c.metadata), c.expected + std::string(kPad));
    }
}

// Setting the transfer alone is enough to switch tone mapping on; the expected chain fills in
// bt2020 primaries and the bt2020nc matrix, which this metadata does not give.
TEST(BurnFfmpegArgs, HdrIsToneMappedToBt709) {
    burn::VideoMetadata hlg;
    hlg.color_transfer = "arib-std-b67";
    // The order of the chain matters: light is made linear, primaries are converted, highlights
    // are compressed, and the picture goes back to bt709 before the subtitles are drawn. Drawn
    // earlier, the text would be tone mapped along with the picture and change its brightness.
    EXPECT_EQ(burn::ffmpeg_arg(SubtitleBurnFilter::Subtitles, false, hlg),
              "zscale=tin=arib-std-b67:min=bt2020nc:pin=bt2020:t=linear:npl=100,format=gbrpf32le,"
              "zscale=p=bt709,tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,"
              "format=yuv420p,subtitles=filename=subtitle.ass,pad=ceil(iw/2)*2:ceil(ih/2)*2");
}

// The level holds the output's frame size and macroblock rate; 4.1 is the floor.
TEST(BurnFfmpegArgs, H264LevelFollowsSizeAndFrameRate) {
    struct Case {
        std::optional<std::uint32_t> width, height;
        std::optional<double> fps;
        std::uint32_t rotation;
        std::string level;
    };
    // Both limits count 16x16 blocks. 1920x1080 is 120x68 = 8160 blocks, so 30 fps needs 244800 a
    // second and fits 4.1, while 60 fps needs 489600 and moves to 4.2. 2560x1440 at 30 fps has
    // 14400 blocks a frame, too many for 4.2, so size alone forces 5.0. Swapped sides and a
    // rotation leave the level as it was.
    const std::vector<Case> cases = {
        {{}, {}, {}, 0, "4.1"},       {1280, 720, 30.0, 0, "4.1"},   {1920, 1080, 30.0, 0, "4.1"},
        {1920, 1080, 60.0, 0, "4.2"}, {1080, 1920, 60.0, 0, "4.2"},  {2560, 1440, 30.0, 0, "5.0"},
        {3840, 2160, 30.0, 0, "5.1"}, {3840, 2160, 60.0, 0, "5.2"},  {2160, 3840, 60.0, 90, "5.2"},
        {7680, 4320, 30.0, 0, "6.0"}, {7680, 4320, 120.0, 0, "6.2"},
    };
    for (const Case& c : cases) {
        burn::VideoMetadata m;
        m.width = c.width;
        m.height = c.height;
        m.frame_rate = c.fps;
        m.rotation = c.rotation;
        // The failure text prints an unknown side as 0, which tells the row without a size from
        // the others.
        EXPECT_EQ(burn::h264_level(m), c.level)
            << c.width.value_or(0) << "x" << c.height.value_or(0);
    }
}

// The four strings are the target bitrate, the maximum at 1.5 times the target, the buffer at
// twice the target, and the keyframe interval. For 3600k that gives 5400k and 7200k.
TEST(BurnFfmpegArgs, RateControl) {
    struct Case {
        std::string name;
        burn::BurnInVideoCodec codec;
        burn::VideoMetadata metadata;
        BurnInRateControl expected;
    };
    const auto video = [](std::optional<std::uint32_t> w, std::optional<std::uint32_t> h,
                          std::optional<double> fps) {
        burn::VideoMetadata m;
        m.width = w;
        m.height = h;
        m.frame_rate = fps;
        return m;
    };
    using burn::BurnInVideoCodec;
    // NaN compares false with everything, so a plain range check can let it through to an integer
    // conversion with undefined behaviour; the row using it pins down a defined result.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // H.265 gets 65% of the H.264 figure: 3600k becomes 2340k. The rate is rounded first, so 30.4
    // stays in the lower 720p step while 30.5 counts as 31 and takes the higher one. The interval
    // is half the rounded rate with the fraction dropped and a floor of 12: 25 gives 12, 31 gives
    // 15, and a rate of 1 still gives 12. The huge rate ends at 2147483647 instead of overflowing.
    const std::vector<Case> cases = {
        {"1080p 29.97 h264",
         BurnInVideoCodec::H264,
         video(1920, 1080, 29.97),
         {"3600k", "5400k", "7200k", "15"}},
        {"1080p 29.97 h265",
         BurnInVideoCodec::H265,
         video(1920, 1080, 29.97),
         {"2340k", "3510k", "4680k", "15"}},
        {"2160p 60 h265",
         BurnInVideoCodec::H265,
         video(3840, 2160, 60.0),
         {"13000k", "19500k", "26000k", "30"}},
        {"nothing known",
         BurnInVideoCodec::H264,
         video(std::nullopt, std::nullopt, std::nullopt),
         {"3600k", "5400k", "7200k", "15"}},
        {"480p 25",
         BurnInVideoCodec::H264,
         video(854, 480, 25.0),
         {"1200k", "1800k", "2400k", "12"}},
        {"480p 24",
         BurnInVideoCodec::H264,
         video(854, 480, 24.0),
         {"1200k", "1800k", "2400k", "12"}},
        {"480p 30",
         BurnInVideoCodec::H264,
         video(854, 480, 30.0),
         {"1200k", "1800k", "2400k", "15"}},
        {"720p 30.4 is 30",
         BurnInVideoCodec::H264,
         video(1280, 720, 30.4),
         {"2000k", "3000k", "4000k", "15"}},
        {"720p 30.5 is 31",
         BurnInVideoCodec::H264,
         video(1280, 720, 30.5),
         {"2800k", "4200k", "5600k", "15"}},
        {"1440p 30",
         BurnInVideoCodec::H264,
         video(2560, 1440, 30.0),
         {"6400k", "9600k", "12800k", "15"}},
        {"a rate that rounds to 0 counts as 1",
         BurnInVideoCodec::H264,
         video(1920, 1080, 0.4),
         {"3600k", "5400k", "7200k", "12"}},
        {"NaN counts as 1",
         BurnInVideoCodec::H264,
         video(1920, 1080, nan),
         {"3600k", "5400k", "7200k", "12"}},
        {"a huge rate saturates",
         BurnInVideoCodec::H264,
         video(1920, 1080, 1e300),
         {"4800k", "7200k", "9600k", "2147483647"}},
        {"width alone defaults the height",
         BurnInVideoCodec::H264,
         video(3840, std::nullopt, 30.0),
         {"6400k", "9600k", "12800k", "15"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole plan is compared at once, so a row fails if any one of its four strings
        // differs.
        EXPECT_EQ(burn::calculate_burn_in_rate_control(c.codec, c.metadata), c.expected);
    }
}

// The mode decides first. A named mode has a fixed value and ignores both `crf` and `quality`;
// Custom reads `crf`; without a mode the older-style `quality` field decides and `crf` is ignored
// even when set.
TEST(BurnFfmpegArgs, Crf) {
    using Mode = burn::BurnInQualityMode;
    using Quality = burn::BurnInQuality;
    struct Case {
        std::optional<Mode> mode;
        std::optional<std::uint8_t> crf;
        Quality quality;
        std::uint8_t expected;
    };
    // Custom values are clamped to 18..30, so 12 becomes 18, 40 becomes 30 and 25 passes
    // unchanged. Custom without a number falls back to the balanced 23, not to the `quality`
    // beside it, which would have given 28.
    const std::vector<Case> cases = {
        {Mode::Balanced, 40, Quality::Small, 23},
        {Mode::Quality, std::nullopt, Quality::Small, 20},
        {Mode::Small, std::nullopt, Quality::Quality, 28},
        {Mode::Custom, 12, Quality::Small, 18},
        {Mode::Custom, 40, Quality::Small, 30},
        {Mode::Custom, 25, Quality::Small, 25},
        {Mode::Custom, std::nullopt, Quality::Small, 23},
        {std::nullopt, 12, Quality::Balanced, 23},
        {std::nullopt, std::nullopt, Quality::Quality, 20},
        {std::nullopt, std::nullopt, Quality::Small, 28},
    };
    for (const Case& c : cases) {
        burn::BurnInOptions options;
        options.quality_mode = c.mode;
        options.crf = c.crf;
        options.quality = c.quality;
        // An unset mode or CRF prints as -1. The CRF is cast to int because a stream would print a
        // `std::uint8_t` as a character.
        EXPECT_EQ(burn::resolve_crf(options), c.expected)
            << (c.mode ? static_cast<int>(*c.mode) : -1) << " " << (c.crf ? int(*c.crf) : -1);
    }
}

// The software encoder is steered by CRF and preset and takes just the keyframe interval from the
// rate plan. VideoToolbox uses the bitrate, maximum and buffer instead, and neither the CRF nor
// the preset reaches its arguments.
TEST(BurnFfmpegArgs, EncoderArguments) {
    const BurnInRateControl rate{"3600k", "5400k", "7200k", "15"};
    using V = std::vector<std::string>;
    struct Case {
        burn::BurnInEncoder encoder;
        burn::BurnInVideoCodec codec;
        burn::BurnInEncoderPreset preset;
        V expected;
    };
    using burn::BurnInEncoder;
    using burn::BurnInEncoderPreset;
    using burn::BurnInVideoCodec;
    // The codec changes more than the profile: `-level` and `-refs` appear for software H.264 but
    // not for H.265, and VideoToolbox gets `-bf` for H.264 alone. The level is 4.1 because the
    // options carry no frame size to raise it.
    const std::vector<Case> cases = {
        {BurnInEncoder::Software,
         BurnInVideoCodec::H264,
         BurnInEncoderPreset::Veryfast,
         {"-preset", "veryfast", "-crf", "23", "-profile:v", "high", "-g", "15", "-bf", "2",
          "-pix_fmt", "yuv420p", "-level", "4.1", "-refs", "4"}},
        {BurnInEncoder::Software,
         BurnInVideoCodec::H265,
         BurnInEncoderPreset::Medium,
         {"-preset", "medium", "-crf", "23", "-profile:v", "main", "-g", "15", "-bf", "2",
          "-pix_fmt", "yuv420p"}},
        {BurnInEncoder::VideoToolbox,
         BurnInVideoCodec::H264,
         BurnInEncoderPreset::Medium,
         {"-b:v", "3600k", "-maxrate", "5400k", "-bufsize", "7200k", "-allow_sw", "1", "-profile:v",
          "high", "-g", "15", "-pix_fmt", "yuv420p", "-bf", "2"}},
        {BurnInEncoder::VideoToolbox,
         BurnInVideoCodec::H265,
         BurnInEncoderPreset::Veryfast,
         {"-b:v", "3600k", "-maxrate", "5400k", "-bufsize", "7200k", "-allow_sw", "1", "-profile:v",
          "main", "-g", "15", "-pix_fmt", "yuv420p"}},
    };
    for (const Case& c : cases) {
        burn::BurnInOptions options;
        options.video_codec = c.codec;
        options.preset = c.preset;
        // The list starts with two entries to prove that the function appends and leaves what the
        // caller already put there.
        V args = {"-c:v", "enc"};
        burn::append_video_encoder_args(args, c.encoder, options, "23", rate);
        V expected = {"-c:v", "enc"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(args, expected);
    }
}

// The bitrate must match one of 128k, 192k or 256k exactly. Case and spaces count, so "128K" and "
// 128k" are not repaired but replaced by 192k, as are the empty string and the higher 320k.
TEST(BurnFfmpegArgs, AudioBitrate) {
    for (const auto& [given, expected] :
         std::vector<std::pair<std::string, std::string>>{{"128k", "128k"},
                                                          {"256k", "256k"},
                                                          {"192k", "192k"},
                                                          {"320k", "192k"},
                                                          {"128K", "192k"},
                                                          {" 128k", "192k"},
                                                          {"", "192k"}}) {
        EXPECT_EQ(burn::normalize_audio_bitrate(given), expected) << given;
    }
}

TEST(BurnFfmpegArgs, ProgressTime) {
    // `out_time_ms` carries microseconds in ffmpeg's output despite its name, so 5000000 is 5
    // seconds under both keys. The clock form allows surrounding spaces and a decimal comma:
    // 00:01:02,5 is 62 + 0.5 = 62.5. The microsecond form allows no leading space and refuses
    // "inf", which a general number parser could accept. A negative time is passed on, so callers
    // must clamp it.
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"out_time_us=5000000", 5.0},
        {"out_time_ms=5000000", 5.0},
        {"out_time_us=-1500000", -1.5},
        {"out_time=00:00:05.500000", 5.5},
        {"out_time= 00:01:02,5 ", 62.5},
        {"out_time_us=N/A", std::nullopt},
        {"out_time=N/A", std::nullopt},
        {"out_time_us=", std::nullopt},
        {"out_time_us= 5", std::nullopt},
        {"out_time_us=inf", std::nullopt},
        {"out_time_us=00:00:05", std::nullopt},  // not tried as a clock time
        {"out_time=", std::nullopt},
        {"total_size=1024", std::nullopt},
        {"progress=continue", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line);
        // Exact comparison of doubles works here because each expected value, such as 62.5 or
        // -1.5, has an exact binary form.
        EXPECT_EQ(burn::parse_ffmpeg_progress_time(line), expected);
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
