/*
 * Builds small directory trees on disk and checks which candidate the external program search
 * picks, what it logs, and how it reports a candidate that fails its checksum. The files and the
 * signed manifest beside the executable have to be written before a search, which judges what is
 * on disk at that moment. The fixture's detect() ties the steps together: it points the
 * process-wide manifest at the tree, with the fixture's public key, and then searches. Because
 * that manifest is shared by the whole process, teardown resets it.
 */
#include "platform/external_binary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "security/checksum_manifest.h"
#include "support/checksum_fixture.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace tarnwick::platform {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using testing::TestSigningKey;
using testing::write_file;
using testing::write_signed_manifest;

// Serves both as a file name in the trees and as the manifest key. A file called plain ffmpeg is
// checked against the entry under this name too, as the mismatch message expected further down
// shows.
const std::string kSuffixed = "ffmpeg-x86_64-unknown-linux-gnu";

// Doubled slashes, "." elements and a trailing slash must not make a path count as new. Comparing
// with fs::path's own == would not be enough, since it tells "/a/./b/c" and "/a/b/c/" apart from
// "/a/b/c".
TEST(PushUniquePath, DropsLaterSpellingsOfTheSamePath) {
    std::vector<fs::path> list;
    push_unique_path(list, "/a/b/c");
    for (const char* same : {"/a/b/c", "/a//b/c", "/a/./b/c", "/a/b/c/", "//a/b/./c//"}) {
        push_unique_path(list, same);
    }
    EXPECT_EQ(list, std::vector<fs::path>{"/a/b/c"});
    // Different paths keep their order.
    for (const char* other : {"/a/b", "/a/b/c/d", "a/b/c", "/a/b/../b/c"}) {
        push_unique_path(list, other);
    }
    // The one path from before plus four new ones. "/a/b/../b/c" stays separate although it reads
    // like "/a/b/c": with a symlink at b, ".." can lead elsewhere, so it may not be folded away as
    // text.
    EXPECT_EQ(list.size(), 5u);
    EXPECT_EQ(list[1], "/a/b");
}

// Fixture trees in a temp folder. The manifest lies beside the executable and is signed with
// a key made here; the process-wide manifest is pointed at it for each search.
class BinaryDiscovery : public ::testing::Test {
  protected:
    // The manifest holder outlives the fixture, so without this the next test would begin with a
    // source that names this test's folder and key.
    void TearDown() override { security::expected_checksums().reset(); }

    // The argument must be relative. With an absolute right side, operator/ drops the temp folder,
    // and a test would write outside it.
    fs::path at(const std::string& rel) const { return tmp_.path() / rel; }

    std::optional<fs::path> detect(const fs::path& exe, const fs::path& cwd) {
        // Has to come before the search, which would otherwise check candidates against the folder
        // and key left by the previous case or test.
        security::expected_checksums().reset(
            security::ManifestSource{exe, cwd, key_.public_key_hex()});
        return detect_external_binary_path_from("ffmpeg", exe, cwd);
    }

    testing::TempFolder tmp_;
    // Made once for each test, so the table test below signs the manifests of all its trees with
    // the same key.
    TestSigningKey key_;
};

TEST_F(BinaryDiscovery, FindsEachLocationInSearchOrder) {
    const std::string app = "Tarnwick.app/Contents/MacOS/";
    struct Case {
        std::string name;
        std::string exe;
        std::string cwd;
        // Paths relative to the case's tree. A case with one file shows whether that place is
        // searched at all; a case with two shows which place wins.
        std::vector<std::string> files;
        std::string expected;  // empty: nothing found
        std::string message;
    };
    // The log text tells which branch of the search found the file, so a case also fails when the
    // right file is reached by the wrong route.
    const std::string bundled = "[System:Binary] Found bundled binary (renamed)";
    const std::string live = "[System:Binary] Found live dev binary in source binaries";
    const std::string dev = "[System:Binary] Found binary in development source binaries";
    // The folder names around the executable decide the order. For proj/target/release/tarnwick
    // the source binaries come before the ffmpeg beside it; for proj/build/debug or
    // proj/target/Debug the ffmpeg beside it wins, because both names must match exactly. In the
    // tree/out case the shell project is found by going up from the executable, as the working
    // directory lies elsewhere.
    const std::vector<Case> cases = {
        {"beside the executable",
         app + "tarnwick",
         "work",
         {app + "ffmpeg"},
         app + "ffmpeg",
         bundled},
        {"Resources",
         app + "tarnwick",
         "work",
         {"Tarnwick.app/Contents/Resources/" + kSuffixed},
         "Tarnwick.app/Contents/Resources/" + kSuffixed,
         "[System:Binary] Found binary in Resources"},
        {"suffixed next to the executable",
         app + "tarnwick",
         "work",
         {app + kSuffixed},
         app + kSuffixed,
         "[System:Binary] Found binary next to exe"},
        {"binaries beside the executable",
         app + "tarnwick",
         "work",
         {app + "binaries/" + kSuffixed},
         app + "binaries/" + kSuffixed,
         "[System:Binary] Found binary in binaries dir"},
        {"bare name wins over Resources",
         app + "tarnwick",
         "work",
         {app + "ffmpeg", "Tarnwick.app/Contents/Resources/" + kSuffixed},
         app + "ffmpeg",
         bundled},
        // An installed program never looks where it was started from.
        {"working directory binaries",
         app + "tarnwick",
         "work",
         {"work/binaries/" + kSuffixed},
         "",
         ""},
        {"working directory shell project",
         app + "tarnwick",
         "work",
         {"work/app-shell/binaries/" + kSuffixed},
         "",
         ""},
        {"shell project beside the working directory",
         app + "tarnwick",
         "deep/work",
         {"deep/app-shell/binaries/" + kSuffixed},
         "",
         ""},
        {"a development build looks in the working directory",
         "proj/target/debug/tarnwick",
         "work",
         {"work/app-shell/binaries/" + kSuffixed},
         "work/app-shell/binaries/" + kSuffixed,
         live},
        {"a development build looks beside the working directory",
         "proj/target/debug/tarnwick",
         "deep/work",
         {"deep/app-shell/binaries/" + kSuffixed},
         "deep/app-shell/binaries/" + kSuffixed,
         live},
        {"shell project above the executable",
         "tree/out/tarnwick",
         "elsewhere",
         {"tree/app-shell/binaries/" + kSuffixed},
         "tree/app-shell/binaries/" + kSuffixed,
         dev},
        {"bundle wins over the source tree",
         app + "tarnwick",
         "work",
         {app + "ffmpeg", "work/binaries/" + kSuffixed},
         app + "ffmpeg",
         bundled},
        {"target/debug in a shell project prefers its binaries",
         "src/app-shell/target/debug/tarnwick",
         "src",
         {"src/app-shell/target/debug/ffmpeg", "src/app-shell/binaries/" + kSuffixed},
         "src/app-shell/binaries/" + kSuffixed,
         live},
        {"target/release without a shell project tries the working directory",
         "proj/target/release/tarnwick",
         "proj",
         {"proj/target/release/ffmpeg", "proj/binaries/" + kSuffixed},
         "proj/binaries/" + kSuffixed,
         live},
        {"debug outside target is no build folder",
         "proj/build/debug/tarnwick",
         "proj",
         {"proj/build/debug/ffmpeg", "proj/binaries/" + kSuffixed},
         "proj/build/debug/ffmpeg",
         bundled},
        {"Debug is not debug",
         "proj/target/Debug/tarnwick",
         "proj",
         {"proj/target/Debug/ffmpeg", "proj/binaries/" + kSuffixed},
         "proj/target/Debug/ffmpeg",
         bundled},
        {"nothing there", app + "tarnwick", "work", {}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case, so a file left by an earlier case cannot satisfy a later one.
        testing::TempFolder tree;
        const fs::path exe = tree.path() / c.exe;
        write_file(exe, "the app", true);
        // Most cases put no file under the working directory, so it has to be created separately.
        fs::create_directories(tree.path() / c.cwd);
        for (const std::string& f : c.files)
            write_file(tree.path() / f, "ffmpeg: " + f, true);
        // The empty manifest accepts whatever exists.
        write_signed_manifest(exe.parent_path(), "{}", key_);

        // Opened after the setup and inside the loop, so the messages checked below belong to this
        // case's search alone.
        testing::LogCapture logs("debug");
        std::optional<fs::path> found = detect(exe, tree.path() / c.cwd);
        if (c.expected.empty()) {
            EXPECT_FALSE(found);
            EXPECT_TRUE(logs.has_message("[System:Binary] No binary found for: ffmpeg"));
            continue;
        }
        // Guards the dereference below. A failure here leaves the whole test, so the remaining
        // cases do not run.
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, tree.path() / c.expected);
        EXPECT_TRUE(logs.has_message(c.message));
    }
}

// The file beside the executable is tried first and its digest does not match, yet the search must
// go on to Resources instead of giving up or returning the bad file.
TEST_F(BinaryDiscovery, SkipsACandidateThatFailsTheCheck) {
    const fs::path exe = at("Tarnwick.app/Contents/MacOS/tarnwick");
    const fs::path beside = at("Tarnwick.app/Contents/MacOS/ffmpeg");
    const fs::path resources = at("Tarnwick.app/Contents/Resources/" + kSuffixed);
    write_file(exe, "the app", true);
    write_file(beside, "tampered", true);
    write_file(resources, "genuine", true);
    // Digests are taken from the files on disk, so both must be written before this point.
    const std::string good = testing::sha256_hex_of_file(resources);
    const std::string bad = testing::sha256_hex_of_file(beside);
    // One entry covers both candidates: it holds the digest of the Resources file, which the file
    // beside the executable cannot match.
    write_signed_manifest(exe.parent_path(), "{\"" + kSuffixed + "\": \"" + good + "\"}", key_);

    testing::LogCapture logs;
    // The working directory is never created here, and the search must cope with that.
    std::optional<fs::path> found = detect(exe, at("work"));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, resources);
    EXPECT_TRUE(logs.has_message("[System:Binary] Integrity check failed: Checksum mismatch for " +
                                 kSuffixed + ": expected " + good + ", got " + bad));
    EXPECT_TRUE(logs.has_message("[System:Binary] Found binary in Resources"));
}

// Both searches end without a path, so failed_integrity is the only thing that tells a caller a
// damaged program from an absent one.
TEST_F(BinaryDiscovery, TellsAProgramThatFailedItsCheckFromAMissingOne) {
    const fs::path exe = at("app/tarnwick");
    write_file(exe, "the app", true);
    write_signed_manifest(exe.parent_path(),
                          "{\"" + kSuffixed + "\": \"" + std::string(64, '0') + "\"}", key_);
    // Runs before the candidate is written. The second search differs from this one only by that
    // file, so the change in the flag must come from it.
    const BinarySearch missing = search_external_binary_from("ffmpeg", exe, at("work"));
    EXPECT_FALSE(missing.path);
    EXPECT_FALSE(missing.failed_integrity);

    write_file(at("app/ffmpeg"), "tampered", true);
    const BinarySearch tampered = search_external_binary_from("ffmpeg", exe, at("work"));
    EXPECT_FALSE(tampered.path);
    EXPECT_TRUE(tampered.failed_integrity);
}

TEST_F(BinaryDiscovery, NothingQualifiesWithoutAValidManifest) {
    const fs::path exe = at("app/tarnwick");
    write_file(exe, "the app", true);
    write_file(at("app/ffmpeg"), "ffmpeg", true);
    {
        // The inner block ends this capture before the second half of the test, keeping its
        // messages apart.
        testing::LogCapture logs("debug");
        EXPECT_FALSE(detect(exe, at("app")));
        EXPECT_TRUE(
            logs.has_message("[System:Binary] Integrity check failed: checksums.json not found"));
        EXPECT_TRUE(logs.has_message("[System:Binary] No binary found for: ffmpeg"));
    }
    // Signed with some other key.
    const TestSigningKey stranger;
    // An empty manifest accepts any file when signed with the expected key, as the table above
    // relies on, so here the signer alone is the reason for refusal.
    write_signed_manifest(at("app"), "{}", stranger);
    EXPECT_FALSE(detect(exe, at("app")));
}

// The parent of "/" is "/" again, so looking beside the working directory leads to no new folder.
// The search must still end and return the file beside the executable.
TEST_F(BinaryDiscovery, TheRootAsWorkingDirectoryIsHarmless) {
    const fs::path exe = at("app/tarnwick");
    write_file(exe, "the app", true);
    write_file(at("app/ffmpeg"), "ffmpeg", true);
    write_signed_manifest(at("app"), "{}", key_);
    std::optional<fs::path> found = detect(exe, "/");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, at("app/ffmpeg"));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::platform
