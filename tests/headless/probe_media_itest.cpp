// probe_media through the headless host, with the bundled ffprobe it finds beside itself.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/child_process.h"
#include "support/headless_host.h"
#include "support/temp_data_dir.h"

namespace tarnwick {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;

TEST(ProbeMediaOnTheHost, AnswersDurationAndSizeOrNulls) {
    testing::TempDataDir data;
    testing::TempFolder media;
    const fs::path bin = TARNWICK_BIN_DIR;
    const fs::path clip = media.path() / "clip with blanks.m4a";
    // The blanks in the clip's name make the test fail if the path is split into several arguments
    // on its way to ffprobe.
    Result<platform::ProcessOutput> made = platform::run_process(
        bin / "ffmpeg", {"-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                         "-i", "sine=f=440:d=2", "-c:a", "aac", clip.string()});
    // Stops the test here, since each later check on the clip needs it; `made` holds an error when
    // ffmpeg could not be run, and its stderr when it ran and failed.
    ASSERT_TRUE(made && made->status.success())
        << (made ? made->stderr_data : made.error().message);

    testing::HeadlessHost host(testing::headless_program());
    const utils::Json reply = host.call("probe_media", {{"path", clip.string()}});
    // Two layers are checked: the outer `ok` is the host's answer to the call, `success` inside
    // `value` is the command's own result.
    ASSERT_EQ(reply["ok"], true) << reply.dump() << host.stderr_text();
    const utils::Json& envelope = reply["value"];
    EXPECT_EQ(envelope["success"], true);
    EXPECT_TRUE(envelope["error"].is_null());
    ASSERT_TRUE(envelope["data"]["duration"].is_number()) << envelope.dump();
    // AAC stores whole frames of 1024 samples, so the length can be slightly off: at 44100 Hz, 2 s
    // is 86.1 frames, and 87 frames last 2.02 s.
    EXPECT_NEAR(envelope["data"]["duration"].get<double>(), 2.0, 0.1);
    EXPECT_EQ(envelope["data"]["file_size"], fs::file_size(clip));

    const utils::Json missing =
        host.call("probe_media", {{"path", (media.path() / "missing.mp4").string()}});
    ASSERT_EQ(missing["ok"], true) << missing.dump();
    // Comparing the whole dumped text also catches an additional key, or a 0 in place of null.
    EXPECT_EQ(missing["value"].dump(),
              R"({"data":{"duration":null,"file_size":null},"error":null,"success":true})");

    // A path that is not text is refused before the command runs.
    const utils::Json bad = host.call("probe_media", {{"path", 5}});
    EXPECT_EQ(bad["ok"], false);

    // Standard output carried nothing but JSON lines.
    for (const utils::Json& line : host.lines())
        EXPECT_TRUE(line.is_object()) << line.dump();
    EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick
