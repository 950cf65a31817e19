// Output files are whole or absent: a writer killed at any moment leaves the name with its old
// content or the whole new one, never a part, a new set's names hold whole files or nothing,
// and a finished write leaves no temporary beside it. Inputs that are not regular files are refused
// at once.

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commands/transcription_core/audio_probe.h"
#include "engine/output_files.h"
#include "support/temp_data_dir.h"
#include "support/time_scale.h"

namespace tarnwick::commands::transcription_core {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;

std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WholeFiles, AWriteReplacesTheContentAndLeavesNothingBeside) {
    testing::TempFolder dir;
    const fs::path target = dir.path() / "talk.srt";
    std::ofstream(target) << "";  // the reserved name
    ASSERT_TRUE(engine::write_text_file(target, "1\n00:00:00,000 --> 00:00:01,000\nhi\n"));
    EXPECT_EQ(contents(target), "1\n00:00:00,000 --> 00:00:01,000\nhi\n");
    ASSERT_TRUE(engine::write_text_file(target, "again"));
    EXPECT_EQ(contents(target), "again");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1u);

    // A folder that cannot take the file leaves the old content.
    const fs::path missing = dir.path() / "no-such-folder" / "x.srt";
    EXPECT_FALSE(engine::write_text_file(missing, "x"));
    EXPECT_FALSE(fs::exists(missing));
}

TEST(WholeFiles, AWriterKilledAtAnyMomentLeavesTheOldContentOrTheWholeNewOne) {
    testing::TempFolder dir;
    const fs::path target = dir.path() / "talk.verbose.json";
    const std::string old_content = "{\"old\":true}";
    const std::string new_content(8 * 1024 * 1024, 'n');
    std::mt19937 random(20261217);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        std::ofstream(target, std::ios::binary | std::ios::trunc) << old_content;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;)
                (void)engine::write_text_file(target, new_content);
        }
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40'000)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const std::string now = contents(target);
        EXPECT_TRUE(now == old_content || now == new_content) << now.size() << " bytes";
    }
}

// A set writer killed at any moment leaves under a final name only a whole file of the set:
// never an empty reservation or a part. What it leaves under hidden names the ledger sweeps.
TEST(WholeFiles, ASetWriterKilledAtAnyMomentLeavesOnlyWholeFilesUnderFinalNames) {
    testing::TempFolder dir;
    const std::string srt(64 * 1024, 's');
    const std::string json(512 * 1024, 'j');
    const engine::NamesForSuffix names = [](std::string_view suffix) {
        return std::vector<std::string>{fmt::format("talk{}.srt", suffix),
                                        fmt::format("talk{}.verbose.json", suffix)};
    };
    std::mt19937 random(20261218);
    std::size_t finals = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;)
                (void)engine::write_file_set(dir.path(), names, {srt, json}, 1, 100'000);
        }
        // The first kill comes once a set is out, so the others land among finished ones.
        const auto has_final = [&] {
            for (const auto& entry : fs::directory_iterator(dir.path()))
                if (!entry.path().filename().string().starts_with("."))
                    return true;
            return false;
        };
        const auto limit = std::chrono::steady_clock::now() + testing::must_happen_limit();
        while (round == 0 && !has_final() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60'000)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        finals = 0;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("."))
                continue;
            ++finals;
            const std::string now = contents(entry.path());
            EXPECT_EQ(now.size(), name.ends_with(".srt") ? srt.size() : json.size()) << name;
            EXPECT_TRUE(now == srt || now == json) << name;
        }
    }
    EXPECT_GT(finals, 0u);
}

// A FIFO, a device or a socket under a path that is read or probed is refused at once: no
// reader or program waits on it.
// A folder that fills up or turns read-only under the final writes fails them as the output
// folder's refusal, by the system's error, and leaves nothing of the set. The full disk is a
// small memory file system of the test's own, where one can be mounted (as root).
TEST(WholeFiles, AFullOrReadOnlyFolderFailsTheSetAsTheFoldersRefusal) {
    testing::TempFolder dir;
    const fs::path disk = dir.path() / "disk";
    fs::create_directory(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "no file system of the test's own can be mounted here";
    // Gone whatever way the test ends, before its folder is removed.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    const std::string big(256 * 1024, 'x');
    const auto names = [](std::string_view suffix) {
        return std::vector<std::string>{fmt::format("talk{}.srt", suffix),
                                        fmt::format("talk{}.vtt", suffix)};
    };
    struct Case {
        const char* name;
        unsigned long flags;  // remount flags
        std::string reason;
    };
    for (const Case& c :
         {Case{"full", 0, "OUTPUT_FOLDER_FULL"},
          Case{"read-only", MS_REMOUNT | MS_RDONLY, "OUTPUT_FOLDER_NOT_WRITABLE"}}) {
        SCOPED_TRACE(c.name);
        if (c.flags != 0) {
            ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", c.flags, "size=64k"), 0);
        }
        auto written = engine::write_file_set(disk, names, {"1\n", big}, 1'700'000'000);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().reason, c.reason);
        EXPECT_EQ(written.error().to_error("Failed to write VTT").service.reason, c.reason);
        EXPECT_TRUE(fs::is_empty(disk));
    }
}

TEST(RegularInputs, SpecialFilesAreRefusedBeforeAnyReadOrProbe) {
    testing::TempFolder dir;
    const fs::path fifo = dir.path() / "clip.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path device = dir.path() / "zero.json";
    fs::create_symlink("/dev/zero", device);
    const auto started = std::chrono::steady_clock::now();
    for (const fs::path& path : {fifo, device}) {
        SCOPED_TRACE(path.string());
        const std::string text = path.filename().string() + " is not a regular file";
        auto checked = engine::check_regular_input(path);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message, text);
        auto read = engine::read_whole_file(path);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, text);
        auto probed = probe_audio_properties(path);
        ASSERT_FALSE(probed);
        EXPECT_EQ(probed.error().message, text);
        auto counted = probe_audio_stream_count(path);
        ASSERT_FALSE(counted);
        EXPECT_EQ(counted.error().message, text);
    }
    // A read of either, or a program probing it, would not end at all.
    EXPECT_LT(std::chrono::steady_clock::now() - started, testing::must_happen_limit());
    // A regular file and a missing one pass the check (the reader then says what it finds).
    std::ofstream(dir.path() / "plain.srt") << "x";
    EXPECT_TRUE(engine::check_regular_input(dir.path() / "plain.srt"));
    EXPECT_TRUE(engine::check_regular_input(dir.path() / "missing.srt"));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::transcription_core
