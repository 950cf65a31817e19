// One burn-in render against a fake ffmpeg: the command line, progress, the encoder fallback,
// the error tail, and cancellation on a progress line and on the timer.

#include "commands/subtitle_burn/ffmpeg_render.h"

#include <signal.h>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "burn_fixture.h"
#include "support/fake_ffmpeg.h"
#include "support/log_capture.h"
#include "support/soak_checks.h"
#include "support/temp_data_dir.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace burn = commands::subtitle_burn;
namespace fs = std::filesystem;
using burn::BurnInEncoder;
using namespace std::chrono_literals;

// Covers a render from its argument list to the finished or removed output file. The first tests
// call the argument builder and small helpers directly; the fixture tests run the whole render
// against a fake ffmpeg whose rules decide what it prints, how it exits and whether it hangs. A
// render lists the encoders, tries them in order, turns progress lines into reports and, on
// failure, classifies the last lines of the error output. This listing offers hardware and
// software H.264 but nothing for H.265, which decides how many attempts a test sees.
constexpr std::string_view kListing =
    " V....D libx264              libx264 H.264 / AVC\n"
    " V....D h264_videotoolbox    VideoToolbox H.264 Encoder (codec h264)\n";

// Compares whole arguments, so a flag is not found inside a longer argument such as a path.
bool contains(const std::vector<std::string>& args, std::string_view what) {
    return std::find(args.begin(), args.end(), what) != args.end();
}

// The value after `flag`, or empty.
std::string after(const std::vector<std::string>& args, std::string_view flag) {
    // Finds the first occurrence, which matters for repeated flags: for `-map` it yields the
    // picture stream, not the audio. A flag in last place also gives an empty string, so use
    // `contains` to tell a missing flag from one without a value.
    const auto it = std::find(args.begin(), args.end(), flag);
    return it == args.end() || it + 1 == args.end() ? std::string() : *(it + 1);
}

TEST(BurnRenderArgs, FollowTheContainerCodecAndAudio) {
    const burn::PreparedSubtitle prepared = bare_prepared_folder();
    // The leading values are the duration in seconds, the frame rate, the width and the height.
    // They are given by position, so a field inserted in front of them would silently shift their
    // meaning.
    const burn::VideoMetadata metadata{10.0, 25.0, 320, 240, true, true};
    BurnReporter reporter;
    const std::string video = "/v/clip.mov";
    const std::string output = "/o/clip.burned.mp4";
    struct Case {
        burn::BurnInContainer container;
        burn::BurnInVideoCodec codec;
        bool copy_audio;
        bool movflags;
        bool hvc1;
    };
    // The rows separate two rules. `-movflags` follows the container and appears for MP4 and MOV
    // but not MKV; the hvc1 tag needs both H.265 and one of those two containers, so the MKV row
    // has neither.
    for (const Case& c :
         {Case{burn::BurnInContainer::Mp4, burn::BurnInVideoCodec::H264, true, true, false},
          Case{burn::BurnInContainer::Mov, burn::BurnInVideoCodec::H265, false, true, true},
          Case{burn::BurnInContainer::Mp4, burn::BurnInVideoCodec::H265, true, true, true},
          Case{burn::BurnInContainer::Mkv, burn::BurnInVideoCodec::H265, false, false, false}}) {
        burn::BurnInOptions options;
        options.container = c.container;
        options.video_codec = c.codec;
        // 320k is not an accepted bitrate, so the rows that encode audio must show 192k. That
        // proves the builder normalizes the option instead of passing it through.
        options.audio_bitrate = "320k";
        const burn::BurnRender render{video,
                                      output,
                                      reporter,
                                      prepared,
                                      metadata,
                                      options,
                                      burn::SubtitleBurnFilter::Ass,
                                      c.copy_audio};
        const auto args = burn::burn_in_args(render, BurnInEncoder::Software);
        SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
        // These 13 arguments are the part up to and including the encoder name. The question mark
        // in `0:a?` makes audio optional, so a silent video still renders; `-nostdin` keeps ffmpeg
        // from reading the terminal.
        const std::vector<std::string> head(args.begin(), args.begin() + 13);
        EXPECT_EQ(head,
                  (std::vector<std::string>{
                      "-y", "-hide_banner", "-nostdin", "-i", video, "-map", "0:v:0", "-map",
                      "0:a?", "-vf", "ass=filename=subtitle.ass,pad=ceil(iw/2)*2:ceil(ih/2)*2",
                      "-c:v", c.codec == burn::BurnInVideoCodec::H264 ? "libx264" : "libx265"}));
        // The output path has to follow the options that apply to it. `-progress pipe:1` sends the
        // machine-readable progress to standard output, apart from the error text.
        const std::vector<std::string> tail(args.end() - 3, args.end());
        EXPECT_EQ(tail, (std::vector<std::string>{output, "-progress", "pipe:1"}));
        EXPECT_EQ(after(args, "-c:a"), c.copy_audio ? "copy" : "aac");
        // A copied stream must carry no bitrate at all; `after` returns an empty string when the
        // flag is absent.
        EXPECT_EQ(after(args, "-b:a"), c.copy_audio ? "" : "192k");
        EXPECT_EQ(contains(args, "-movflags"), c.movflags);
        EXPECT_EQ(after(args, "-tag:v"), c.hvc1 ? "hvc1" : "");
    }
    burn::BurnInOptions options;
    const burn::BurnRender render{
        video, output, reporter, prepared, metadata, options, burn::SubtitleBurnFilter::Subtitles,
        true};
    // The options are left at their defaults here, which select H.264, so the hardware name must
    // be the H.264 one.
    EXPECT_EQ(after(burn::burn_in_args(render, BurnInEncoder::VideoToolbox), "-c:v"),
              "h264_videotoolbox");
}

// The picture stream is the probed one (cover art skipped); HDR is tagged as the SDR it
// becomes; only a refusal of a stream other than the encoded video is about the audio copy.
TEST(BurnRenderArgs, PictureStreamColourTagsAndAudioRefusals) {
    const burn::PreparedSubtitle prepared = bare_prepared_folder();
    burn::VideoMetadata metadata{10.0, 60.0, 3840, 2160, true, true};
    // The number counts video streams, not all streams, hence `0:v:1` in the expected mapping. A
    // builder that kept `0:v:0` would burn the subtitles into the wrong picture.
    metadata.video_stream = 1;
    metadata.color_transfer = "smpte2084";
    BurnReporter reporter;
    const std::string video = "/v/clip.mkv";
    const std::string output = "/o/clip.burned.mp4";
    burn::BurnInOptions options;
    const burn::BurnRender render{
        video, output, reporter, prepared, metadata, options, burn::SubtitleBurnFilter::Ass, false};
    const auto args = burn::burn_in_args(render, BurnInEncoder::Software);
    EXPECT_EQ(after(args, "-map"), "0:v:1");
    EXPECT_TRUE(after(args, "-vf").starts_with("zscale=tin=smpte2084:"));
    // The filter has already converted the picture to bt709, so the tags must say the same. With
    // the source's HDR tags left in place, a player would apply the HDR curve to SDR values.
    EXPECT_EQ(after(args, "-color_trc"), "bt709");
    EXPECT_EQ(after(args, "-color_primaries"), "bt709");
    EXPECT_EQ(after(args, "-colorspace"), "bt709");
    EXPECT_EQ(after(args, "-pix_fmt"), "yuv420p");
    // The level comes from the metadata: 3840x2160 is 240x135 = 32400 blocks, and at 60 fps that
    // makes 1944000 a second, more than 5.1 allows.
    EXPECT_EQ(after(args, "-level"), "5.2");

    // The first two messages differ in codec and stream number alone. Output stream #0 is the
    // encoded picture, so a refusal there cannot be cured by encoding the audio, while one for #1
    // can. A general failure line must not count either, or unrelated errors would be taken for
    // audio trouble.
    for (const auto& [line, audio] : std::vector<std::pair<std::string, bool>>{
             {"Could not find tag for codec mjpeg in stream #0, codec not currently supported "
              "in container",
              false},
             {"Could not find tag for codec pcm_s16le in stream #1, codec not currently "
              "supported in container",
              true},
             {"opus in MP4 support is experimental, add '-strict -2'", true},
             {"Conversion failed!", false}}) {
        EXPECT_EQ(burn::is_stream_copy_refusal(line), audio) << line;
    }
}

TEST(BurnRenderArgs, ProgressTailAndEncoderListing) {
    // Rendering fills the range 0.12 to 0.92 of the whole job: 0.12 + 0.8 * 50/100 = 0.52. Times
    // beyond the end or before the start are clamped to those limits, and an unknown or zero
    // duration gives no value, which also avoids dividing by zero.
    EXPECT_EQ(burn::render_progress(50.0, 100.0), 0.52f);
    EXPECT_EQ(burn::render_progress(150.0, 100.0), 0.92f);
    EXPECT_EQ(burn::render_progress(-3.0, 100.0), 0.12f);
    EXPECT_EQ(burn::render_progress(5.0, std::nullopt), std::nullopt);
    EXPECT_EQ(burn::render_progress(5.0, 0.0), std::nullopt);

    burn::ErrorTail tail;
    EXPECT_EQ(tail.joined(), "");
    // One line more than the tail holds: after 21 pushes "l1" has been dropped and l2 to l21
    // remain, joined by newlines without one at the end.
    for (int i = 1; i <= 21; ++i)
        tail.push(fmt::format("l{}", i));
    std::string expected = "l2";
    for (int i = 3; i <= 21; ++i)
        expected += fmt::format("\nl{}", i);
    EXPECT_EQ(tail.joined(), expected);

    using V = std::vector<BurnInEncoder>;
    // The order is the order of attempts, so hardware must stand first and software last, as the
    // fallback.
    const V both{BurnInEncoder::VideoToolbox, BurnInEncoder::Software};
    const V software{BurnInEncoder::Software};
    EXPECT_EQ(burn::encoders_from_listing(kListing, burn::BurnInVideoCodec::H264), both);
    // The listing names no H.265 encoder at all, yet software is still returned. The software
    // encoder is not checked against the listing; a build without it fails later, at the render
    // itself.
    EXPECT_EQ(burn::encoders_from_listing(kListing, burn::BurnInVideoCodec::H265), software);
    EXPECT_EQ(burn::encoders_from_listing("hevc_videotoolbox", burn::BurnInVideoCodec::H265), both);
    EXPECT_EQ(burn::encoders_from_listing("", burn::BurnInVideoCodec::H264), software);
}

// Holds what one render needs and lets a test change the options, metadata or reporter before
// calling `render()`. Tests must install their ffmpeg rules first, since the render starts the
// program at once.
class BurnRenderRun : public ::testing::Test {
  protected:
    // The render of a 10 s video into `output_`.
    Result<void> render() {
        const burn::BurnRender r{video_,
                                 output_,
                                 reporter_,
                                 prepared_,
                                 metadata_,
                                 options_,
                                 burn::SubtitleBurnFilter::Subtitles,
                                 true};
        return burn::run_ffmpeg_burn(r);
    }
    // The encoder listing is a call to ffmpeg too; `-progress` occurs in render calls, so it
    // separates the attempts from the listing. The result keeps the order in which they ran.
    std::vector<std::string> encoders_run() const {
        std::vector<std::string> out;
        for (const auto& args : programs_.calls("ffmpeg")) {
            if (contains(args, "-progress"))
                out.push_back(after(args, "-c:v"));
        }
        return out;
    }
    // Also checks the phase, message and label of each report while collecting. A report without
    // progress becomes -1, outside the valid range, so it cannot be mistaken for a real value.
    std::vector<float> rendering_progress() const {
        std::vector<float> out;
        for (const BurnReport& r : reporter_.reports()) {
            EXPECT_EQ(r.phase, "rendering");
            EXPECT_EQ(r.message, "Rendering hard-subtitled video...");
            EXPECT_EQ(r.label, "phases.rendering");
            out.push_back(r.progress.value_or(-1.0f));
        }
        return out;
    }

    FakeMediaPrograms programs_;
    // Must stay above `video_` and `output_`: members are initialized in declaration order, and
    // both paths are built from this folder.
    TempFolder files_;
    burn::PreparedSubtitle prepared_ = bare_prepared_folder();
    const std::string video_ = (files_.path() / "clip.mp4").string();
    const std::string output_ = (files_.path() / "clip.burned.mp4").string();
    // The 10 s duration is the divisor behind the expected progress values, so changing it changes
    // those numbers.
    burn::VideoMetadata metadata_{10.0, 25.0, 320, 240, true, true};
    burn::BurnInOptions options_;
    BurnReporter reporter_;
};

TEST_F(BurnRenderRun, AFailedHardwareEncoderGivesWayToSoftware) {
    FakeRule software;
    software.when = "libx264";
    // Two of the four lines carry a time. 5 s of 10 gives 0.12 + 0.8 * 0.5 = 0.52, and 20 s lies
    // past the end and is clamped to 0.92; `frame=1` and `progress=end` produce no report.
    software.progress_lines = {"frame=1", "out_time_us=5000000", "out_time=00:00:20.000000",
                               "progress=end"};
    programs_.fake("ffmpeg",
                   {FakeRule::prints("-encoders", std::string(kListing)),
                    FakeRule::says("h264_videotoolbox", "vt: cannot open session\n", 1), software});
    // Each attempt starts at 0.12; the second must find the first one's output gone.
    std::vector<bool> output_at_start;
    // The callback looks at the disk at the moment of the report, because after the render the
    // second attempt's file would hide a leftover from the first.
    reporter_.on_report = [&](const BurnReport& r) {
        if (r.progress == 0.12f)
            output_at_start.push_back(fs::exists(output_));
    };
    LogCapture logs;
    ASSERT_TRUE(render().has_value());

    EXPECT_EQ(encoders_run(), (std::vector<std::string>{"h264_videotoolbox", "libx264"}));
    EXPECT_EQ(output_at_start, (std::vector<bool>{false, false}));
    EXPECT_TRUE(fs::exists(output_));
    // The first 0.12 belongs to the hardware attempt and the second to the software one, so
    // progress starts again with each encoder.
    EXPECT_EQ(rendering_progress(), (std::vector<float>{0.12f, 0.12f, 0.52f, 0.92f}));
    EXPECT_TRUE(logs.has_message(
        "[Sub:Burn] Hardware encoder h264_videotoolbox failed, retrying next encoder"));
    EXPECT_TRUE(logs.has_message("[Sub:Burn] ffmpeg render completed"));
}

TEST_F(BurnRenderRun, FailuresKeepTheLastAttemptsErrorAndOnlyTheLastTwentyLines) {
    std::string fifty;
    for (int i = 1; i <= 50; ++i)
        fifty += fmt::format("line {}\n", i);
    auto with_line = [&](int from_end, std::string_view text) {
        std::string out;
        for (int i = 1; i <= 50; ++i)
            out += i == 51 - from_end ? fmt::format("{}\n", text) : fmt::format("line {}\n", i);
        return out;
    };
    struct Case {
        std::string hardware_err;
        std::string software_err;
        std::string expected;
    };
    // The message when no known phrase is found in the kept lines. A recognized phrase changes the
    // code in front of the colon and leaves the text after it as it is.
    const std::string unclassified = "SUBTITLE_BURN_FAILED: subtitle burn-in render failed";
    for (const Case& c : {
             // A classifying phrase 25 lines from the end is never seen.
             Case{fifty, with_line(25, "Encoder not found"), unclassified},
             Case{fifty, with_line(20, "Encoder not found"),
                  "FFMPEG_AUDIO_ENCODER_UNAVAILABLE: subtitle burn-in render failed"},
             // The hardware attempt's code is replaced by the software attempt's result.
             Case{with_line(1, "0xc0000135"), fifty, unclassified},
             Case{fifty, with_line(1, "error 0xC0000135"),
                  "FFMPEG_RUNTIME_DEPENDENCY_MISSING: subtitle burn-in render failed"},
         }) {
        // Both encoders exit with 1, so each case runs through both attempts before it fails. The
        // last two cases spell the hexadecimal code in different case: one is discarded with the
        // hardware attempt, the other must be recognized.
        programs_.fake("ffmpeg", {FakeRule::prints("-encoders", std::string(kListing)),
                                  FakeRule::says("h264_videotoolbox", c.hardware_err, 1),
                                  FakeRule::says("libx264", c.software_err, 1)});
        const auto result = render();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, c.expected);
        EXPECT_FALSE(fs::exists(output_));
    }
}

TEST_F(BurnRenderRun, OnlyTheSoftwareEncoderWhenTheListingLacksTheHardwareOne) {
    options_.video_codec = burn::BurnInVideoCodec::H265;
    // Without a duration a time cannot be turned into a fraction, so the `out_time_us` line below
    // must pass without a report rather than with a made-up value.
    metadata_.duration.reset();
    FakeRule software;
    software.when = "libx265";
    software.progress_lines = {"out_time_us=5000000"};
    programs_.fake("ffmpeg", {FakeRule::prints("-encoders", std::string(kListing)), software});
    ASSERT_TRUE(render().has_value());
    EXPECT_EQ(encoders_run(), (std::vector<std::string>{"libx265"}));
    // Without a known duration nothing beyond the first report.
    EXPECT_EQ(rendering_progress(), (std::vector<float>{0.12f}));
}

TEST_F(BurnRenderRun, ACancelOnAProgressLineTriesNoOtherEncoder) {
    FakeRule hardware;
    hardware.when = "h264_videotoolbox";
    // Each line advances the time by 0.1 s, or 0.008 of progress, and the last stands at 2 s.
    // Written out in full with 0.2 s pauses they take about 4 s, the limit checked below.
    for (int i = 1; i <= 20; ++i)
        hardware.progress_lines.push_back(fmt::format("out_time_us={}", i * 100000));
    hardware.pause_seconds = 0.2;
    programs_.fake("ffmpeg", {FakeRule::prints("-encoders", std::string(kListing)), hardware});
    reporter_.on_report = [this](const BurnReport& r) {
        // The comparison is strict so that the opening report at 0.12 does not cancel; the cancel
        // then has to come from a progress line, while ffmpeg is running.
        if (r.progress > 0.12f)
            reporter_.cancel();
    };
    const auto started = std::chrono::steady_clock::now();
    const auto result = render();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Subtitle burn-in was cancelled");
    // Before the program would have written its twenty lines (their pauses grow with the time
    // scale): the cancel at the third ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, testing::scaled(4s));
    // A cancelled attempt ends with an error like a failed one, so the fallback must tell them
    // apart; otherwise the user's cancel would just start the software encoder.
    EXPECT_EQ(encoders_run(), (std::vector<std::string>{"h264_videotoolbox"}));
    EXPECT_FALSE(fs::exists(output_));
}

TEST_F(BurnRenderRun, AStalledFfmpegIsCancelledByTheTimer) {
    const fs::path pid_file = files_.path() / "ffmpeg.pid";
    FakeRule stalled;
    // Matches the render by an argument common to both encoders, so the test does not depend on
    // which one is tried first.
    stalled.when = "-progress";
    stalled.hang = true;
    stalled.pid_file = pid_file.string();
    programs_.fake("ffmpeg", {stalled});
    // No progress line arrives from a hanging program, so the cancel has to come from another
    // thread. Waiting for the pid file makes sure that ffmpeg is running first; a cancel before
    // that would test a different path.
    std::thread canceller([&] {
        testing::wait_until([&] { return fs::exists(pid_file); });
        std::this_thread::sleep_for(100ms);
        reporter_.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    const auto result = render();
    // Joined before the assertions because a failing ASSERT returns from the test, and destroying
    // a thread that is still joinable terminates the whole process.
    canceller.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Subtitle burn-in was cancelled");
    // The stalled program would never end by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, testing::scaled(5s));
    int pid = 0;
    std::ifstream(pid_file) >> pid;
    // Guards the next check: a missing or empty pid file leaves 0, and `kill` with pid 0 addresses
    // the caller's own process group and would succeed.
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and just asks whether the process exists. A process that has ended
    // but was not waited for still exists in this sense, so the render must have both stopped and
    // reaped it.
    EXPECT_NE(::kill(pid, 0), 0) << "the stalled ffmpeg is still there";
    EXPECT_FALSE(fs::exists(output_));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
