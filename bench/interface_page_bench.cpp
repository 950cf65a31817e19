// The interface's start in the real window and its size on disk.
//
// FirstPaint: the built program (beside this benchmark in the build tree) launched through
// WebKitWebDriver on a private Xvfb display and D-Bus session, one launch per repetition, into
// one data folder (the first launch also creates the database). Reported from the moment the
// session is requested: the page's first paint entry and the shell's ready mark; the median of
// the repetitions is the figure to read.
//
// PageSize: ui/dist as the build embeds it: the entry chunk (the module index.html loads) and
// all files, raw and Brotli-compressed with the embedding's settings.

#include <dlfcn.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "window_session.h"

namespace {

using namespace tarnwick::bench;

constexpr const char* kTimings = R"JS(
const paint = performance.getEntriesByType("paint");
const first = paint.find((e) => e.name === "first-paint") || paint.find((e) => e.name === "first-contentful-paint");
const ready = performance.getEntriesByName("tarnwick:shell-ready")[0];
return { origin: performance.timeOrigin, paint: first ? first.startTime : null, ready: ready ? ready.startTime : null };
)JS";

double epoch_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

void BM_FirstPaint(benchmark::State& state) {
    const fs::path app = build_dir() / "tarnwick";
    if (!fs::exists(app)) {
        state.SkipWithError("the program is not built beside the benchmarks");
        return;
    }
    static Display display;
    if (!display.ready()) {
        state.SkipWithError("no Xvfb or WebKitWebDriver");
        return;
    }
    double paint_sum = 0, ready_sum = 0;
    for (auto _ : state) {
        const double start = epoch_ms();
        WindowSession session(display, app);
        if (!session.open()) {
            state.SkipWithError("the driver opened no session");
            return;
        }
        json t;
        const auto timings = [&] {
            t = session.execute(kTimings);
            return t.is_object();
        };
        const bool ready = eventually([&] { return timings() && t["ready"].is_number(); }, 30s);
        // The mark is set as the shell's first render commits; its paint may follow.
        if (ready)
            eventually([&] { return timings() && t["paint"].is_number(); }, 3s);
        session.close();
        if (!ready) {
            state.SkipWithError("the shell did not become ready");
            return;
        }
        const double origin = t["origin"].get<double>();
        const double ready_ms = origin + t["ready"].get<double>() - start;
        const double paint_ms =
            t["paint"].is_number() ? origin + t["paint"].get<double>() - start : std::nan("");
        state.SetIterationTime(ready_ms / 1000.0);
        paint_sum += paint_ms;
        ready_sum += ready_ms;
        // The next launch must not hand over to this instance.
        std::this_thread::sleep_for(300ms);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["first_paint_ms"] = paint_sum / n;
    state.counters["shell_ready_ms"] = ready_sum / n;
}
BENCHMARK(BM_FirstPaint)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The encoder is loaded at run time: the benchmarks link only the library.
using BrotliCompress = int (*)(int, int, int, std::size_t, const uint8_t*, std::size_t*, uint8_t*);

std::optional<std::size_t> brotli_size(const std::string& data) {
    static void* lib = dlopen("libbrotlienc.so.1", RTLD_NOW);
    static auto compress =
        lib ? reinterpret_cast<BrotliCompress>(dlsym(lib, "BrotliEncoderCompress")) : nullptr;
    if (!compress)
        return std::nullopt;
    std::size_t size = data.size() + 1024;
    std::vector<uint8_t> out(size);
    // Quality 9, the default window (22), generic mode: the embedding's settings.
    if (!compress(9, 22, 0, data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                  out.data()))
        return std::nullopt;
    return size;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void BM_PageSize(benchmark::State& state) {
    const fs::path dist = source_dir() / "ui" / "dist";
    const std::string index = read_file(dist / "index.html");
    const auto at = index.find("src=\"/assets/");
    if (at == std::string::npos) {
        state.SkipWithError("no interface build in ui/dist");
        return;
    }
    const auto from = at + 5;
    const fs::path entry = dist / index.substr(from + 1, index.find('"', from) - from - 1);
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dist))
        if (e.is_regular_file())
            files.push_back(read_file(e.path()));
    const std::string entry_bytes = read_file(entry);

    double entry_br = 0, total_raw = 0, total_br = 0;
    for (auto _ : state) {
        entry_br = static_cast<double>(brotli_size(entry_bytes).value_or(0));
        total_raw = total_br = 0;
        for (const auto& f : files) {
            total_raw += static_cast<double>(f.size());
            total_br += static_cast<double>(brotli_size(f).value_or(0));
        }
    }
    state.counters["entry_raw_kb"] = static_cast<double>(entry_bytes.size()) / 1024;
    state.counters["entry_brotli_kb"] = entry_br / 1024;
    state.counters["total_raw_kb"] = total_raw / 1024;
    state.counters["total_brotli_kb"] = total_br / 1024;
}
BENCHMARK(BM_PageSize)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
