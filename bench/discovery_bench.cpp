// Cost of finding ffmpeg: every lookup hashes the accepted file again (the manifest itself is
// loaded once). Measured on a copy of the system's ffmpeg in a bundle-like temp folder with a
// manifest signed here, next to the cost of starting that ffmpeg once, which is the least any
// lookup is followed by.

#include <sodium.h>

#include <benchmark/benchmark.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/child_process.h"
#include "platform/external_binary.h"
#include "platform/temp_path.h"
#include "security/checksum_manifest.h"
#include "utils/encoding.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;

const fs::path kSystemFfmpeg = "/usr/bin/ffmpeg";

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// app/bin/tarnwick with app/bin/ffmpeg beside it and a signed manifest listing its digest.
struct Bundle {
    platform::TempDir dir;
    fs::path exe;
    fs::path ffmpeg;
    std::size_t ffmpeg_size = 0;

    static std::optional<Bundle> make() {
        Result<platform::TempDir> dir = platform::TempDir::create("tarnwick_bench_discovery_");
        if (!dir || !fs::exists(kSystemFfmpeg) || sodium_init() < 0)
            return std::nullopt;
        const fs::path bin = dir->path() / "app" / "bin";
        fs::create_directories(bin);
        Bundle b{std::move(*dir), bin / "tarnwick", bin / "ffmpeg"};
        write_all(b.exe, "the app");
        fs::copy_file(kSystemFfmpeg, b.ffmpeg);
        fs::permissions(b.ffmpeg, fs::perms::owner_all);
        b.ffmpeg_size = fs::file_size(b.ffmpeg);

        std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
        std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
        crypto_sign_keypair(pk.data(), sk.data());
        const std::string bytes = read_all(b.ffmpeg);
        std::array<unsigned char, 32> digest{};
        crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                           bytes.size());
        const std::string manifest = "{\"" + security::suffixed_binary_name("ffmpeg") + "\": \"" +
                                     utils::hex_encode(digest) + "\"}\n";
        std::array<unsigned char, crypto_sign_BYTES> sig{};
        crypto_sign_detached(sig.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(manifest.data()),
                             manifest.size(), sk.data());
        write_all(bin / "checksums.json", manifest);
        write_all(bin / "checksums.sig", utils::base64_encode(sig));
        security::expected_checksums().reset(
            security::ManifestSource{b.exe, bin, utils::hex_encode(pk)});
        return b;
    }
};

void BM_DetectFfmpegCopy(benchmark::State& state) {
    std::optional<Bundle> b = Bundle::make();
    if (!b) {
        state.SkipWithError("needs /usr/bin/ffmpeg");
        return;
    }
    const fs::path cwd = b->exe.parent_path();
    for (auto _ : state) {
        std::optional<fs::path> found =
            platform::detect_external_binary_path_from("ffmpeg", b->exe, cwd);
        if (!found) {
            state.SkipWithError("ffmpeg copy was not accepted");
            break;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b->ffmpeg_size));
    security::expected_checksums().reset();
}
BENCHMARK(BM_DetectFfmpegCopy)->Unit(benchmark::kMicrosecond);

// The yardstick: one start of the same program, as every chunk extraction pays.
void BM_RunFfmpegVersion(benchmark::State& state) {
    std::optional<Bundle> b = Bundle::make();
    if (!b) {
        state.SkipWithError("needs /usr/bin/ffmpeg");
        return;
    }
    for (auto _ : state) {
        Result<platform::ProcessOutput> out = platform::run_process(b->ffmpeg, {"-version"});
        if (!out || !out->status.success()) {
            state.SkipWithError("ffmpeg -version failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    security::expected_checksums().reset();
}
BENCHMARK(BM_RunFfmpegVersion)->Unit(benchmark::kMillisecond);

}  // namespace
