// What the host leaves in its data folder is for its user alone: under the usual umask, and
// also when an earlier version left the folder and its files readable by everyone.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/headless_host.h"
#include "support/soak_checks.h"
#include "support/temp_data_dir.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(PrivateDataFolder, EveryFolderIs0700AndEveryFile0600UnderUmask022) {
    struct Case {
        const char* what;
        bool wide_from_before;
    };
    for (const Case c : {Case{"a fresh data folder", false}, Case{"left wide before", true}}) {
        SCOPED_TRACE(c.what);
        TempDataDir data;
        const fs::path dir = data.app_data_dir();
        if (c.wide_from_before) {
            fs::create_directories(dir / "logs");
            for (const fs::path& folder : {dir, dir / "logs"})
                fs::permissions(folder, static_cast<fs::perms>(0755));
            std::ofstream(dir / "tarnwick.db").flush();
            fs::permissions(dir / "tarnwick.db", static_cast<fs::perms>(0644));
        }
        const mode_t saved = ::umask(022);
        HeadlessHost host(headless_program(), {{"NO_COLOR", "1"}});
        ::umask(saved);
        const bool open = wait_until([&] {
            return host.call("get_api_key_status", {{"provider", "gemini"}}).value("ok", false);
        });
        ASSERT_TRUE(open) << "the database never opened";
        ASSERT_TRUE(host.call("save_api_key", {{"provider", "gemini"}, {"key", "AIza-key"}})
                        .value("ok", false));

        // While the host runs, the database has its -wal and -shm files beside it.
        EXPECT_TRUE(fs::exists(dir / "tarnwick.db-wal"));
        EXPECT_TRUE(fs::exists(dir / "tarnwick.db-shm"));
        EXPECT_EQ(mode_of(dir), 0700u);
        std::size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            const bool folder = entry.is_directory();
            EXPECT_EQ(mode_of(entry.path()), folder ? 0700u : 0600u) << entry.path();
            files += folder ? 0 : 1;
        }
        EXPECT_GE(files, 5u) << "the database, its -wal and -shm, the key file and a log file";
        EXPECT_EQ(host.wait_exit(), 0);
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
