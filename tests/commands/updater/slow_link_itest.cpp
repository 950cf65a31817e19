// Downloads over links as users have them, against the fake update service with the page's
// own request limit: a slow link that keeps delivering brings a package the size of a release
// in and it installs; a link that hangs mid-body is given up within a minute.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "commands/updater/installation_fixture.h"
#include "commands/updater/update_commands.h"
#include "commands/updater/updater_fixture.h"

namespace tarnwick::commands::updater {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeReply;

// What the page passes (ui/src/stores/updater.ts).
constexpr std::uint64_t kPageTimeoutMs = 15'000;

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string, so
// a missing program fails the comparisons below as a mismatch.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Bytes gzip cannot shrink, so the package is as large as its payload.
std::string noise(std::size_t size) {
    // The fixed seed yields the same bytes on each run, so neither the package size nor the
    // download time drifts between runs.
    std::mt19937_64 random(102);
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t v = random();
        // One random number fills eight bytes, low byte first; the second bound keeps a size that
        // is no multiple of 8 from writing past the end.
        for (std::size_t j = 0; j < 8 && i + j < size; ++j)
            out[i + j] = static_cast<char>(v >> (8 * j));
    }
    return out;
}

class SlowLink : public UpdaterTest {
  protected:
    SlowLink() {
        for (const testing::TarEntry& e : installation_entries("old")) {
            // Type '0' marks a regular file in a tar header. Folder entries are skipped because
            // the parents are created as needed.
            if (e.type == '0') {
                fs::create_directories((root() / e.name).parent_path());
                std::ofstream(root() / e.name, std::ios::binary) << e.data;
            }
        }
        // Replaces the overrides of the base constructor, which name no installation, so that an
        // install lands in the temporary folder. The member parent is already built when this body
        // calls root().
        set_updater_test_overrides(
            {key.public_key(),
             Installation{root(), "bin/tarnwick", checksum_key().public_key_hex()},
             downloads.path()});
    }
    fs::path root() const { return parent.path() / "tarnwick"; }

    Result<utils::OrderedJson> download(std::uint64_t* received) {
        return download_latest_update(
            state, {.timeout_ms = kPageTimeoutMs}, [received](const utils::OrderedJson& m) {
                // Sums the bytes reported by Progress events and ignores other events. The caller
                // must start the counter at zero.
                if (m["event"] == "Progress")
                    *received += m["data"]["chunkLength"].get<std::uint64_t>();
            });
    }

    testing::TempFolder parent;
};

// At 200,000 bytes a second, 10,700,000 bytes need at least 53.5 s, which clears the 45 s of three
// page limits.
TEST_F(SlowLink, AReleaseSizedPackageAt200KilobytesASecondArrivesAndInstalls) {
    auto entries = installation_entries("0.9.0");
    entries.push_back({.name = "share/tarnwick/payload", .data = noise(10'700'000)});
    const std::string package = testing::make_package(entries);
    // Had gzip shrunk the payload, the download might end too early to outlast the limit.
    ASSERT_GT(package.size(), 10'700'000u);
    server.publish(key, "0.9.0", package);
    server.enqueue("GET", "/packages/tarnwick-0.9.0.tar.gz",
                   FakeReply{.content_type = "application/octet-stream",
                             .body = package,
                             .bytes_per_second = 200'000});
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t received = 0;
    const auto got = download(&received);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // Far longer than the page's limit, which bounds each wait and not the whole.
    EXPECT_GT(took, 3 * std::chrono::milliseconds(kPageTimeoutMs));
    // Progress counts the compressed bytes of the package, each once, not the unpacked size.
    EXPECT_EQ(received, package.size());

    const auto installed = install_downloaded_update(state, std::string("0.9.0"));
    ASSERT_TRUE(installed.has_value()) << installed.error().text();
    EXPECT_EQ(read_file(root() / "bin/tarnwick"), program_text("0.9.0"));
    EXPECT_EQ(fs::file_size(root() / "share/tarnwick/payload"), 10'700'000u);
    reset_relaunch_program_after_update();
}

// The stall of 30 s is twice the limit of 15 s, so the wait for the next bytes runs out before the
// link wakes up.
TEST_F(SlowLink, ALinkThatHangsFor30SecondsMidBodyIsGivenUpWithinAMinute) {
    const std::string package = testing::make_package(installation_entries("0.9.0"));
    server.publish(key, "0.9.0", package);
    server.enqueue("GET", "/packages/tarnwick-0.9.0.tar.gz",
                   FakeReply{.content_type = "application/octet-stream",
                             .body = package,
                             .stall_after = package.size() / 2,
                             .stall = 30s});
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t received = 0;
    EXPECT_EQ(rejection(download(&received)), "UPDATE_DOWNLOAD_FAILED");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 60s);
    EXPECT_GE(took, std::chrono::milliseconds(kPageTimeoutMs));
    // Only the half sent before the stall is counted; both sides use the same integer division, so
    // an odd size agrees too.
    EXPECT_EQ(received, package.size() / 2);
    EXPECT_FALSE(state.pending_version().has_value());
    // The partial file must be gone, not left behind for a later install.
    EXPECT_TRUE(fs::is_empty(downloads.path()));
    EXPECT_EQ(read_file(root() / "bin/tarnwick"), program_text("old"));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::updater
