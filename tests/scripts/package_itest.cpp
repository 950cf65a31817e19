// scripts/package against the updater: the archive it makes unpacks into a complete
// installation with the build's media programs, its signature verifies against the public half
// of the signing key, and installed over an installation it leaves both programs verified.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app_config.h"
#include "commands/environment/environment.h"
#include "commands/updater/install.h"
#include "commands/updater/minisign.h"
#include "commands/updater/package_archive.h"
#include "platform/child_process.h"
#include "platform/external_binary.h"
#include "platform/verified_programs.h"
#include "security/checksum_manifest.h"
#include "security/program_checksum_key.h"
#include "support/temp_data_dir.h"
#include "utils/encoding.h"

namespace tarnwick {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

platform::ProcessOutput sh(const std::string& script) {
    platform::ProcessOptions options;
    options.timeout = std::chrono::minutes(2);
    auto out = platform::run_process("/bin/sh", {"-c", script}, options);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
    return out ? *out : platform::ProcessOutput{};
}

TEST(PackageScript, MakesASignedPackageTheUpdaterInstalls) {
    testing::TempFolder dir;
    const fs::path key = dir.path() / "release.pem";
    const fs::path out_dir = dir.path() / "out";
    // A stand-in program, so the test does not rebuild the app.
    const fs::path program = dir.path() / "program";
    // It records the build's checksum key, as every program the build makes does.
    std::ofstream(program) << "#!/bin/sh\n# "
                           << security::checksum_key_record(security::builtin_checksum_key())
                           << "\necho new\n";
    fs::permissions(program, fs::perms::owner_all);

    auto made = sh("openssl genpkey -algorithm ed25519 -out '" + key.string() + "'");
    ASSERT_TRUE(made.status.success()) << made.stderr_data;
    auto pub = sh("openssl pkey -in '" + key.string() + "' -pubout -outform DER | tail -c 32");
    ASSERT_TRUE(pub.status.success()) << pub.stderr_data;
    ASSERT_EQ(pub.stdout_data.size(), 32u);

    const std::string key_id_bytes = "\x01\x23\x45\x67\x89\xab\xcd\xef";
    const std::string key_file = "untrusted comment: minisign public key EFCDAB8967452301\n" +
                                 utils::base64_encode("Ed" + key_id_bytes + pub.stdout_data) + "\n";
    const std::string public_key = utils::base64_encode(key_file);

    // Without the media programs beside it, nothing is packed.
    auto refused = sh("TARNWICK_PACKAGE_PROGRAM='" + program.string() + "' TARNWICK_PACKAGE_DIR='" +
                      out_dir.string() + "' '" TARNWICK_SOURCE_DIR "/scripts/package'");
    EXPECT_FALSE(refused.status.success());
    EXPECT_NE(refused.stderr_data.find("ffmpeg is missing"), std::string::npos)
        << refused.stderr_data;

    // A program of another tree, or one that records no key, is not packed beside this
    // tree's media: it would refuse them at every start.
    const std::string other_key = std::string(64, 'c');
    struct Refusal {
        const char* what;
        std::string program;
        std::string says;
    };
    const std::vector<Refusal> refusals = {
        {"another tree's program",
         "#!/bin/sh\n# " + security::checksum_key_record({other_key, false}) + "\n",
         "the program was built with checksum key \"development " + other_key + "\""},
        {"a program with no record", "#!/bin/sh\necho new\n", "carries no record"},
    };
    for (const Refusal& r : refusals) {
        const fs::path stranger = dir.path() / "stranger";
        std::ofstream(stranger) << r.program;
        fs::permissions(stranger, fs::perms::owner_all);
        auto got = sh("TARNWICK_PACKAGE_PROGRAM='" + stranger.string() +
                      "' TARNWICK_PACKAGE_MEDIA_DIR='" TARNWICK_BIN_DIR "' TARNWICK_PACKAGE_DIR='" +
                      out_dir.string() + "' '" TARNWICK_SOURCE_DIR "/scripts/package'");
        EXPECT_FALSE(got.status.success()) << r.what;
        EXPECT_NE(got.stderr_data.find(r.says), std::string::npos)
            << r.what << ": " << got.stderr_data;
        EXPECT_FALSE(fs::exists(out_dir) && !fs::is_empty(out_dir)) << r.what;
    }

    auto packaged =
        sh("TARNWICK_PACKAGE_PROGRAM='" + program.string() + "' TARNWICK_PACKAGE_MEDIA_DIR='" +
           TARNWICK_BIN_DIR "' TARNWICK_PACKAGE_DIR='" + out_dir.string() +
           "' TARNWICK_SIGNING_KEY='" + key.string() +
           "' TARNWICK_SIGNING_KEY_ID=0123456789abcdef '" TARNWICK_SOURCE_DIR "/scripts/package'");
    ASSERT_TRUE(packaged.status.success()) << packaged.stderr_data;

    fs::path archive;
    for (const auto& entry : fs::directory_iterator(out_dir)) {
        if (entry.path().string().ends_with(".tar.gz"))
            archive = entry.path();
        // No staging folder is left behind.
        EXPECT_FALSE(entry.path().filename().string().starts_with(".stage")) << entry.path();
    }
    ASSERT_FALSE(archive.empty());
    EXPECT_TRUE(archive.filename().string().ends_with("-linux-x86_64.tar.gz")) << archive;
    const std::string package = read_file(archive);
    const std::string signature = read_file(archive.string() + ".sig");

    auto verified = commands::updater::verify_minisign(public_key, signature, package);
    ASSERT_TRUE(verified.has_value()) << verified.error().message;
    // The signed comment binds the package to the version it was built as.
    EXPECT_EQ(commands::updater::trusted_comment_field(*verified, "version"), config::kAppVersion)
        << *verified;
    // And to its size, which bounds its download.
    EXPECT_EQ(commands::updater::trusted_comment_field(*verified, "size"),
              std::to_string(package.size()))
        << *verified;
    // A changed byte no longer verifies.
    std::string tampered = package;
    tampered[tampered.size() / 2] ^= 1;
    EXPECT_FALSE(commands::updater::verify_minisign(public_key, signature, tampered).has_value());

    const fs::path unpacked = dir.path() / "unpacked";
    fs::create_directory(unpacked);
    auto ok = commands::updater::unpack_package(package, unpacked);
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_TRUE(fs::is_regular_file(unpacked / commands::updater::kInstallationMarker));
    EXPECT_EQ(read_file(unpacked / "bin" / "tarnwick"), read_file(program));
    EXPECT_NE(fs::status(unpacked / "bin" / "tarnwick").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    for (const char* name :
         {"ffmpeg", "ffprobe", "checksums.json", "checksums.sig", "checksums.pub"})
        EXPECT_EQ(read_file(unpacked / "bin" / name), read_file(fs::path(TARNWICK_BIN_DIR) / name))
            << name;

    // Installed over an installation that had the programs, the new one still has them,
    // verified against the build's manifest key.
    const fs::path root = dir.path() / "installed";
    fs::create_directories(root / "bin");
    std::ofstream(root / commands::updater::kInstallationMarker) << "";
    fs::copy_file(program, root / "bin" / "tarnwick");
    if (!security::builtin_checksum_key().release) {
        // This tree's own key: a release would not take its package.
        commands::updater::Installation release{root, "bin/tarnwick", {}};
        release.trusted_key_is_release = true;
        const auto refused_by_release = commands::updater::install_package(release, package);
        ASSERT_FALSE(refused_by_release.has_value());
        EXPECT_NE(refused_by_release.error().text().find("is a development build"),
                  std::string::npos)
            << refused_by_release.error().text();
    }
    const auto installed = commands::updater::install_package(
        commands::updater::Installation{root, "bin/tarnwick", {}}, package);
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_FALSE(installed->note.has_value());
    commands::updater::reset_relaunch_program_after_update();
    const fs::path exe = root / "bin" / "tarnwick";
    security::expected_checksums().reset(security::ManifestSource{
        exe, std::nullopt, std::string(security::builtin_checksum_public_key())});
    const auto locate = [&](std::string_view name) {
        return platform::search_external_binary_from(name, exe, "/");
    };
    const auto ffmpeg = commands::environment::check_bundled_binary("ffmpeg", "FFmpeg", locate);
    const auto ffprobe = commands::environment::check_bundled_binary("ffprobe", "FFprobe", locate);
    security::expected_checksums().reset();
    platform::forget_verified_programs();
    EXPECT_TRUE(ffmpeg.installed) << ffmpeg.error.value_or("");
    EXPECT_TRUE(ffprobe.installed) << ffprobe.error.value_or("");
    EXPECT_EQ(ffmpeg.path, (root / "bin" / "ffmpeg").string());
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick
