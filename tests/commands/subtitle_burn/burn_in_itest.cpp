// Burn-in subtasks through a real headless host with the build's ffmpeg: the burned picture,
// the names, the progress events, the AAC retry, and a cancel in the middle of a render.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "burn_host_fixture.h"
#include "commands/subtitle_burn/video_probe.h"
#include "platform/child_process.h"
#include "support/fake_ffmpeg.h"
#include "support/headless_host.h"
#include "support/processes.h"
#include "support/soak_checks.h"
#include "support/temp_data_dir.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
namespace burn = commands::subtitle_burn;
using utils::Json;
using utils::OrderedJson;
using namespace std::chrono_literals;

// Each host test makes its clip with ffmpeg, writes a subtitle beside it, calls start_burn and
// blocks in wait_until_done, then checks the output file, the subtask's row, the progress events
// or the host's stderr. The burned picture is judged against the source: the same moment of both
// files is read as a grey frame, and a drawn cue shows up as strongly changed pixels. The last
// test needs no host and calls the probe function in this process with the real ffprobe.
constexpr std::string_view kSrt =
    "1\n00:00:01,000 --> 00:00:04,000\nHello burn-in\n\n"
    "2\n00:00:07,000 --> 00:00:09,000\nSecond line\n";

// Holds the same two cues at the same times as kSrt, so one pair of sample moments serves both
// formats: 2.5 s lies inside the first cue (1 to 4 s) and 5.5 s in the gap before the second (7
// s). MarginV 12 of PlayResY 240 keeps the text near the bottom edge, where the pixel check
// expects it.
constexpr std::string_view kAss =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 320\nPlayResY: 240\n\n"
    "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, OutlineColour, BorderStyle, "
    "Outline, Shadow, Alignment, MarginL, MarginR, MarginV\n"
    "Style: Default,DejaVu Sans,24,&H00FFFFFF,&H00000000,1,2,0,2,10,10,12\n\n"
    "[Events]\nFormat: Layer, Start, End, Style, Text\n"
    "Dialogue: 0,0:00:01.00,0:00:04.00,Default,Hello burn-in\n"
    "Dialogue: 0,0:00:07.00,0:00:09.00,Default,Second line\n";

// Pixels that differ by more than 48 grey levels, above and in the bottom third.
std::pair<int, int> strong_differences(const std::string& a, const std::string& b) {
    constexpr int kWidth = 320, kHeight = 240;
    // A wrong size is recorded as a failure without leaving the function; the loop below is
    // bounded by the shorter string, so an empty frame from a failed ffmpeg run is not read past
    // its end.
    EXPECT_EQ(a.size(), static_cast<std::size_t>(kWidth * kHeight));
    EXPECT_EQ(b.size(), a.size());
    int above = 0, bottom = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        // Plain char may be signed, in which case grey 200 would read as -56 and its distance to
        // 100 would come out as 156 instead of 100.
        const int d = std::abs(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]));
        // The row is i / 320 and the bottom third starts at row 240 * 2 / 3 = 160, so pixel 51200
        // is the first one counted as bottom. The threshold keeps the small changes of a lossy
        // re-encode out of both counts.
        if (d > 48)
            ++(static_cast<int>(i / kWidth) >= kHeight * 2 / 3 ? bottom : above);
    }
    return {above, bottom};
}

// The ffmpeg processes whose parent is `pid`.
std::vector<int> ffmpeg_children(int pid) {
    // Matching on the parent keeps ffmpeg processes started by other tests or programs on the
    // machine out of the result; only direct children of `pid` are found.
    std::vector<int> out;
    for (const ProcessInfo& p : running_processes()) {
        if (p.ppid == pid && p.comm == "ffmpeg")
            out.push_back(p.pid);
    }
    return out;
}

TEST_F(BurnInOnTheHost, BurnsAnSrtAndAnAssFileIntoTheirOwnFiles) {
    const fs::path clip = media_.path() / "clip.mp4";
    // One flat colour for the whole clip means a strong difference from the source can only come
    // from drawn text, not from movement in the picture.
    ffmpeg({"-f", "lavfi", "-i", "color=c=0x2040a0:s=320x240:d=10:r=25", "-f", "lavfi", "-i",
            "sine=frequency=440:duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
            "yuv420p", "-c:a", "aac", "-shortest", clip.string()});
    const fs::path srt = media_.path() / "clip.srt";
    const fs::path ass = media_.path() / "clip.ass";
    std::ofstream(srt) << kSrt;
    std::ofstream(ass) << kAss;
    const Json source = ffprobe_streams(clip);
    // ffprobe writes the duration as a JSON string, hence stod. The measured length is the
    // reference because the encoded clip need not last exactly ten seconds.
    const double source_duration = std::stod(source["format"]["duration"].get<std::string>());

    const std::vector<fs::path> subtitles = {srt, ass};
    // The order of the burns matters: the first output is still in the folder when the second burn
    // picks its name, which is why that one gets "(1)".
    const std::vector<fs::path> outputs = {media_.path() / "clip.burned.mp4",
                                           media_.path() / "clip.burned(1).mp4"};
    for (std::size_t n = 0; n < 2; ++n) {
        SCOPED_TRACE(subtitles[n].string());
        const std::string id = start_burn(clip, subtitles[n]);
        ASSERT_EQ(wait_until_done(id), "completed") << column(id, "error") << host_.stderr_text();
        // The column is compared as text, so the order of the keys counts as well as their values;
        // OrderedJson keeps them as written here.
        EXPECT_EQ(column(id, "output"),
                  utils::dump_json(OrderedJson{{"type", "subtitle_burn"},
                                               {"output_video_path", outputs[n].string()},
                                               {"video_path", clip.string()},
                                               {"subtitle_path", subtitles[n].string()}}));

        const Json probed = ffprobe_streams(outputs[n]);
        ASSERT_TRUE(probed["streams"].is_array());
        EXPECT_EQ(probed["streams"][0]["codec_name"], Json("h264"));
        EXPECT_EQ(probed["streams"][0]["width"], Json(320));
        EXPECT_EQ(probed["streams"][0]["height"], Json(240));
        EXPECT_EQ(probed["streams"][1]["codec_name"], Json("aac"));
        // Burning must not shorten or stretch the video; 0.05 s is little more than one frame at
        // 25 frames a second.
        EXPECT_NEAR(std::stod(probed["format"]["duration"].get<std::string>()), source_duration,
                    0.05);

        // The cue is drawn in the bottom third only; between the cues nothing is drawn.
        const auto [above, bottom] =
            strong_differences(grey_frame(clip, 2.5), grey_frame(outputs[n], 2.5));
        EXPECT_EQ(above, 0);
        // Some outline and fill pixels must have changed clearly; the exact number depends on how
        // the font is rasterised, so only a lower bound is set.
        EXPECT_GT(bottom, 150);
        const auto [between_above, between_bottom] =
            strong_differences(grey_frame(clip, 5.5), grey_frame(outputs[n], 5.5));
        EXPECT_EQ(between_above + between_bottom, 0);

        const std::vector<double> progress = progress_of(id);
        // The checks below index three reports from the front and two from the back, so fewer than
        // five would overlap or run out of range.
        ASSERT_GE(progress.size(), 5u);
        EXPECT_NEAR(progress[0], 0.02, 1e-6);
        EXPECT_NEAR(progress[1], 0.05, 1e-6);
        EXPECT_NEAR(progress[2], 0.12, 1e-6);
        // Looks only at the reports made during the render: the first three and the last two are
        // fixed values checked on their own. With six reports just index 3 is examined, with five
        // none. They may repeat a value but not fall back, and stay within 0.12 to 0.92.
        for (std::size_t i = 3; i + 2 < progress.size(); ++i) {
            EXPECT_GE(progress[i], progress[i - 1]);
            EXPECT_LE(progress[i], 0.92 + 1e-6);
        }
        EXPECT_NEAR(progress[progress.size() - 2], 0.95, 1e-6);
        EXPECT_NEAR(progress.back(), 1.0, 1e-6);
    }
    EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(BurnInOnTheHost, PcmAudioThatMp4CannotCopyIsEncodedToAac) {
    const fs::path clip = media_.path() / "clip.mkv";
    ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=320x240:d=2:r=25", "-f", "lavfi", "-i",
            "sine=duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "pcm_s16le",
            clip.string()});
    const fs::path srt = media_.path() / "clip.srt";
    std::ofstream(srt) << "1\n00:00:00,200 --> 00:00:01,500\nPCM\n";
    // No style is given, so start_burn fills in its default one. Copying is asked for explicitly,
    // which makes the first render attempt the one that has to fail.
    const std::string id = start_burn(clip, srt, {{"audio_mode", "copy"}, {"container", "mp4"}});
    ASSERT_EQ(wait_until_done(id), "completed") << column(id, "error") << host_.stderr_text();
    const Json probed = ffprobe_streams(media_.path() / "clip.burned.mp4");
    EXPECT_EQ(probed["streams"][1]["codec_name"], Json("aac"));
    // An AAC stream in the output alone would not show how it got there; this line proves that a
    // copy was tried first and the retry produced the file.
    EXPECT_NE(host_.stderr_text().find("[Sub:Burn] Audio copy burn failed, retrying AAC audio: "
                                       "SUBTITLE_BURN_FAILED: subtitle burn-in render failed"),
              std::string::npos);
    // The host runs with TMPDIR set to tmp_, so a working folder left by either of the two renders
    // would be found here.
    EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

// Audio with cover art holds a video stream of one picture: it is no video to burn into, and
// is refused before any render.
TEST_F(BurnInOnTheHost, AudioWithCoverArtIsRefusedAtOnce) {
    const fs::path song = media_.path() / "song.mp3";
    // The mapped red picture is cut to one frame and marked attached_pic. ffprobe still lists it
    // with codec_type "video", so the type alone cannot tell it from a real video stream.
    ffmpeg({"-f",
            "lavfi",
            "-i",
            "sine=duration=1",
            "-f",
            "lavfi",
            "-i",
            "color=c=red:s=64x64:d=1",
            "-map",
            "0:a",
            "-map",
            "1:v",
            "-frames:v",
            "1",
            "-c:a",
            "libmp3lame",
            "-c:v",
            "mjpeg",
            "-disposition:v",
            "attached_pic",
            song.string()});
    const fs::path srt = media_.path() / "song.srt";
    std::ofstream(srt) << "1\n00:00:00,200 --> 00:00:00,800\nLa\n";
    const std::string id = start_burn(song, srt);
    ASSERT_EQ(wait_until_done(id), "failed");
    EXPECT_NE(column(id, "error").find("input has no video stream"), std::string::npos)
        << column(id, "error");
    EXPECT_EQ(host_.stderr_text().find("[Sub:Burn] ffmpeg"), std::string::npos)
        << host_.stderr_text();
    // The row is stored before the run's working folder is removed on its thread.
    EXPECT_TRUE(wait_until([&] { return fs::is_empty(tmp_.path()); }));
}

// A WebM recorded to a pipe has no duration in its header; it is read from the packets, so
// progress moves and the output's length is checked. An HLG 10-bit clip comes out as SDR
// BT.709, tagged so.
TEST_F(BurnInOnTheHost, AHeaderWithoutDurationAndAnHdrClip) {
    // Run directly instead of through ffmpeg(), because the file itself arrives on stdout and that
    // helper does not hand it back. A pipe cannot be rewound, so the muxer has no way to fill in
    // the duration at the end.
    const auto run = platform::run_process(
        kBin / "ffmpeg", {"-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                          "color=c=black:s=160x120:d=3:r=10", "-c:v", "libvpx", "-deadline",
                          "realtime", "-f", "webm", "pipe:1"});
    ASSERT_TRUE(run && run->status.success());
    const fs::path webm = media_.path() / "recorded.webm";
    std::ofstream(webm, std::ios::binary) << run->stdout_data;
    // The precondition of this test: with a duration in the header, the reading from packets would
    // never be reached and the checks below would prove nothing.
    ASSERT_FALSE(ffprobe_streams(webm)["format"].contains("duration"));
    const fs::path srt = media_.path() / "recorded.srt";
    std::ofstream(srt) << "1\n00:00:00,200 --> 00:00:02,500\nRecorded\n";
    const std::string id = start_burn(webm, srt, {{"container", "mkv"}});
    ASSERT_EQ(wait_until_done(id), "completed") << column(id, "error") << host_.stderr_text();
    bool moved = false;
    for (const double p : progress_of(id))
        moved = moved || (p >= 0.5 && p < 0.95);
    EXPECT_TRUE(moved) << host_.stderr_text();
    // Thirty frames at ten a second make 3 s; the match stops after "3.0" so that further decimals
    // do not matter.
    EXPECT_NE(host_.stderr_text().find("[Sub:Burn] Video duration read from its packets: 3.0"),
              std::string::npos)
        << host_.stderr_text();

    const fs::path hlg = media_.path() / "hlg.mp4";
    // Nothing in the test picture itself says HDR; the tags do. They are given both to x265, for
    // its bitstream, and to ffmpeg, for the stream it writes.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x120:d=1:r=10", "-pix_fmt", "yuv420p10le", "-c:v",
            "libx265", "-x265-params",
            "log-level=error:colorprim=bt2020:transfer=arib-std-b67:colormatrix=bt2020nc",
            "-color_primaries", "bt2020", "-color_trc", "arib-std-b67", "-colorspace", "bt2020nc",
            hlg.string()});
    // Reuses the subtitle of the WebM; its cue runs to 2.5 s, past the end of this one-second
    // clip, which must not make the burn fail.
    const std::string hdr = start_burn(hlg, srt, {{"container", "mp4"}});
    ASSERT_EQ(wait_until_done(hdr), "completed") << column(hdr, "error") << host_.stderr_text();
    // Kept by value, since the parsed report it is taken from is a temporary that ends with this
    // statement.
    const Json out = ffprobe_streams(media_.path() / "hlg.burned.mp4")["streams"][0];
    // The source is yuv420p10le, so this also shows the reduction from 10 to 8 bits.
    EXPECT_EQ(out["pix_fmt"], Json("yuv420p"));
    EXPECT_EQ(out["color_transfer"], Json("bt709"));
    EXPECT_EQ(out["color_primaries"], Json("bt709"));
    EXPECT_EQ(out["color_space"], Json("bt709"));
}

TEST_F(BurnInOnTheHost, ACancelEndsTheRenderAndLeavesNothing) {
    const fs::path clip = media_.path() / "big.mp4";
    // 300 full-HD frames, encoded below as H.265 with the medium preset, keep the render going
    // long enough to be cancelled while it runs.
    ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=1920x1080:d=60:r=5", "-c:v", "libx264", "-preset",
            "ultrafast", "-pix_fmt", "yuv420p", clip.string()});
    const fs::path srt = media_.path() / "big.srt";
    std::ofstream(srt) << "1\n00:00:01,000 --> 00:00:50,000\nStill running\n";
    const std::string id = start_burn(clip, srt, {{"video_codec", "h265"}, {"preset", "medium"}});

    bool rendering = false;
    // x265 fills its look-ahead before the first frame is written, slowly on a busy machine.
    wait_until([&] {
        // 0.12 is reported when the phase opens, so only a higher value shows that ffmpeg itself
        // has made progress. The tolerance absorbs float rounding.
        for (double p : progress_of(id))
            rendering = rendering || p > 0.12 + 1e-6;
        return rendering;
    });
    ASSERT_TRUE(rendering) << host_.stderr_text();
    // Without a running child at this point, the later check that none is left would pass for
    // nothing.
    ASSERT_FALSE(ffmpeg_children(host_.pid()).empty());
    const auto asked = std::chrono::steady_clock::now();
    const Json cancelled = host_.call("cancel_ai_task_group", {{"groupId", group_}});
    EXPECT_EQ(cancelled["value"]["success"], Json(true)) << cancelled.dump();

    // The command marks the row cancelled at once; the run then kills ffmpeg, reaps it and
    // removes its partial output and working folder on its own thread, a moment later.
    EXPECT_EQ(wait_until_done(id), "cancelled") << column(id, "error") << host_.stderr_text();
    // Sorted because directory order is unspecified. The full listing is compared, so a partial
    // output is noticed under whatever name it has, hidden ones included.
    const auto media_names = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(media_.path()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> inputs = {"big.mp4", "big.srt"};
    // Killing, reaping and deleting finish at different moments, so all three conditions are
    // polled together until they hold at once.
    const bool cleaned = wait_until([&] {
        return ffmpeg_children(host_.pid()).empty() && fs::is_empty(tmp_.path()) &&
               media_names() == inputs;
    });
    // Far sooner than the render would have ended by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, scaled(10s));
    EXPECT_TRUE(cleaned);
    // Repeats the polled conditions one by one, so that a failure names what was left behind.
    EXPECT_TRUE(ffmpeg_children(host_.pid()).empty());
    EXPECT_TRUE(fs::is_empty(tmp_.path()));
    EXPECT_EQ(media_names(), inputs);
}

TEST(BurnInProbe, ReadsAGeneratedFileWithTheRealFfprobe) {
    TempFolder media;
    const fs::path clip = media.path() / "probe.mp4";
    ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=160x120:d=2:r=30000/1001", "-f", "lavfi", "-i",
            "sine=duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
            "-shortest", clip.string()});
    // probe_video_metadata is given only the video's path; this object, built from the build's
    // program folder, stays in scope for both probes.
    BundledMediaPrograms programs(kBin);
    const auto probed = burn::probe_video_metadata(clip.string());
    ASSERT_TRUE(probed.has_value()) << probed.error().message;
    EXPECT_TRUE(probed->has_video);
    EXPECT_TRUE(probed->has_audio);
    EXPECT_EQ(probed->width, 160u);
    EXPECT_EQ(probed->height, 120u);
    ASSERT_TRUE(probed->frame_rate.has_value());
    // The tolerance is tight enough to demand the exact fraction: a rate rounded to 29.97 would be
    // off by about 0.00003 and fail.
    EXPECT_NEAR(*probed->frame_rate, 30000.0 / 1001.0, 1e-9);
    ASSERT_TRUE(probed->duration.has_value());
    // AAC audio comes in whole frames, so the file's end need not fall exactly on 2 s.
    EXPECT_NEAR(*probed->duration, 2.0, 0.1);
    EXPECT_EQ(burn::probe_video_metadata((media.path() / "none.mp4").string()).error().message,
              "Failed to read video metadata");
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
