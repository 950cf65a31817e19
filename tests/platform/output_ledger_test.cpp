// What a killed run leaves behind for the next start: its noted outputs that no stored result
// owns, and its children that still run, both found in its run folder.

#include "platform/output_ledger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/output_files.h"
#include "platform/child_process.h"
#include "platform/run_temp_dir.h"
#include "support/temp_data_dir.h"
#include "support/time_scale.h"

namespace tarnwick::platform {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using engine::create_exclusive;
using engine::CreateOutcome;

// Above any pid_max the kernel allows, so never a running process.
constexpr std::int64_t kNoSuchPid = 2147483646;

void write(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

// The ledgers this process holds now, moved into the folder of a dead run as a kill would
// leave them.
fs::path dead_run_with_ledgers(const fs::path& root) {
    const fs::path dead = root / run_temp_dir_name(kNoSuchPid, 1);
    fs::create_directory(dead);
    for (const auto& e : fs::directory_iterator(run_temp_dir()))
        if (e.path().filename().string().starts_with("outputs-"))
            fs::copy_file(e.path(), dead / e.path().filename());
    return dead;
}

// The outputs of a run killed at every moment of its life: what it created goes unless its
// stored row owns it; a name noted just before its create goes only when the empty file
// there was made after the note; a name noted before a move goes only when the file there is
// the one moved; what was there before stays, empty or not.
TEST(OutputLedger, TheSweepRemovesExactlyWhatTheDeadRunMadeAndNoRowOwns) {
    testing::TempFolder out;
    testing::TempFolder root;
    const fs::path users_empty = out.path() / "users-empty.srt";
    const fs::path users_full = out.path() / "users.vtt";
    write(users_empty, "");
    write(users_full, "WEBVTT\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // older than any note

    const fs::path made = out.path() / "ep.srt";
    const fs::path owned = out.path() / "ep.burned.mp4";
    const fs::path reserved_unnoted = out.path() / "ep(1).srt";  // killed before "created"
    const fs::path moved = out.path() / "ep.vtt";                // killed just after its move
    const fs::path users_at_move = out.path() / "ep(1).vtt";     // the user's, not the moved one
    fs::path dead;
    {
        const OutputLedgerScope ledger("subtask-1");
        std::string error;
        ASSERT_EQ(create_exclusive(made, error), CreateOutcome::Created) << error;
        write(made, "1\n00:00:00,000 --> 00:00:01,000\nhi\n\n");
        ASSERT_EQ(create_exclusive(owned, error), CreateOutcome::Created) << error;
        EXPECT_EQ(create_exclusive(users_empty, error), CreateOutcome::Exists);
        EXPECT_EQ(create_exclusive(users_full, error), CreateOutcome::Exists);
        note_output_intent(reserved_unnoted);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        write(reserved_unnoted, "");
        const auto identity = [](const fs::path& p) {
            struct stat st {};
            EXPECT_EQ(::stat(p.c_str(), &st), 0);
            return std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino);
        };
        const fs::path hidden = out.path() / ".ep.vtt.part";
        write(hidden, "WEBVTT\n\nwhole\n");
        const auto [device, inode] = identity(hidden);
        note_output_publish(moved, device, inode);
        fs::rename(hidden, moved);
        const fs::path other = out.path() / ".other.part";
        write(other, "WEBVTT\n");
        const auto [other_device, other_inode] = identity(other);
        note_output_publish(users_at_move, other_device, other_inode);
        write(users_at_move, "WEBVTT\n\nthe user's\n");
        fs::remove(other);
        dead = dead_run_with_ledgers(root.path());
    }
    // The scope's end (the row stored) removes this process's own ledger.
    for (const auto& e : fs::directory_iterator(run_temp_dir()))
        EXPECT_FALSE(e.path().filename().string().starts_with("outputs-")) << e.path();

    std::vector<std::string> asked;
    const OutputIsOwned is_owned = [&](std::string_view owner, const fs::path& path) {
        asked.push_back(std::string(owner));
        return path == owned;
    };
    std::vector<NotedOutput> noted;
    EXPECT_EQ(remove_stale_run_temp_dirs(root.path(), &noted), 1u);
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_EQ(remove_unowned_outputs(noted, is_owned), 3u);
    EXPECT_FALSE(fs::exists(made));
    EXPECT_FALSE(fs::exists(moved));
    EXPECT_TRUE(fs::exists(users_at_move));
    EXPECT_FALSE(fs::exists(reserved_unnoted));
    EXPECT_TRUE(fs::exists(owned));
    EXPECT_TRUE(fs::exists(users_empty));
    EXPECT_TRUE(fs::exists(users_full));
    ASSERT_FALSE(asked.empty());
    for (const std::string& owner : asked)
        EXPECT_EQ(owner, "subtask-1");
}

// The end a run noted reads back from its dead folder, the last one when there were two, and
// it is intact only while every file it names is still the one it wrote.
TEST(OutputLedger, ANotedEndReadsBackAndTellsWhetherItsFilesAreStillTheRuns) {
    enum class After { Nothing, Replaced, Removed };
    for (const After after : {After::Nothing, After::Replaced, After::Removed}) {
        SCOPED_TRACE(static_cast<int>(after));
        testing::TempFolder out;
        testing::TempFolder root;
        const fs::path srt = out.path() / "ep.srt";
        const fs::path vtt = out.path() / "ep.vtt";
        write(srt, "1\n");
        write(vtt, "WEBVTT\n");
        fs::path dead;
        {
            const OutputLedgerScope ledger("subtask-1");
            const fs::path kept = keep_output_ledger();
            ASSERT_TRUE(note_output_end(kept, "first", {srt}));
            ASSERT_TRUE(note_output_end(kept, "second\nline", {srt, vtt}));
            dead = dead_run_with_ledgers(root.path());
            drop_output_ledger(kept);
        }
        if (after == After::Replaced) {
            write(out.path() / "other", "WEBVTT\n");
            fs::rename(out.path() / "other", vtt);
        } else if (after == After::Removed) {
            fs::remove(vtt);
        }
        const std::vector<NotedEnd> ends = noted_ends(dead);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].owner, "subtask-1");
        EXPECT_EQ(ends[0].text, "second\nline");
        EXPECT_EQ(ends[0].files, (std::vector<fs::path>{srt, vtt}));
        EXPECT_EQ(ends[0].intact, after == After::Nothing);
    }
}

// The data folder's note of an end is made with room for it when the run starts, so a disk
// that fills up while the run works still takes the end; the note reads back as a ledger's end,
// and a note whose run never got to its end reads as none.
TEST(OutputLedger, AnEndNotedInItsReservedRoomSurvivesADiskThatFilledUpMeanwhile) {
    testing::TempFolder root;
    const fs::path disk = root.path() / "data";
    fs::create_directory(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "no file system of the test's own can be mounted here";
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    testing::TempFolder out;
    const fs::path srt = out.path() / "ep.srt";
    write(srt, "1\n");
    const fs::path notes = disk / "unstored_ends";
    ASSERT_TRUE(reserve_output_end(notes / "outputs-run", "run"));
    ASSERT_TRUE(reserve_output_end(notes / "outputs-killed", "killed"));
    // The disk fills up.
    {
        std::ofstream fill(disk / "fill", std::ios::binary);
        const std::string block(4096, 'x');
        while (fill.write(block.data(), block.size()) && fill.flush()) {
        }
    }
    const std::string text(2000, 'e');
    ASSERT_TRUE(note_output_end_in(notes / "outputs-run", "run", text, {srt}));
    const std::vector<NotedEnd> ends = noted_ends(notes);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].owner, "run");
    EXPECT_EQ(ends[0].text, text);
    EXPECT_EQ(ends[0].files, std::vector<fs::path>{srt});
    EXPECT_TRUE(ends[0].intact);
}

// Without a ledger open on the thread nothing is noted, so nothing is ever swept.
TEST(OutputLedger, OutputsOutsideARunAreNeverNoted) {
    testing::TempFolder out;
    testing::TempFolder root;
    const fs::path made = out.path() / "plain.srt";
    std::string error;
    ASSERT_EQ(create_exclusive(made, error), CreateOutcome::Created);
    dead_run_with_ledgers(root.path());
    std::vector<NotedOutput> noted;
    EXPECT_EQ(remove_stale_run_temp_dirs(root.path(), &noted), 1u);
    EXPECT_TRUE(noted.empty());
    EXPECT_TRUE(fs::exists(made));
}

// A child the dead run noted that still runs is killed before its folder goes; a note whose
// start time is not the live process's (its pid taken by another) kills nothing.
TEST(OutputLedger, ChildrenOfADeadRunAreKilledBeforeItsFolderGoes) {
    testing::TempFolder root;
    const long long hold = testing::must_happen_seconds();
    auto orphan = ChildProcess::spawn("/bin/sleep", {std::to_string(hold)});
    auto stranger = ChildProcess::spawn("/bin/sleep", {std::to_string(hold)});
    ASSERT_TRUE(orphan && stranger);
    const fs::path dead = root.path() / run_temp_dir_name(kNoSuchPid, 1);
    fs::create_directory(dead);
    const auto ticks = [](int pid) { return process_start_ticks(pid).value_or(0); };
    write(dead / ("child-" + std::to_string(orphan->pid()) + "-" +
                  std::to_string(ticks(orphan->pid()))),
          "");
    write(dead / ("child-" + std::to_string(stranger->pid()) + "-" +
                  std::to_string(ticks(stranger->pid()) + 1)),
          "");

    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(remove_stale_run_temp_dirs(root.path()), 1u);
    // Neither child's own end was waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(hold));
    auto ended = orphan->wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status.signal, SIGKILL);
    EXPECT_TRUE(process_start_ticks(stranger->pid()).has_value());
    stranger->kill();
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::platform
