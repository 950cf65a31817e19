#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/updater/engine.h"
#include "commands/updater/install.h"
#include "commands/updater/installation_fixture.h"
#include "commands/updater/package_archive.h"
#include "commands/updater/update_commands.h"
#include "commands/updater/updater_fixture.h"
#include "platform/temp_path.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace tarnwick::commands::updater {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using testing::TarEntry;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// ---------------------------------------------------------------------------------------

class PackageArchive : public ::testing::Test {
  protected:
    platform::TempDir dir = *platform::TempDir::create("tarnwick_test_unpack_");
    fs::path out() const { return dir.path(); }
};

TEST_F(PackageArchive, UnpacksFilesFoldersLinksAndModes) {
    const std::string long_name = "lib/" + std::string(140, 'n') + ".so";
    const std::string package = testing::make_package({
        {.name = "./", .mode = 0755, .type = '5'},
        {.name = "./bin/tarnwick", .data = "program", .mode = 04755},
        {.name = "share/doc/readme.txt", .data = std::string(1500, 'r'), .mode = 0444},
        {.name = long_name, .data = "long", .pax_path = true},
        {.name = "lib/current", .type = '2', .link = "../bin/tarnwick"},
        // Links through links that stay inside.
        {.name = "lib/up", .type = '2', .link = ".."},
        {.name = "lib/alias", .type = '2', .link = "up/lib/current"},
        {.name = "empty", .data = ""},
    });
    const auto ok = unpack_package(package, out());
    ASSERT_TRUE(ok.has_value()) << ok.error().text();

    EXPECT_EQ(read_file(out() / "bin/tarnwick"), "program");
    // Set-user-id is dropped; the rest of the mode stays.
    EXPECT_EQ(fs::status(out() / "bin/tarnwick").permissions(), static_cast<fs::perms>(0755));
    EXPECT_EQ(read_file(out() / "share/doc/readme.txt"), std::string(1500, 'r'));
    EXPECT_EQ(fs::status(out() / "share/doc/readme.txt").permissions(),
              static_cast<fs::perms>(0444));
    EXPECT_EQ(read_file(out() / long_name), "long");
    EXPECT_TRUE(fs::is_symlink(out() / "lib/current"));
    EXPECT_EQ(read_file(out() / "lib/current"), "program");
    EXPECT_EQ(read_file(out() / "lib/alias"), "program");
    EXPECT_EQ(fs::file_size(out() / "empty"), 0u);
}

TEST_F(PackageArchive, RefusesUnsafeDamagedAndTruncatedPackages) {
    const std::string good = testing::make_package(installation_entries("1"));
    const std::string tar = testing::make_tar(installation_entries("1"));
    std::string bad_checksum = tar;
    bad_checksum[0] ^= 0x01;
    struct Case {
        const char* what;
        std::string package;
    };
    const std::vector<Case> cases = {
        {"a name that climbs out", testing::make_package({{.name = "../evil", .data = "x"}})},
        {"a name hidden behind a folder",
         testing::make_package({{.name = "bin/../../evil", .data = "x"}})},
        {"an absolute name", testing::make_package({{.name = "/tmp/evil", .data = "x"}})},
        {"a pax name that climbs out",
         testing::make_package({{.name = "../pax-evil", .data = "x", .pax_path = true}})},
        {"an absolute link", testing::make_package({{.name = "l", .type = '2', .link = "/etc"}})},
        {"a link out of the folder",
         testing::make_package({{.name = "a/l", .type = '2', .link = "../../etc"}})},
        {"a file written through a link",
         testing::make_package(
             {{.name = "l", .type = '2', .link = "."}, {.name = "l/file", .data = "x"}})},
        {"a link out through another link",
         testing::make_package({{.name = "d/L", .type = '2', .link = ".."},
                                {.name = "d/M", .type = '2', .link = "L/../x"}})},
        {"the same, the outer link first",
         testing::make_package({{.name = "d/M", .type = '2', .link = "L/../x"},
                                {.name = "d/L", .type = '2', .link = ".."}})},
        {"a chain of three", testing::make_package({{.name = "a", .type = '2', .link = "b/.."},
                                                    {.name = "b", .type = '2', .link = "c"},
                                                    {.name = "c", .type = '2', .link = "d/.."},
                                                    {.name = "d/x", .data = "x"},
                                                    {.name = "m", .type = '2', .link = "a/../y"}})},
        {"links that loop", testing::make_package({{.name = "p", .type = '2', .link = "q"},
                                                   {.name = "q", .type = '2', .link = "p"}})},
        {"a hard link", testing::make_package({{.name = "h", .type = '1', .link = "bin"}})},
        {"a device", testing::make_package({{.name = "d", .type = '3'}})},
        {"a damaged header checksum", testing::gzip(bad_checksum)},
        {"a tar without gzip", tar},
        {"a gzip stream cut short", good.substr(0, good.size() / 2)},
        {"an archive without its end", testing::gzip(tar.substr(0, tar.size() - 1024))},
        {"data after the archive", good + "trailing"},
        {"nothing at all", ""},
    };
    for (const Case& c : cases) {
        auto target = platform::TempDir::create("tarnwick_test_unpack_");
        ASSERT_TRUE(target.has_value());
        EXPECT_FALSE(unpack_package(c.package, target->path()).has_value()) << c.what;
    }
    EXPECT_FALSE(fs::exists(out().parent_path() / "evil"));
    EXPECT_FALSE(fs::exists(out().parent_path() / "pax-evil"));
}

// ---------------------------------------------------------------------------------------

class PackageInstall : public ::testing::Test {
  protected:
    PackageInstall() {
        const fs::path root = parent.path() / "tarnwick";
        for (const TarEntry& e : installation_entries("old")) {
            if (e.type == '0') {
                write_file(root / e.name, e.data);
                fs::permissions(root / e.name, static_cast<fs::perms>(e.mode));
            }
        }
        write_file(root / "user-left-this.txt", "keep me until the swap");
        installation = Installation{root, "bin/tarnwick", checksum_key().public_key_hex()};
    }
    fs::path root() const { return installation.root; }

    // Not a run's temporary folder: that one is private to its user, and a case below installs
    // as another user.
    testing::TempFolder parent;
    Installation installation;
};

TEST_F(PackageInstall, SwapsInTheNewFolderAndRemovesTheOldOne) {
    const auto ok =
        install_package(installation, testing::make_package(installation_entries("new")));
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    EXPECT_EQ(read_file(root() / "bin/tarnwick"), program_text("new"));
    EXPECT_EQ(read_file(root() / "bin/ffmpeg"), "ffmpeg new");
    EXPECT_FALSE(fs::exists(root() / "user-left-this.txt"));
    // Neither the unpacked folder nor the old one is left beside it.
    EXPECT_EQ(names_in(parent.path()), std::vector<std::string>{"tarnwick"});
    EXPECT_EQ(relaunch_program_after_update(), fs::canonical(root()) / "bin/tarnwick");
    reset_relaunch_program_after_update();
}

TEST_F(PackageInstall, AnyFailureLeavesTheInstalledFolderAsItWas) {
    auto without = [](std::string_view name) {
        auto entries = installation_entries("new");
        std::erase_if(entries, [&](const TarEntry& e) { return e.name == name; });
        return testing::make_package(entries);
    };
    auto not_executable = installation_entries("new");
    not_executable[1].mode = 0644;
    const std::string full = testing::make_package(installation_entries("new"));
    struct Case {
        const char* what;
        std::string package;
    };
    const std::vector<Case> cases = {
        {"cut short", full.substr(0, full.size() - 40)},
        {"no program", without("bin/tarnwick")},
        {"no marker", without(std::string(kInstallationMarker))},
        {"a program that cannot run", testing::make_package(not_executable)},
        {"an unsafe entry", testing::make_package({{.name = "../x", .data = "x"}})},
        {"ffprobe missing", without("bin/ffprobe")},
        {"no manifest signature", without("Resources/checksums.sig")},
        {"an ffmpeg that does not match its checksum list",
         testing::make_package(installation_entries("new", "ffmpeg tampered"))},
        {"a checksum list signed with another key",
         [] {
             auto entries = installation_entries("new");
             entries[4].data = testing::TestSigningKey().sign_base64(entries[3].data);
             return testing::make_package(entries);
         }()},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(install_package(installation, c.package).has_value()) << c.what;
        EXPECT_EQ(read_file(root() / "bin/tarnwick"), program_text("old")) << c.what;
        EXPECT_EQ(read_file(root() / "user-left-this.txt"), "keep me until the swap") << c.what;
        EXPECT_EQ(names_in(parent.path()), std::vector<std::string>{"tarnwick"}) << c.what;
    }
    EXPECT_FALSE(relaunch_program_after_update().has_value());
}

TEST_F(PackageInstall, APackageWithoutMediaProgramsKeepsTheInstalledOnes) {
    const std::string package = testing::make_package(program_only_entries("new"));
    const auto kept = install_package(installation, package);
    ASSERT_TRUE(kept.has_value()) << kept.error().text();
    EXPECT_EQ(kept->note,
              "the update package carries no ffmpeg or ffprobe; the installed ones are kept");
    EXPECT_EQ(read_file(root() / "bin/tarnwick"), program_text("new"));
    EXPECT_EQ(read_file(root() / "bin/ffmpeg"), "ffmpeg old");
    EXPECT_EQ(read_file(root() / "bin/ffprobe"), "ffprobe old");
    EXPECT_EQ(read_file(root() / "Resources/checksums.sig"), installation_entries("old")[4].data);
    EXPECT_NE(fs::status(root() / "bin/ffprobe").permissions() & fs::perms::owner_exec,
              fs::perms::none);

    // With nothing to keep, such a package would leave nothing to transcribe with.
    fs::remove(root() / "bin/ffmpeg");
    const auto refused = install_package(installation, package);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(),
              "the update package does not carry ffmpeg, ffprobe and their checksums");
    EXPECT_EQ(read_file(root() / "bin/ffprobe"), "ffprobe old");

    // A package that brings some of them must bring all.
    auto partial = installation_entries("new");
    std::erase_if(partial, [](const TarEntry& e) { return e.name == "bin/ffmpeg"; });
    const auto lacking = install_package(installation, testing::make_package(partial));
    ASSERT_FALSE(lacking.has_value());
    EXPECT_EQ(lacking.error().text(), "the update package lacks ffmpeg");
    reset_relaunch_program_after_update();
}

// The package's programs are checked with the key its new program will check them with, and
// that key must be the installed program's: anything else would install a program that
// refuses its own ffmpeg at every start.
TEST_F(PackageInstall, APackageWhoseChecksumKeyIsNotTheInstalledOnesIsRefusedBeforeTheSwap) {
    const testing::TestSigningKey other_tree;
    const std::string other = other_tree.public_key_hex();
    const std::string ours = checksum_key().public_key_hex();
    auto without_key = installation_entries("new");
    std::erase_if(without_key,
                  [](const TarEntry& e) { return e.name == "Resources/checksums.pub"; });
    auto bad_key_file = installation_entries("new");
    bad_key_file.back().data = "development 1234\n";
    // The program is told by what its file records, whatever lies beside it.
    const auto with_program = [](std::string text) {
        auto entries = installation_entries("new");
        entries[1].data = std::move(text);
        return testing::make_package(entries);
    };
    struct Case {
        const char* what;
        std::string package;
        bool release_installed;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"another tree's package with its ffmpeg",
         testing::make_package(installation_entries("new", {}, other_tree)), false,
         fmt::format("the update package's checksum key {} is not the installed program's "
                     "checksum key {}",
                     other, ours)},
        {"another tree's program without ffmpeg",
         testing::make_package(program_only_entries("new", other_tree)), false,
         fmt::format("the update package's checksum key {} is not the installed program's "
                     "checksum key {}",
                     other, ours)},
        {"a development build over a release", testing::make_package(installation_entries("new")),
         true,
         fmt::format("the update package is a development build with its own checksum key {}; "
                     "a release is not replaced by one",
                     ours)},
        {"no checksum key", testing::make_package(without_key), false,
         "the update package carries no checksum key"},
        {"an unreadable checksum key", testing::make_package(bad_key_file), false,
         "the update package's checksum key cannot be read: the key is not 64 hexadecimal "
         "characters"},
        {"another tree's program beside this tree's media, list and key file",
         with_program(program_text("new", other_tree)), false,
         fmt::format("the update package's program was built with checksum key {}, not the "
                     "installed program's checksum key {}",
                     other, ours)},
        {"a program with no record of its key", with_program("#!/bin/sh\necho new\n"), false,
         "the update package's program has no checksum key to read (the program carries no "
         "record of its checksum key); the installed program's checksum key is " +
             ours},
        {"a program recording two keys",
         with_program(program_text("new") + program_text("new", other_tree)), false,
         "records of more than one checksum key"},
        {"a release program beside a development key file",
         with_program(program_text("new", checksum_key(), "release")), false,
         "the update package's program was built as a release build, but its checksum key file "
         "says development"},
        {"its own key but a list signed with another",
         [&] {
             auto entries = installation_entries("new");
             entries[4].data = other_tree.sign_base64(entries[3].data);
             return testing::make_package(entries);
         }(),
         false, "is not signed with the new program's checksum key " + ours},
    };
    for (const Case& c : cases) {
        Installation target = installation;
        target.trusted_key_is_release = c.release_installed;
        const auto got = install_package(target, c.package);
        ASSERT_FALSE(got.has_value()) << c.what;
        EXPECT_EQ(got.error().service.reason, "UPDATE_CHECKSUM_KEY_MISMATCH") << c.what;
        EXPECT_NE(got.error().text().find(c.cause), std::string::npos)
            << c.what << ": " << got.error().text();
        EXPECT_EQ(read_file(root() / "bin/tarnwick"), program_text("old")) << c.what;
        EXPECT_EQ(read_file(root() / "bin/ffmpeg"), "ffmpeg old") << c.what;
        EXPECT_EQ(names_in(parent.path()), std::vector<std::string>{"tarnwick"}) << c.what;
    }
    // A release package over a release goes in.
    Installation release = installation;
    release.trusted_key_is_release = true;
    const auto ok = install_package(
        release, testing::make_package(installation_entries("new", {}, checksum_key(), "release")));
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    reset_relaunch_program_after_update();
}

// Kept programs are checked too, with the new program's key: a package that keeps an
// installed ffmpeg that no longer matches its list is refused.
TEST_F(PackageInstall, KeptProgramsAreCheckedBeforeTheSwap) {
    write_file(root() / "bin/ffmpeg", "ffmpeg changed since");
    const auto got =
        install_package(installation, testing::make_package(program_only_entries("new")));
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().text().find("ffmpeg does not match its checksum list"), std::string::npos)
        << got.error().text();
    EXPECT_EQ(read_file(root() / "bin/tarnwick"), program_text("old"));
    EXPECT_EQ(names_in(parent.path()), std::vector<std::string>{"tarnwick"});
}

TEST_F(PackageInstall, OnlyAFolderMarkedAsAnInstallationIsReplaced) {
    fs::remove(root() / kInstallationMarker);
    const auto got =
        install_package(installation, testing::make_package(installation_entries("new")));
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(read_file(root() / "bin/tarnwick"), program_text("old"));
}

// Runs as another user while alive, so write permission is really checked even for root.
class AsUnprivilegedUser {
  public:
    AsUnprivilegedUser() : was_root_(::geteuid() == 0) {
        if (was_root_ && ::seteuid(65534) != 0)
            was_root_ = false;
    }
    ~AsUnprivilegedUser() {
        if (was_root_ && ::seteuid(0) != 0)
            std::abort();
    }
    AsUnprivilegedUser(const AsUnprivilegedUser&) = delete;
    AsUnprivilegedUser& operator=(const AsUnprivilegedUser&) = delete;

  private:
    bool was_root_;
};

TEST_F(PackageInstall, AFolderThatIsNotWritableFailsBeforeUnpacking) {
    fs::permissions(parent.path(), static_cast<fs::perms>(0755));
    fs::permissions(root(), static_cast<fs::perms>(0555));
    const std::string package = testing::make_package(installation_entries("new"));
    Result<InstallOutcome> got;
    {
        AsUnprivilegedUser user;
        got = install_package(installation, package);
    }
    fs::permissions(root(), static_cast<fs::perms>(0755));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "the installed program folder is not writable");
    EXPECT_EQ(read_file(root() / "bin/tarnwick"), program_text("old"));
    EXPECT_EQ(names_in(parent.path()), std::vector<std::string>{"tarnwick"});
}

// ---------------------------------------------------------------------------------------

class InstallCommand : public UpdaterTest {
  protected:
    InstallCommand() {
        const fs::path root = parent.path() / "tarnwick";
        for (const TarEntry& e : installation_entries("old")) {
            if (e.type == '0')
                write_file(root / e.name, e.data);
        }
        set_updater_test_overrides(
            {key.public_key(), Installation{root, "bin/tarnwick", checksum_key().public_key_hex()},
             downloads.path()});
    }
    fs::path root() const { return parent.path() / "tarnwick"; }
    void pend(const std::string& version, const std::string& bytes) {
        UpdateRecord record{
            .version = version,
            .signature = key.sign(bytes, true, testing::signed_comment_for_version(version))};
        state.put({version, package_file(bytes), std::move(record)});
    }

    platform::TempDir parent = *platform::TempDir::create("tarnwick_test_install_");
};

TEST_F(InstallCommand, NothingPendingIsNotReady) {
    EXPECT_EQ(rejection(install_downloaded_update(state, std::nullopt)), "UPDATE_NOT_READY");
    EXPECT_FALSE(state.pending_version().has_value());
}

TEST_F(InstallCommand, AnotherVersionThanExpectedKeepsThePackagePending) {
    pend("0.9.0", testing::make_package(installation_entries("new")));
    for (const char* expected : {"v0.9.0", "0.9.1", "0.9.0 "}) {
        EXPECT_EQ(rejection(install_downloaded_update(state, std::string(expected))),
                  "UPDATE_VERSION_MISMATCH")
            << expected;
        EXPECT_EQ(state.pending_version(), "0.9.0") << expected;
    }
    EXPECT_EQ(read_file(root() / "bin/tarnwick"), program_text("old"));
}

TEST_F(InstallCommand, AFailedInstallPutsThePackageBackForAnotherTry) {
    pend("0.9.0", "not a package");
    testing::LogCapture logs;
    EXPECT_EQ(rejection(install_downloaded_update(state, std::string("0.9.0"))),
              "UPDATE_INSTALL_FAILED");
    EXPECT_EQ(state.pending_version(), "0.9.0");
    // The cause is logged, without the package's path.
    EXPECT_TRUE(logs.has_message(
        "[App:Update] Failed to install update error_code=UPDATE_INSTALL_FAILED cause=the update "
        "package is not a readable gzip archive"));
    EXPECT_FALSE(logs.any_line_contains(downloads.path().string()));
}

TEST_F(InstallCommand, AnotherTreesPackageIsRefusedWithItsCodeAndTheKeyInTheLog) {
    const testing::TestSigningKey other_tree;
    pend("0.9.0", testing::make_package(installation_entries("new", {}, other_tree)));
    testing::LogCapture logs;
    EXPECT_EQ(rejection(install_downloaded_update(state, std::string("0.9.0"))),
              "UPDATE_CHECKSUM_KEY_MISMATCH");
    EXPECT_EQ(state.pending_version(), "0.9.0");
    EXPECT_TRUE(logs.any_line_contains(
        "[App:Update] Failed to install update error_code=UPDATE_CHECKSUM_KEY_MISMATCH cause=the "
        "update package's checksum key " +
        other_tree.public_key_hex()));
    EXPECT_EQ(read_file(root() / "bin/tarnwick"), program_text("old"));
}

TEST_F(InstallCommand, AnotherTreesProgramIsRefusedWithBothKeysInTheLog) {
    const testing::TestSigningKey other_tree;
    auto entries = installation_entries("new");
    entries[1].data = program_text("new", other_tree);
    pend("0.9.0", testing::make_package(entries));
    testing::LogCapture logs;
    EXPECT_EQ(rejection(install_downloaded_update(state, std::string("0.9.0"))),
              "UPDATE_CHECKSUM_KEY_MISMATCH");
    EXPECT_TRUE(logs.any_line_contains(
        "[App:Update] Failed to install update error_code=UPDATE_CHECKSUM_KEY_MISMATCH cause=the "
        "update package's program was built with checksum key " +
        other_tree.public_key_hex() + ", not the installed program's checksum key " +
        checksum_key().public_key_hex()));
    EXPECT_EQ(read_file(root() / "bin/tarnwick"), program_text("old"));
    EXPECT_EQ(read_file(root() / "bin/ffmpeg"), "ffmpeg old");
    EXPECT_EQ(names_in(parent.path()), std::vector<std::string>{"tarnwick"});
}

TEST_F(InstallCommand, TheExpectedOrAnyPendingVersionIsInstalledAndUsedUp) {
    for (const std::optional<std::string>& expected :
         {std::optional<std::string>("0.9.0"), std::optional<std::string>()}) {
        pend("0.9.0", testing::make_package(installation_entries("new")));
        const auto got = install_downloaded_update(state, expected);
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_TRUE(got->is_null());
        EXPECT_FALSE(state.pending_version().has_value());
        EXPECT_EQ(read_file(root() / "bin/tarnwick"), program_text("new"));
    }
}

TEST_F(InstallCommand, ClearingDropsThePackageAndAnEmptySlotIsFine) {
    EXPECT_TRUE(clear_downloaded_update(state).is_null());
    pend("0.9.0", "bytes");
    EXPECT_TRUE(clear_downloaded_update(state).is_null());
    EXPECT_FALSE(state.pending_version().has_value());
}

TEST_F(InstallCommand, OnlyAPackageSignedAsTheOfferedNewerVersionIsInstalled) {
    const std::string package = testing::make_package(installation_entries("new"));
    const UpdaterSettings settings = current_updater_settings();
    const std::string running = settings.current_version;
    struct Case {
        const char* what;
        std::string offered;
        std::string comment;  // the signed trusted comment
        std::string error;
    };
    const std::vector<Case> cases = {
        {"an old release offered as new", "99.0.0", testing::signed_comment_for_version("0.8.9"),
         "the update package is signed as version 0.8.9, not the offered 99.0.0"},
        {"the running release again", running, testing::signed_comment_for_version(running),
         fmt::format("the update package's version {0} is not newer than the running {0}",
                     running)},
        {"an older release as itself", "0.1.0", testing::signed_comment_for_version("0.1.0"),
         fmt::format("the update package's version 0.1.0 is not newer than the running {}",
                     running)},
        {"no version signed", "99.0.0", "timestamp:1700000000\tfile:tarnwick.tar.gz",
         "the update package's signature does not name its version"},
        {"a version inside another field", "99.0.0", "file:version:99.0.0",
         "the update package's signature does not name its version"},
        {"not a version", "99.0.0", "version:ninety-nine",
         "the update package is signed as version ninety-nine, not the offered 99.0.0"},
    };
    for (const Case& c : cases) {
        const UpdateRecord record{.version = c.offered,
                                  .signature = key.sign(package, false, c.comment)};
        const auto got = install_update(settings, record, package);
        ASSERT_FALSE(got.has_value()) << c.what;
        EXPECT_EQ(got.error().text(), c.error) << c.what;
        EXPECT_EQ(read_file(root() / "bin/tarnwick"), program_text("old")) << c.what;
    }
    // The same package signed as the version offered goes in.
    const UpdateRecord good{
        .version = "99.0.0",
        .signature = key.sign(package, false, testing::signed_comment_for_version("99.0.0"))};
    ASSERT_TRUE(install_update(settings, good, package).has_value());
    EXPECT_EQ(read_file(root() / "bin/tarnwick"), program_text("new"));
}

TEST_F(InstallCommand, DownloadThenInstallEndToEnd) {
    server.publish(key, "0.9.0", testing::make_package(installation_entries("0.9.0")));
    ASSERT_TRUE(download_latest_update(state, {.timeout_ms = 15000}, {}).has_value());
    const auto got = install_downloaded_update(state, std::string("0.9.0"));
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(read_file(root() / "bin/tarnwick"), program_text("0.9.0"));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::updater
