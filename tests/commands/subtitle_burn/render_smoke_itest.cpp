// The build's real ffmpeg draws a prepared folder with every filter value: ffmpeg runs in the
// folder and finds "subtitle.ass" and "fonts" by their relative names.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/subtitle_burn/ffmpeg_args.h"
#include "commands/subtitle_burn/subtitle_preparation.h"
#include "platform/child_process.h"
#include "support/temp_data_dir.h"
#include "support/time_scale.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace burn = commands::subtitle_burn;
namespace fs = std::filesystem;

// Writes a one-cue SRT file, has it prepared once into a work folder, and then runs ffmpeg over
// that same folder four times, for two filters with and without the fonts folder. The prepared
// object has to stay alive through all the runs, since it owns the folder that serves as their
// working directory. The last step lists the folder to see that the runs added nothing to it.
TEST(BurnRenderSmoke, EveryFilterValueRenders) {
    TempFolder files;
    const fs::path srt = files.path() / "cues.srt";
    // The escaped bytes are two Chinese characters in UTF-8. The cue runs from 0.2 to 1.8 seconds,
    // inside the two-second clip made below, so there is text to draw.
    std::ofstream(srt) << "1\n00:00:00,200 --> 00:00:01,800\nHello \xE4\xBD\xA0\xE5\xA5\xBD\n";
    commands::subtitle_burn::BurnInOptions options;
    options.style.font_family = "DejaVu Sans";
    // The size given here, 320 by 240, is the size of the generated video too.
    auto prepared = burn::prepare_subtitle_file(srt.string(), 320, 240, options, nullptr, false);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message;

    int n = 0;
    for (const auto filter : {burn::SubtitleBurnFilter::Subtitles, burn::SubtitleBurnFilter::Ass}) {
        for (const bool fonts : {true, false}) {
            const std::string vf = burn::ffmpeg_arg(filter, fonts);
            SCOPED_TRACE(vf);
            // The counter gives out0.mp4 to out3.mp4, so the size check of one run cannot pass on
            // a file left by another. The videos go beside the SRT file and not into the work
            // folder, whose contents are compared at the end.
            const fs::path out = files.path() / ("out" + std::to_string(n++) + ".mp4");
            platform::ProcessOptions run;
            run.working_directory = prepared->work_dir;
            run.timeout = must_happen_limit();
            const auto result = platform::run_process(
                fs::path(TARNWICK_BIN_DIR) / "ffmpeg",
                {"-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                 "color=c=black:s=320x240:d=2", "-vf", vf, "-c:v", "libx264", "-preset",
                 "ultrafast", "-y", out.string()},
                run);
            // Having a result says only that the process could be run; whether ffmpeg accepted the
            // filter shows in its exit status, checked next with its error output as the message.
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_TRUE(result->status.success()) << result->stderr_data;
            EXPECT_GT(fs::file_size(out), 0u);
        }
    }
    // Rendering left the folder as it was.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(prepared->work_dir))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fonts", "subtitle.ass"}));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
