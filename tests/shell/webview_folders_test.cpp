/*
 * Checks that the webview's data and cache folders sit under the given share and cache roots in a
 * subfolder named for the program, and that one call both creates them with mode 0700 and, when
 * repeated, tightens a loosened one.
 */
#include "shell/webview_folders.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_data_dir.h"

namespace tarnwick::shell {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    // A failed stat is reported but does not stop the test; the zeroed struct then yields mode 0,
    // which cannot equal 0700.
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask keeps the setuid, setgid and sticky bits, so 02700 would not pass as 0700.
    return st.st_mode & 07777;
}

TEST(WebviewFolders, AreTheProgramsOwnAndOnlyTheUsers) {
    testing::TempFolder home;
    const WebviewFolders folders =
        webview_folders(home.path() / "share", home.path() / "cache", "tarnwick");
    EXPECT_EQ(folders.data, home.path() / "share" / "tarnwick");
    EXPECT_EQ(folders.cache, home.path() / "cache" / "tarnwick");

    // Made private when missing; an earlier run's open folders are narrowed, their content kept.
    ASSERT_TRUE(make_webview_folders_private(folders).has_value());
    EXPECT_EQ(mode_of(folders.data), 0700u);
    EXPECT_EQ(mode_of(folders.cache), 0700u);
    fs::permissions(folders.data, static_cast<fs::perms>(0755));
    // This child would vanish if the second call deleted and recreated the folder instead of
    // changing its mode.
    fs::create_directory(folders.data / "localstorage");
    ASSERT_TRUE(make_webview_folders_private(folders).has_value());
    EXPECT_EQ(mode_of(folders.data), 0700u);
    EXPECT_TRUE(fs::exists(folders.data / "localstorage"));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::shell
