// The environment check against the copies of Debian's ffmpeg and ffprobe that the build
// places beside the built programs, verified with the build's own signed manifest.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "commands/environment/environment.h"
#include "platform/child_process.h"
#include "support/headless_host.h"
#include "support/temp_data_dir.h"

namespace tarnwick::commands::environment {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;

// What the system's own program says its version is.
std::string debian_version(const char* program) {
    // The output is parsed by the same function the check uses, so the comparison rests on the
    // programs and not on two parsers. A program that cannot run yields a text that shows up in
    // the failed comparison.
    Result<platform::ProcessOutput> out = platform::run_process(program, {"-version"});
    if (!out)
        return "(cannot run " + std::string(program) + ")";
    return version_from_output(out->stdout_data);
}

TEST(EnvironmentCheckOnTheBuild, HeadlessHostReportsTheBundledPrograms) {
    testing::TempDataDir data;
    const fs::path bin = TARNWICK_BIN_DIR;
    // Checked before the host starts, so an incomplete build fails here and not as a puzzling
    // reply.
    ASSERT_TRUE(fs::exists(bin / "checksums.json"));
    ASSERT_TRUE(fs::exists(bin / "checksums.sig"));

    testing::HeadlessHost host(testing::headless_program());
    const utils::Json reply = host.call("check_environment", {{"force", nullptr}});
    ASSERT_TRUE(reply.is_object()) << host.stderr_text();
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    const utils::Json& envelope = reply["value"];
    // "ok" says that the command resolved, "success" that the envelope carries a result; both are
    // needed before the data means anything.
    EXPECT_EQ(envelope["success"], true);
    EXPECT_TRUE(envelope["error"].is_null());
    for (const char* name : {"ffmpeg", "ffprobe"}) {
        SCOPED_TRACE(name);
        const utils::Json& status = envelope["data"][name];
        EXPECT_EQ(status["installed"], true) << status.dump();
        // The bundled copies come from the system's programs, so both must report the same
        // version. If the system's are upgraded after a build, this fails until the copies are
        // renewed.
        EXPECT_EQ(status["version"], debian_version(("/usr/bin/" + std::string(name)).c_str()));
        // Equal versions cannot tell the copy from the system's program; the path can.
        EXPECT_EQ(status["path"], (bin / name).string());
        EXPECT_TRUE(status["error"].is_null());
    }

    // The version command answers as well.
    const utils::Json version = host.call("get_app_version_info");
    ASSERT_EQ(version["ok"], true) << version.dump();
    EXPECT_EQ(version["value"]["data"]["version"], version["value"]["data"]["display_version"]);
    EXPECT_EQ(host.wait_exit(), 0);
}

TEST(EnvironmentCheckOnTheBuild, ABadForceArgumentIsRejectedBeforeTheCheck) {
    testing::TempDataDir data;
    testing::HeadlessHost host(testing::headless_program());
    // A string is refused where null was accepted above. The refusal shows in "ok" itself, not in
    // an envelope, and the host still exits normally afterwards.
    const utils::Json reply = host.call("check_environment", {{"force", "yes"}});
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::environment
