// Cost of the system font list. Cold: a fresh process lists once, over this machine's font
// folders and over a fixture of 500 font files (hard links to Debian's DejaVu and WenQuanYi
// files in a temporary folder). Warm: a cache hit, which only copies the list.

#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/subtitle_burn/font_cache.h"
#include "commands/subtitle_burn/system_fonts.h"
#include "platform/temp_path.h"

namespace {

namespace fs = std::filesystem;
namespace burn = tarnwick::commands::subtitle_burn;
using namespace tarnwick;

constexpr std::array<const char*, 7> kSources = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf",
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
};

// 500 font files in 10 folders: one copy of each source, the rest hard links to the copies.
struct Fixture {
    platform::TempDir dir;

    static std::optional<Fixture> make() {
        auto dir = platform::TempDir::create("tarnwick_bench_fonts_");
        if (!dir)
            return std::nullopt;
        std::error_code ec;
        std::vector<fs::path> copies;
        for (const char* source : kSources) {
            const fs::path copy = dir->path() / fs::path(source).filename();
            if (!fs::copy_file(source, copy, ec))
                return std::nullopt;
            copies.push_back(copy);
        }
        for (std::size_t i = copies.size(); i < 500; ++i) {
            const fs::path& original = copies[i % copies.size()];
            const fs::path folder = dir->path() / ("set" + std::to_string(i % 10));
            fs::create_directories(folder, ec);
            fs::create_hard_link(original,
                                 folder / (std::to_string(i) + original.extension().string()), ec);
            if (ec)
                return std::nullopt;
        }
        return Fixture{std::move(*dir)};
    }
};

burn::FontSources sources_over(std::vector<fs::path> folders) {
    return {[folders] { return folders; }, burn::fontconfig_font_loader()};
}

// Each iteration forks a child that lists from a fresh cache and exits, so nothing carries
// over from one listing to the next but the operating system's page cache.
void cold_listing(benchmark::State& state, const burn::FontSources& sources) {
    std::size_t families = 0;
    {
        burn::SystemFontCache probe(sources);
        const auto listed = probe.get();
        if (!listed) {
            state.SkipWithError("no fonts listed");
            return;
        }
        families = listed->size();
    }
    for (auto _ : state) {
        const pid_t child = ::fork();
        if (child == 0) {
            burn::SystemFontCache cache(sources);
            ::_exit(cache.get() ? 0 : 1);
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            state.SkipWithError("the listing child failed");
            return;
        }
    }
    state.counters["families"] = static_cast<double>(families);
}

void BM_ColdMachineFolders(benchmark::State& state) {
    cold_listing(state, burn::default_font_sources());
}
BENCHMARK(BM_ColdMachineFolders)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ColdFixture500Files(benchmark::State& state) {
    static const std::optional<Fixture> fixture = Fixture::make();
    if (!fixture) {
        state.SkipWithError("the font fixture could not be made");
        return;
    }
    cold_listing(state, sources_over({fixture->dir.path()}));
}
BENCHMARK(BM_ColdFixture500Files)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WarmCacheHit(benchmark::State& state) {
    burn::SystemFontCache cache(burn::default_font_sources());
    if (!cache.get()) {
        state.SkipWithError("no fonts listed");
        return;
    }
    for (auto _ : state) {
        auto fonts = cache.get();
        benchmark::DoNotOptimize(fonts);
    }
    state.counters["families"] = static_cast<double>(cache.get()->size());
}
BENCHMARK(BM_WarmCacheHit)->Unit(benchmark::kMicrosecond);

}  // namespace
