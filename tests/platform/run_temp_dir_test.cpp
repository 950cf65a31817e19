/*
 * Follows a run's private temporary folder from its name to its removal. The name carries the pid
 * and start time of the owning process, which is how a later sweep tells a folder in use from one
 * left behind. run_temp_dir makes the folder under TMPDIR and remembers it for later calls. Tests
 * that make one under their own TMPDIR therefore end with remove_run_temp_dir, after which the
 * next call chooses afresh.
 */
#include "platform/run_temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "platform/temp_path.h"
#include "support/fake_update_server.h"
#include "support/temp_data_dir.h"

namespace tarnwick::platform {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;

// Above any pid_max the kernel allows, so never a running process.
constexpr std::int64_t kNoSuchPid = 2147483646;

void touch(const fs::path& p) {
    std::ofstream(p) << "x";
}

// A set, since directory_iterator promises no order.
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
    // The private folder made when the plain name was taken.
    const auto fallback = parse_run_temp_dir_name("tarnwick-run-4242-987654-aZ09xy");
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(fallback->start_ticks, 987654u);
    // Near misses of both accepted forms: a missing, zero or non-numeric pid, a start time that is
    // missing or has a letter behind it, and suffixes that are empty, too short or contain a
    // hyphen, unlike "aZ09xy".
    for (const char* other :
         {"tarnwick-run-", "tarnwick-run-12", "tarnwick-run-12-", "tarnwick-run--5",
          "tarnwick-run-0-5", "tarnwick-run-x-5", "tarnwick-run-12-5x", "tarnwick-run-12-5-6",
          "tarnwick-run-12-5-abc-ef", "tarnwick-run-12-5-", "tarnwick-run-12--abcdef",
          "tarnwick_transcribe_chunk_1_x.mp3", "tarnwick-subtitle-burn-abc"}) {
        EXPECT_FALSE(parse_run_temp_dir_name(other).has_value()) << other;
    }
}

TEST(RunTempDir, StartTimesComeFromTheProcessTable) {
    const auto mine = process_start_ticks(::getpid());
    ASSERT_TRUE(mine.has_value());
    // Has to be the same on every read, or a process would not recognise the folder named after
    // it.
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
    // Stands for an ended process whose pid now belongs to this one: the pid is alive but the
    // start time differs, so the folder counts as stale.
    const std::string reused = run_temp_dir_name(pid, start + 1);
    const std::string dead = run_temp_dir_name(kNoSuchPid, 77);
    const std::string dead_link = run_temp_dir_name(kNoSuchPid, 78);
    const std::string dead_file = run_temp_dir_name(kNoSuchPid, 79);

    for (const std::string& name : {live, reused, dead}) {
        fs::create_directory(root.path() / name);
        touch(root.path() / name / "tarnwick_transcribe_x.m4a");
    }
    // A folder inside the stale one, so the removal has to be recursive.
    fs::create_directories(root.path() / dead / "tarnwick-subtitle-burn-1");
    fs::create_directory(root.path() / "elsewhere");
    touch(root.path() / "elsewhere" / "keep.txt");
    // A link with a stale name must stay, and so must what it points to; following it would delete
    // keep.txt.
    fs::create_directory_symlink(root.path() / "elsewhere", root.path() / dead_link);
    touch(root.path() / dead_file);
    touch(root.path() / "tarnwick_transcribe_old.mp3");
    fs::create_directory(root.path() / "tarnwick-run-not-ours");

    // The two are reused and dead. dead_link and dead_file carry the same missing pid but are not
    // real folders, so they are neither removed nor counted.
    EXPECT_EQ(remove_stale_run_temp_dirs(root.path()), 2u);
    EXPECT_EQ(names_in(root.path()),
              (std::set<std::string>{live, dead_link, dead_file, "elsewhere",
                                     "tarnwick_transcribe_old.mp3", "tarnwick-run-not-ours"}));
    EXPECT_TRUE(fs::exists(root.path() / "elsewhere" / "keep.txt"));
    EXPECT_TRUE(fs::exists(root.path() / live / "tarnwick_transcribe_x.m4a"));

    // A root that does not exist counts as nothing to remove, not as an error.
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

    remove_run_temp_dir();
    EXPECT_FALSE(fs::exists(dir));
}

// The name is public: whoever takes it first (a link, a folder anyone may read, another
// user's folder) gets nothing of the run, which goes to a private folder of its own instead.
TEST(RunTempDir, AFolderWithOurNameThatIsNotOursIsNotUsed) {
    // The very name run_temp_dir would pick for this process, so each case can occupy it
    // beforehand.
    const std::string name = run_temp_dir_name(::getpid(), *process_start_ticks(::getpid()));
    struct Case {
        const char* what;
        std::function<void(const fs::path& root)> take;
    };
    const std::vector<Case> cases = {
        {"a link",
         [&](const fs::path& root) {
             fs::create_directory(root / "elsewhere");
             fs::create_directory_symlink(root / "elsewhere", root / name);
         }},
        {"a folder anyone may read",
         [&](const fs::path& root) {
             fs::create_directory(root / name);
             fs::permissions(root / name, static_cast<fs::perms>(0755));
         }},
        {"another user's folder",
         [&](const fs::path& root) {
             fs::create_directory(root / name);
             fs::permissions(root / name, static_cast<fs::perms>(0700));
             // Only root can give a folder away. As root the mode stays 0700, so the owner alone
             // rules the folder out; otherwise the owner stays the same and the open mode has to
             // rule it out.
             if (::geteuid() == 0)
                 ASSERT_EQ(::chown((root / name).c_str(), 65534, 65534), 0);
             else
                 fs::permissions(root / name, static_cast<fs::perms>(0777));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempFolder root;
        testing::ScopedEnvironment env;
        env.set("TMPDIR", root.path().string());
        // Must come before the first run_temp_dir call of the case, which settles the folder for
        // the calls after it.
        c.take(root.path());
        const fs::path dir = run_temp_dir();
        EXPECT_EQ(dir.parent_path(), root.path());
        EXPECT_TRUE(dir.filename().string().starts_with(name + "-")) << dir;
        struct stat st {};
        // lstat, so that a link would show as a link and fail the check below instead of passing
        // as its target.
        ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The wider mask also covers the setuid, setgid and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        // Used for the rest of the run, found by a child's note, and never taken for stale.
        EXPECT_EQ(run_temp_dir(), dir);
        EXPECT_EQ(existing_run_temp_dir(), dir);
        // The suffixed name still has to give the owner's pid, because the sweep on the next lines
        // must see this folder as belonging to a live process.
        const auto owner = parse_run_temp_dir_name(dir.filename().string());
        ASSERT_TRUE(owner.has_value());
        EXPECT_EQ(owner->pid, ::getpid());
        EXPECT_EQ(remove_stale_run_temp_dirs(root.path()), 0u);
        EXPECT_TRUE(fs::exists(dir));
        remove_run_temp_dir();
    }
}

TEST(RunTempDir, NoPrivateFolderIsAClearFailure) {
    testing::ScopedEnvironment env;
    // A folder where nobody, root included, can make one.
    env.set("TMPDIR", "/proc");
    // The same failure is checked in its three forms: an error in the Result here, an exception
    // from run_temp_dir, and an empty result from TempDir::create.
    const Result<fs::path> dir = try_run_temp_dir();
    ASSERT_FALSE(dir.has_value());
    EXPECT_TRUE(dir.error().message.starts_with("Could not create a private temporary folder in "))
        << dir.error().message;
    EXPECT_THROW(run_temp_dir(), std::runtime_error);
    EXPECT_FALSE(TempDir::create("tarnwick_test_").has_value());
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::platform
