// Start-up sweeps the burn-in working folders that a killed or crashed process left in the
// temporary directory, and nothing else: a folder still held by a live burn-in stays, and so
// does anything that only looks like one.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "commands/subtitle_burn/subtitle_preparation.h"
#include "support/fake_update_server.h"
#include "support/temp_data_dir.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
namespace burn = commands::subtitle_burn;

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

TEST(AbandonedBurnFolders, OnlyFoldersNoLiveProcessHoldsAreRemoved) {
    TempFolder root;
    ScopedEnvironment env;
    env.set("TMPDIR", root.path().string());
    auto live = burn::BurnTempDir::create();
    ASSERT_TRUE(live.has_value()) << live.error().message;
    ASSERT_EQ(live->path().parent_path(), root.path());
    std::ofstream(live->path() / "subtitle.ass") << "[Script Info]\n";
    // A moved-from holder gives its lock to the new one.
    burn::BurnTempDir held = std::move(*live);

    fs::create_directories(root.path() / "tarnwick-subtitle-burn-dead01" / "fonts");
    std::ofstream(root.path() / "tarnwick-subtitle-burn-dead01" / "subtitle.ass") << "x";
    fs::create_directory(root.path() / "tarnwick-subtitle-burn-dead02");
    fs::create_directory(root.path() / "elsewhere");
    fs::create_directory_symlink(root.path() / "elsewhere",
                                 root.path() / "tarnwick-subtitle-burn-link01");
    std::ofstream(root.path() / "tarnwick-subtitle-burn-file01") << "x";
    fs::create_directory(root.path() / "other-subtitle-burn-abc");

    EXPECT_EQ(burn::remove_abandoned_burn_dirs(root.path()), 2u);
    EXPECT_EQ(names_in(root.path()),
              (std::set<std::string>{held.path().filename().string(), "elsewhere",
                                     "tarnwick-subtitle-burn-link01",
                                     "tarnwick-subtitle-burn-file01", "other-subtitle-burn-abc"}));
    EXPECT_TRUE(fs::exists(held.path() / "subtitle.ass"));
    EXPECT_EQ(burn::remove_abandoned_burn_dirs(root.path() / "missing"), 0u);

    // Once its holder is gone the folder goes with it, and nothing is left to sweep.
    const fs::path was = held.path();
    { burn::BurnTempDir gone = std::move(held); }
    EXPECT_FALSE(fs::exists(was));
    EXPECT_EQ(burn::remove_abandoned_burn_dirs(root.path()), 0u);
}

// A dead burn's noted output (a cut-off render under its hidden name) goes with its folder;
// a live burn's and a note that names no plain file by absolute path stay.
TEST(AbandonedBurnFolders, TheNotedUnfinishedOutputGoesWithTheFolder) {
    TempFolder root;
    TempFolder media;
    ScopedEnvironment env;
    env.set("TMPDIR", root.path().string());
    auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
    auto dead_with_note = [&](const std::string& name, const std::string& note) {
        fs::create_directory(root.path() / name);
        write(root.path() / name / "reserved-output", note);
    };
    write(media.path() / "cut.burned.mp4", "half a video");
    dead_with_note("tarnwick-subtitle-burn-dead01", (media.path() / "cut.burned.mp4").string());
    write(media.path() / "source.mp4", "the user's video");
    fs::create_symlink(media.path() / "source.mp4", media.path() / "link.burned.mp4");
    dead_with_note("tarnwick-subtitle-burn-dead02", (media.path() / "link.burned.mp4").string());
    dead_with_note("tarnwick-subtitle-burn-dead03", "source.mp4");

    auto live = burn::BurnTempDir::create();
    ASSERT_TRUE(live.has_value());
    write(media.path() / "live.burned.mp4", "");
    ASSERT_TRUE(burn::note_reserved_output(*live, (media.path() / "live.burned.mp4").string()));

    EXPECT_EQ(burn::remove_abandoned_burn_dirs(root.path()), 3u);
    EXPECT_EQ(names_in(media.path()),
              (std::set<std::string>{"source.mp4", "link.burned.mp4", "live.burned.mp4"}));
}

}  // namespace
}  // namespace tarnwick::testing
