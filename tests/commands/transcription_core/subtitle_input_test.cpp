/*
 * Checks that the subtitle reader takes in only regular files within a byte limit and that a
 * cancel callback can stop it midway. One table pairs each path with the exact error expected, and
 * a larger file then goes through the same reader with a callback that counts its calls.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/output_files.h"
#include "support/temp_data_dir.h"

namespace tarnwick::commands::transcription_core {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;

// A subtitle path may name anything: an archive can carry FIFOs and links to devices.
TEST(SubtitleInput, ReadsOnlyRegularFilesOfSaneSize) {
    testing::TempFolder dir;
    const fs::path fine = dir.path() / "fine.srt";
    std::ofstream(fine, std::ios::binary) << "1\n00:00:00,000 --> 00:00:01,000\nhi\n";
    const fs::path fifo = dir.path() / "fifo.srt";
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so a plain open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path zero = dir.path() / "zero.srt";
    // The link leads to a device that never reaches end of file, so reading until the end would
    // not finish.
    fs::create_symlink("/dev/zero", zero);
    const fs::path folder = dir.path() / "folder.srt";
    fs::create_directory(folder);
    const fs::path big = dir.path() / "big.srt";
    std::ofstream(big, std::ios::binary) << std::string(2000, 'x');

    struct Case {
        fs::path path;
        std::string error;  // empty: read
    };
    const std::vector<Case> cases = {
        {fine, ""},
        {fifo, "fifo.srt is not a regular file"},
        {zero, "zero.srt is not a regular file"},
        {folder, "folder.srt is not a regular file"},
        {big, "big.srt is too large for a subtitle file"},
        {dir.path() / "missing.srt", "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        // The limit of 1000 bytes lets the short cue through and refuses the 2000-byte file.
        const Result<std::string> got = engine::read_subtitle_input(c.path, {}, 1000);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(got->size(), fs::file_size(c.path));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, c.error);
        }
    }

    // The run's cancel ends the read between its pieces.
    std::ofstream(big, std::ios::binary) << std::string(300 * 1024, 'x');
    std::atomic<int> asked{0};
    // The callback answers false on calls 1 and 2 and true on call 3, so a final count of 3 shows
    // that the read stopped at the first true answer.
    const Result<std::string> cancelled =
        engine::read_subtitle_input(big, [&] { return ++asked > 2; });
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is(ErrorKind::cancelled));
    EXPECT_EQ(asked.load(), 3);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::transcription_core
