// The burn-in sequence against fake ffmpeg and ffprobe: phases, naming, the failures before
// any render, the AAC retry, verification and cancellation, and what each exit leaves behind.

#include "commands/subtitle_burn/burn_in.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "burn_fixture.h"
#include "support/fake_ffmpeg.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace burn = commands::subtitle_burn;
namespace fs = std::filesystem;

// Calls execute_burn_in in this process while scripted programs stand in for ffmpeg and ffprobe.
// The BurnInRun constructor prepares a video, a subtitle, a private TMPDIR and rules under which a
// burn succeeds; a test then swaps rules or options and calls run(). What happened is read from
// the returned path or error, the reporter's records, the command lines the fakes received and the
// listings of the media and temp folders. The video file holds only a word of text, since the
// fakes decide what a probe or render reports.
constexpr std::string_view kFilters =
    " ... subtitles         V->V       Render text subtitles onto input video using libass.\n";

// Names are sorted because directory order is unspecified. Hidden files are listed too, so a
// leftover render under its dotted name makes a comparison fail.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Members are built before the constructor body uses them and destroyed after the destructor body
// has run, so TMPDIR points back to its old value before tmp_ goes away.
class BurnInRun : public ::testing::Test {
  protected:
    BurnInRun() {
        // The unnamed stream closes at the end of the statement, so the content is on disk before
        // a burn opens the file.
        std::ofstream(video_) << "video";
        std::ofstream(subtitle_) << "1\n00:00:01,000 --> 00:00:02,000\nHello\n";
        // Copied into a string, because the pointer from getenv may no longer be valid once setenv
        // has changed the variable.
        if (const char* old = ::getenv("TMPDIR"))
            saved_tmpdir_ = old;
        ::setenv("TMPDIR", tmp_.path().c_str(), 1);
        options_.style.font_family = "DejaVu Sans";
        fake_ffmpeg();
        fake_ffprobe(probe_report(10.0), probe_report(10.0));
    }
    ~BurnInRun() override {
        if (saved_tmpdir_)
            ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

    // Puts the two listing rules that a burn's checks rely on in front of the render rules, so a
    // test states only how the render behaves. An empty list means the default render, which
    // succeeds.
    void fake_ffmpeg(std::vector<FakeRule> render_rules = {}) {
        std::vector<FakeRule> rules = {
            FakeRule::prints("-filters", std::string(kFilters)),
            FakeRule::prints("-encoders", " V....D libx264   libx264 H.264\n")};
        if (render_rules.empty()) {
            // Only renders carry "-progress"; the filter and encoder listings do not, which is
            // also how renders() tells them apart. 5000000 µs is 5 s, half of the ten-second
            // input.
            FakeRule render;
            render.when = "-progress";
            render.progress_lines = {"out_time_us=5000000", "progress=end"};
            render_rules.push_back(render);
        }
        rules.insert(rules.end(), render_rules.begin(), render_rules.end());
        programs_.fake("ffmpeg", rules);
    }
    void fake_ffprobe(std::string input, std::string output) {
        // The path in the arguments selects the report. Output names contain ".burned", the hidden
        // name used while rendering included, and none of them contains "clip.mp4", which matches
        // the input.
        programs_.fake("ffprobe", {FakeRule::prints(".burned", std::move(output)),
                                   FakeRule::prints("clip.mp4", std::move(input))});
    }

    // options_ is read at the time of the call, so a test can change it between two runs of the
    // same fixture.
    Result<std::string> run(std::string video, std::string subtitle) {
        return burn::execute_burn_in(video, subtitle, options_, reporter_, nullptr);
    }
    Result<std::string> run() { return run(video_.string(), subtitle_.string()); }

    // Covers every render since the fixture was built, not just those of the last run(); tests
    // that burn twice have to count accordingly.
    std::vector<std::vector<std::string>> renders() const {
        std::vector<std::vector<std::string>> out;
        for (auto& args : programs_.calls("ffmpeg")) {
            if (std::find(args.begin(), args.end(), "-progress") != args.end())
                out.push_back(args);
        }
        return out;
    }
    // Gives the argument after "-c:a", or an empty string when the option is absent. It relies on
    // the option never being the last argument.
    static std::string audio_codec(const std::vector<std::string>& args) {
        const auto it = std::find(args.begin(), args.end(), "-c:a");
        return it == args.end() ? std::string() : *(it + 1);
    }

    FakeMediaPrograms programs_;
    TempFolder media_;
    TempFolder tmp_;
    // Must stay below media_: members are initialised in the order of declaration, and both paths
    // are made from that folder.
    const fs::path video_ = media_.path() / "clip.mp4";
    const fs::path subtitle_ = media_.path() / "clip.srt";
    // Empty when TMPDIR was not set at all; the destructor then unsets it instead of leaving an
    // empty value.
    std::optional<std::string> saved_tmpdir_;
    burn::BurnInOptions options_;
    BurnReporter reporter_;
};

TEST_F(BurnInRun, RendersReportsEveryPhaseAndLeavesOnlyTheOutput) {
    const auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, (media_.path() / "clip.burned.mp4").string());

    std::vector<std::string> seen;
    for (const BurnReport& r : reporter_.reports())
        seen.push_back(fmt::format("{} {} {} {}", r.phase, r.progress.value_or(-1), r.message,
                                   r.label.value_or("")));
    // The exact list also rules out extra reports. The render phase runs from 0.12 to 0.92, so the
    // fake's 5 s of 10 give 0.12 + 0.5 * 0.8 = 0.52. A report without progress would show as -1.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "preparing_video 0.02 Preparing video... phases.preparingVideo",
                        "probing 0.05 Probing video metadata... phases.probing",
                        "rendering 0.12 Rendering hard-subtitled video... phases.rendering",
                        "rendering 0.52 Rendering hard-subtitled video... phases.rendering",
                        "verifying 0.95 Verifying output video... phases.verifying",
                        "saving 1 Subtitle burn-in completed. phases.saving"}));
    EXPECT_TRUE(entries(tmp_.path()).empty());
    EXPECT_EQ(entries(media_.path()),
              (std::vector<std::string>{"clip.burned.mp4", "clip.mp4", "clip.srt"}));
    // The second burn of the same video takes the next name.
    EXPECT_EQ(run().value(), (media_.path() / "clip.burned(1).mp4").string());
}

TEST_F(BurnInRun, RelativePathsAreTakenAgainstTheWorkingDirectory) {
    // The working directory belongs to the whole process. It is restored before the first ASSERT,
    // which would otherwise leave the test early and strand later tests in a deleted folder.
    const fs::path before = fs::current_path();
    fs::current_path(media_.path());
    const auto result = run("clip.mp4", "clip.srt");
    // Nothing has created this folder, so the burn has to. The name there carries no "(1)",
    // because taken names are looked for in the output's own folder.
    options_.output_dir = "out";
    const auto into_folder = run("clip.mp4", "clip.srt");
    fs::current_path(before);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, (media_.path() / "clip.burned.mp4").string());
    ASSERT_TRUE(into_folder.has_value()) << into_folder.error().message;
    EXPECT_EQ(*into_folder, (media_.path() / "out" / "clip.burned.mp4").string());
    // ffmpeg runs elsewhere, so it is handed absolute paths only.
    const auto args = renders().front();
    // These checks go by position: the input is the fifth argument and the rendered file the third
    // from the end. Options added at either end of the command line shift them.
    EXPECT_EQ(args[4], video_.string());
    // It renders under a hidden name beside the output, moved onto the output's name after.
    const fs::path rendered = args[args.size() - 3];
    EXPECT_TRUE(rendered.is_absolute()) << rendered;
    EXPECT_EQ(rendered.parent_path(), fs::path(*result).parent_path());
    EXPECT_TRUE(rendered.filename().string().starts_with(".clip.burned.mp4.")) << rendered;
    // The suffix is kept on the hidden name because ffmpeg picks the container from it unless told
    // otherwise.
    EXPECT_EQ(rendered.extension(), ".mp4");
    EXPECT_EQ(programs_.calls("ffprobe").front().back(), video_.string());
}

TEST_F(BurnInRun, FailuresBeforeAnyRenderLeaveNothing) {
    // A plain file that one case uses as the parent of its output folder, so that folder cannot be
    // created.
    const fs::path file = media_.path() / "plain.txt";
    std::ofstream(file) << "x";
    const fs::path empty_srt = media_.path() / "empty.srt";
    std::ofstream(empty_srt) << "no cues here\n";
    struct Case {
        std::string name;
        std::string video;
        std::string subtitle;
        std::optional<std::string> output_dir;
        std::string input_report;
        std::string error;
        // Whether ffmpeg has been called at all by the end of the case, be it only for a listing;
        // renders are checked separately.
        bool programs_run;
    };
    const std::string v = video_.string();
    const std::string s = subtitle_.string();
    // The order matters: recorded calls pile up over the loop, so the cases that expect no ffmpeg
    // call must come before the first one that causes some.
    const Case cases[] = {
        {"missing video",
         (media_.path() / "nope.mp4").string(),
         s,
         {},
         probe_report(10),
         "Subtitle burn-in failed: video file is unavailable",
         false},
        {"video is a folder",
         media_.path().string(),
         s,
         {},
         probe_report(10),
         "Subtitle burn-in failed: video file is unavailable",
         false},
        {"missing subtitle",
         v,
         (media_.path() / "nope.srt").string(),
         {},
         probe_report(10),
         "Subtitle burn-in failed: subtitle file is unavailable",
         false},
        {"audio only",
         v,
         s,
         {},
         probe_report(10, true, false),
         "Subtitle burn-in failed: input has no video stream",
         true},
        {"folder under a file", v, s, (file / "out").string(), probe_report(10),
         "Subtitle burn-in failed: output folder is unavailable", true},
        {"no cues",
         v,
         empty_srt.string(),
         {},
         probe_report(10),
         "Subtitle burn-in failed: subtitle file is empty",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_ffprobe(c.input_report, probe_report(10));
        // Set for each case, also to nothing, so the unusable folder of one case does not carry
        // over into the next.
        options_.output_dir = c.output_dir;
        const auto result = run(c.video, c.subtitle);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, c.error);
        EXPECT_EQ(!programs_.calls("ffmpeg").empty(), c.programs_run);
        EXPECT_TRUE(renders().empty());
        EXPECT_TRUE(entries(tmp_.path()).empty());
        EXPECT_EQ(entries(media_.path()),
                  (std::vector<std::string>{"clip.mp4", "clip.srt", "empty.srt", "plain.txt"}));
    }
    EXPECT_EQ(reporter_.reports().front().phase, "preparing_video");
}

TEST_F(BurnInRun, ACopyRenderThatFailsIsRetriedWithAacWhenTheInputHasAudio) {
    LogCapture logs;
    // The message is what ffmpeg prints when a container has no tag for a codec, so the failure
    // points at the copied audio. The rule for "-c:a aac" has no exit code and lets the second
    // render succeed.
    FakeRule copy_fails = FakeRule::says("-c:a copy", "Could not find tag for codec\n", 1);
    FakeRule aac;
    aac.when = "-c:a aac";
    fake_ffmpeg({copy_fails, aac});
    const auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    const auto done = renders();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(audio_codec(done[0]), "copy");
    EXPECT_EQ(audio_codec(done[1]), "aac");
    EXPECT_TRUE(logs.has_message(
        "[Sub:Burn] Audio copy burn failed, retrying AAC audio: SUBTITLE_BURN_FAILED: subtitle "
        "burn-in render failed"));
    // Encoder detection runs again for the second render.
    int listings = 0;
    // Only the exact two-argument listing call counts; a render that mentions an encoder is not
    // mistaken for one.
    for (const auto& args : programs_.calls("ffmpeg"))
        listings += args == std::vector<std::string>{"-hide_banner", "-encoders"};
    EXPECT_EQ(listings, 2);
}

TEST_F(BurnInRun, NoAacRetryWhenTheCopyWasNotWhatFailed) {
    // The input has audio and it is copied, but the encoder refused the picture.
    fake_ffmpeg({FakeRule::says(
        "-progress",
        "[libx264 @ 0x1] width not divisible by 2 (321x241)\nError initializing output stream "
        "0:0 -- Error while opening encoder for output stream #0:0\n",
        1)});
    // rfind with position 0 can match only at the start, so this tests for the prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(run().error().message.rfind("SUBTITLE_BURN_FAILED: ", 0), 0u);
    ASSERT_EQ(renders().size(), 1u);
    EXPECT_EQ(audio_codec(renders()[0]), "copy");
}

TEST_F(BurnInRun, NoAacRetryWithoutAudioOrWhenAacFailedAlready) {
    fake_ffmpeg({FakeRule::says("-progress", "broken\n", 1)});
    // With no audio in the input, an AAC render could not change anything, so one attempt must be
    // all.
    fake_ffprobe(probe_report(10, false), probe_report(10, false));
    EXPECT_EQ(run().error().message, "SUBTITLE_BURN_FAILED: subtitle burn-in render failed");
    EXPECT_EQ(renders().size(), 1u);

    // The audio is back, but now the first attempt already encodes to AAC. The count of 2 below is
    // one render from each run, so neither was repeated.
    fake_ffprobe(probe_report(10), probe_report(10));
    options_.audio_mode = burn::BurnInAudioMode::Aac;
    EXPECT_EQ(run().error().message, "SUBTITLE_BURN_FAILED: subtitle burn-in render failed");
    EXPECT_EQ(renders().size(), 2u);
    EXPECT_EQ(audio_codec(renders().back()), "aac");
    EXPECT_EQ(entries(media_.path()), (std::vector<std::string>{"clip.mp4", "clip.srt"}));
}

TEST_F(BurnInRun, AnOutputThatFailsVerificationIsRemoved) {
    struct Case {
        std::string output_report;
        bool write_output;
        std::string error;  // empty: passes
    };
    // Against a ten-second input, 9.0 s passes and 8.99 s does not, which pins the shortest
    // accepted length between them. A report with no duration passes as long as both streams are
    // there. In the last case the render succeeds but leaves no file.
    const Case cases[] = {
        {probe_report(9.0), true, ""},
        {probe_report(8.99), true, "Subtitle burn-in failed: output duration is too short"},
        {R"({"streams":[{"codec_type":"video"},{"codec_type":"audio"}]})", true, ""},
        {probe_report(10, true, false), true,
         "Subtitle burn-in failed: output has no video stream"},
        {probe_report(10, false), true, "Subtitle burn-in failed: output has no audio stream"},
        {"garbage", true, "Invalid ffprobe output"},
        {probe_report(10), false, "Subtitle burn-in failed: output video was not created"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output_report);
        FakeRule render;
        render.when = "-progress";
        render.write_output = c.write_output;
        fake_ffmpeg({render});
        fake_ffprobe(probe_report(10), c.output_report);
        const auto result = run();
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            // Removed by hand so that the folder listing at the end of the loop holds for passing
            // and failing cases alike.
            fs::remove(*result);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, c.error);
            // The failure ends the run before "saving" is reported.
            EXPECT_EQ(reporter_.reports().back().phase, "verifying");
        }
        EXPECT_EQ(entries(media_.path()), (std::vector<std::string>{"clip.mp4", "clip.srt"}));
    }
}

TEST_F(BurnInRun, ACancelWhileRenderingEndsWithoutRetryOrVerification) {
    FakeRule slow;
    slow.when = "-progress";
    // Steps of 0.2 s up to 4 s: the first gives 0.12 + 0.02 * 0.8 = 0.136, and even the last stays
    // well short of the end of the clip.
    for (int i = 1; i <= 20; ++i)
        slow.progress_lines.push_back(fmt::format("out_time_us={}", i * 200000));
    slow.pause_seconds = 0.2;
    fake_ffmpeg({slow});
    // Waits for a value above 0.12, the phase's opening report, so that the cancel falls while
    // ffmpeg is running. A report without progress compares as lower and does not trigger it.
    reporter_.on_report = [this](const BurnReport& r) {
        if (r.phase == "rendering" && r.progress > 0.12f)
            reporter_.cancel();
    };
    EXPECT_EQ(run().error().message, "Subtitle burn-in was cancelled");
    // The input has audio and it was being copied, yet a cancelled render must not be taken for a
    // failed copy and started again with AAC.
    EXPECT_EQ(renders().size(), 1u);
    EXPECT_EQ(reporter_.reports().back().phase, "rendering");
    // The single call is the probe of the input; a second one would be the verification of an
    // output.
    EXPECT_EQ(programs_.calls("ffprobe").size(), 1u);
    EXPECT_TRUE(entries(tmp_.path()).empty());
    EXPECT_EQ(entries(media_.path()), (std::vector<std::string>{"clip.mp4", "clip.srt"}));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
