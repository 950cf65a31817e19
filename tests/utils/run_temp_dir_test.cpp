/*
 * Checks the per-process temporary folder through its life: its name carries a pid and that
 * process's start time, run_temp_dir() makes it under TMPDIR, and a clean-up removes folders whose
 * process has ended. The start time tells a running process from an earlier one with the same pid.
 * Tests that call run_temp_dir() set TMPDIR first, because the folder is made at the first call
 * and then reused.
 */
#include "utils/run_temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "support/fake_update_server.h"
#include "support/temp_data_dir.h"

namespace tarnwick::utils {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;

// Above any pid_max the kernel allows, so never a running process.
constexpr std::int64_t kNoSuchPid = 2147483646;

// Leaves a one-byte file. The parent folder must exist; a failed open goes unnoticed here.
void touch(const fs::path& p) {
    std::ofstream(p) << "x";
}

// A set, because directory iteration has no defined order. It lists one level only.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

TEST(RunTempDir, NamesReadBackOnlyWhenTheyAreOurs) {
    EXPECT_EQ(run_temp_dir_name(4242, 987654), "tarnwick-run-4242-987654");
    const auto owner = parse_run_temp_dir_name("tarnwick-run-4242-987654");
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->pid, 4242);
    EXPECT_EQ(owner->start_ticks, 987654u);
    // Among them are a pid of 0, a negative one, a missing start time and trailing text: a name
    // must match in full before its folder may be deleted.
    for (const char* other :
         {"tarnwick-run-", "tarnwick-run-12", "tarnwick-run-12-", "tarnwick-run--5",
          "tarnwick-run-0-5", "tarnwick-run-x-5", "tarnwick-run-12-5x", "tarnwick-run-12-5-6",
          "tarnwick_transcribe_chunk_1_x.mp3", "tarnwick-subtitle-burn-abc"}) {
        EXPECT_FALSE(parse_run_temp_dir_name(other).has_value()) << other;
    }
}

TEST(RunTempDir, StartTimesComeFromTheProcessTable) {
    const auto mine = process_start_ticks(::getpid());
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(process_start_ticks(::getpid()), mine);
    EXPECT_FALSE(process_start_ticks(kNoSuchPid).has_value());
}

// Only folders of processes that have ended go: a live process (even one whose pid is reused
// by another start time) keeps its folder, and nothing without our name is touched.
TEST(RunTempDir, StartUpRemovesOnlyTheFoldersOfEndedProcesses) {
    testing::TempFolder root;
    const std::int64_t pid = ::getpid();
    const std::uint64_t start = *process_start_ticks(pid);
    const std::string live = run_temp_dir_name(pid, start);
    // The pid is running but the start time is off by one, as when a new process has taken over an
    // old pid.
    const std::string reused = run_temp_dir_name(pid, start + 1);
    const std::string dead = run_temp_dir_name(kNoSuchPid, 77);
    const std::string dead_link = run_temp_dir_name(kNoSuchPid, 78);
    const std::string dead_file = run_temp_dir_name(kNoSuchPid, 79);

    for (const std::string& name : {live, reused, dead}) {
        fs::create_directory(root.path() / name);
        touch(root.path() / name / "tarnwick_transcribe_x.m4a");
    }
    fs::create_directories(root.path() / dead / "tarnwick-subtitle-burn-1");
    fs::create_directory(root.path() / "elsewhere");
    touch(root.path() / "elsewhere" / "keep.txt");
    // Following this link would delete keep.txt, which belongs to nobody's run. The link and the
    // plain file must stay although their names are those of an ended process.
    fs::create_directory_symlink(root.path() / "elsewhere", root.path() / dead_link);
    touch(root.path() / dead_file);
    touch(root.path() / "tarnwick_transcribe_old.mp3");
    fs::create_directory(root.path() / "tarnwick-run-not-ours");

    // The two are `reused` and `dead`; the latter goes with the folder nested inside it.
    EXPECT_EQ(remove_stale_run_temp_dirs(root.path()), 2u);
    EXPECT_EQ(names_in(root.path()),
              (std::set<std::string>{live, dead_link, dead_file, "elsewhere",
                                     "tarnwick_transcribe_old.mp3", "tarnwick-run-not-ours"}));
    EXPECT_TRUE(fs::exists(root.path() / "elsewhere" / "keep.txt"));
    EXPECT_TRUE(fs::exists(root.path() / live / "tarnwick_transcribe_x.m4a"));

    // A missing folder counts as nothing to remove, not as an error.
    EXPECT_EQ(remove_stale_run_temp_dirs(root.path() / "missing"), 0u);
}

TEST(RunTempDir, TheProcessFolderIsPrivateAndGoesAtQuit) {
    testing::TempFolder root;
    testing::ScopedEnvironment env;
    env.set("TMPDIR", root.path().string());
    const fs::path dir = run_temp_dir();
    EXPECT_EQ(dir, root.path() / run_temp_dir_name(::getpid(), *process_start_ticks(::getpid())));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(run_temp_dir(), dir);  // made once, then reused
    touch(dir / "tarnwick_transcribe_chunk_0_x.mp3");
    // Our own folder is never stale.
    EXPECT_EQ(remove_stale_run_temp_dirs(root.path()), 0u);

    // The next test expects a fresh decision under another TMPDIR, so in a shared process this
    // call must also end the reuse of the path.
    remove_run_temp_dir();
    EXPECT_FALSE(fs::exists(dir));
}

TEST(RunTempDir, AFolderWithOurNameThatIsNotOursIsNotUsed) {
    testing::TempFolder root;
    testing::ScopedEnvironment env;
    env.set("TMPDIR", root.path().string());
    const std::string name = run_temp_dir_name(::getpid(), *process_start_ticks(::getpid()));
    fs::create_directory(root.path() / "elsewhere");
    fs::create_directory_symlink(root.path() / "elsewhere", root.path() / name);
    // Falls back to the temporary folder itself, since files written through the link would land
    // in `elsewhere`.
    EXPECT_EQ(run_temp_dir(), root.path());
}

}  // namespace
}  // namespace tarnwick::utils
