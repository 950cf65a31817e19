/*
 * Checks on real files that the helpers leave folders at mode 0700 and files at 0600 at most,
 * whether they create them or find them. Each test works in its own temporary folder, calls a
 * helper and reads the mode back with mode_of(). ScopedUmask varies the process-wide mask, which
 * must be put back for the tests that follow.
 */
#include "utils/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_data_dir.h"

namespace tarnwick::utils {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of
// them fails a comparison too. If stat fails, the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Sets the process umask for the object's life.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }
    // A copy would restore the mask a second time, possibly after a later change.
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t saved_;
};

TEST(PrivateFiles, NewFoldersAndFilesAreOwnerOnlyWhateverTheUmask) {
    // The last mask takes the owner's write bit: creating with 0700 alone would give 0500, and
    // 0600 would give 0400. The mode must therefore be set after creation too.
    for (const mode_t mask : {0000, 0022, 0077, 0277}) {
        SCOPED_TRACE(mask);
        testing::TempFolder root;
        // Declared after `root`, so the mask is restored before the temporary folder is cleaned
        // up.
        ScopedUmask umask(mask);
        const fs::path dir = root.path() / "share" / "app";
        ASSERT_TRUE(ensure_private_directory(dir).has_value());
        EXPECT_EQ(mode_of(dir), 0700u);
        ASSERT_TRUE(ensure_private_file(dir / "data.db").has_value());
        EXPECT_EQ(mode_of(dir / "data.db"), 0600u);
        EXPECT_EQ(fs::file_size(dir / "data.db"), 0u);
    }
}

TEST(PrivateFiles, WiderModesFromBeforeAreNarrowedAndContentKept) {
    testing::TempFolder root;
    const fs::path dir = root.path() / "app";
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0755);
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the mode changes.
    std::ofstream(dir / "data.db") << "rows";
    ::chmod((dir / "data.db").c_str(), 0644);
    std::ofstream(dir / "data.db-wal") << "log";
    ::chmod((dir / "data.db-wal").c_str(), 0666);

    ASSERT_TRUE(ensure_private_directory(dir).has_value());
    ASSERT_TRUE(ensure_private_file(dir / "data.db").has_value());
    ASSERT_TRUE(narrow_private_file(dir / "data.db-wal").has_value());
    ASSERT_TRUE(narrow_private_file(dir / "data.db-shm").has_value()) << "missing is fine";
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "data.db"), 0600u);
    EXPECT_EQ(mode_of(dir / "data.db-wal"), 0600u);
    EXPECT_FALSE(fs::exists(dir / "data.db-shm"));
    std::ifstream in(dir / "data.db");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "rows");

    // A file without the owner's write bit keeps what the owner had.
    ::chmod((dir / "data.db").c_str(), 0444);
    // 0444 limited to 0600 leaves 0400: narrowing takes bits away and adds none.
    ASSERT_TRUE(narrow_private_file(dir / "data.db").has_value());
    EXPECT_EQ(mode_of(dir / "data.db"), 0400u);
}

TEST(PrivateFiles, WhatAnotherUserOwnsIsLeftAlone) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a folder to another user";
    testing::TempFolder root;
    const fs::path dir = root.path() / "shared";
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0755);
    std::ofstream(dir / "file") << "x";
    ::chmod((dir / "file").c_str(), 0644);
    // Ownership goes last, once content and modes are in place.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((dir / "file").c_str(), 65534, 65534), 0);
    // Success is reported although nothing was changed, as the modes below show.
    EXPECT_TRUE(ensure_private_directory(dir).has_value());
    EXPECT_TRUE(ensure_private_file(dir / "file").has_value());
    EXPECT_EQ(mode_of(dir), 0755u);
    EXPECT_EQ(mode_of(dir / "file"), 0644u);
}

TEST(PrivateFiles, AFileWhereTheFolderShouldBeFails) {
    testing::TempFolder root;
    std::ofstream(root.path() / "plain") << "x";
    EXPECT_FALSE(ensure_private_directory(root.path() / "plain").has_value());
    EXPECT_FALSE(ensure_private_directory(root.path() / "plain" / "below").has_value());
}

}  // namespace
}  // namespace tarnwick::utils
