// Split-point detection on a 60-minute recording: our two passes (which read ffmpeg's report
// line by line while it runs) against the bare ffmpeg runs they make, with the report thrown
// away, so the difference is our parsing; and the energy pass's peak memory when reading as it
// streams against capturing the whole report first. Both ways must find the same dips.
//
// The audio is made once per run with lavfi (16 kHz mono MP3 at 64 kb/s, as the conversion
// writes it: a tone with a 1 s silence every 37 s and quieter stretches between). ffmpeg and
// ffprobe are the copies the build places in its own folder, verified like the app does.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_media_programs.h"
#include "commands/transcription_core/split_points.h"
#include "engine/ffmpeg_tools.h"
#include "platform/child_process.h"
#include "platform/temp_path.h"
#include "security/checksum_manifest.h"
#include "utils/process_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::commands::transcription_core;

constexpr int kMinutes = 60;

struct Fixture {
    platform::TempDir dir;
    fs::path audio;
    std::string ffmpeg;
};

const Fixture* fixture() {
    static const std::optional<Fixture> made = []() -> std::optional<Fixture> {
        if (!bench::point_at_build_programs())
            return std::nullopt;
        Result<std::string> ffmpeg = tarnwick::engine::get_ffmpeg_command();
        Result<platform::TempDir> dir = platform::TempDir::create("tarnwick_bench_split_");
        if (!ffmpeg || !dir)
            return std::nullopt;
        const fs::path audio = dir->path() / "hour.mp3";
        const std::string source =
            "sine=f=220:sample_rate=16000:d=" + std::to_string(kMinutes * 60) +
            ",volume=enable='lt(mod(t\\,37)\\,1)':volume=0"
            ",volume=enable='between(mod(t\\,11)\\,5\\,5.3)':volume=0.02";
        Result<platform::ProcessOutput> out = platform::run_process(
            *ffmpeg, {"-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                      source, "-ac", "1", "-c:a", "libmp3lame", "-b:a", "64k", audio.string()});
        if (!out || !out->status.success())
            return std::nullopt;
        return Fixture{std::move(*dir), audio, *ffmpeg};
    }();
    return made ? &*made : nullptr;
}

// Peak resident memory of this process since the last reset (Linux: clear_refs 5).
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
double peak_rss_mib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0.0;
}

void bare_ffmpeg(benchmark::State& state, const std::string& filter) {
    const Fixture* f = fixture();
    if (!f) {
        state.SkipWithError("no ffmpeg beside the build or the audio could not be made");
        return;
    }
    for (auto _ : state) {
        platform::ProcessOptions options;
        options.stderr_mode = platform::OutputMode::Discard;
        Result<platform::ProcessOutput> out = platform::run_process(
            f->ffmpeg, {"-i", f->audio.string(), "-af", filter, "-f", "null", "-"}, options);
        benchmark::DoNotOptimize(out);
    }
}

void BM_SilencePass_BareFfmpeg(benchmark::State& state) {
    bare_ffmpeg(state, silencedetect_filter(-35.0f, 0.3f));
}

void BM_SilencePass_DetectSilence(benchmark::State& state) {
    const Fixture* f = fixture();
    if (!f) {
        state.SkipWithError("no fixture");
        return;
    }
    std::size_t ranges = 0;
    for (auto _ : state) {
        Result<std::vector<SplitCandidate>> found = detect_silence(f->audio, -35.0f, 0.3f);
        ranges = found ? found->size() : 0;
    }
    state.counters["ranges"] = static_cast<double>(ranges);
}

void BM_EnergyPass_BareFfmpeg(benchmark::State& state) {
    bare_ffmpeg(state, std::string(kEnergyFilter));
}

void BM_EnergyPass_DetectEnergyDips(benchmark::State& state) {
    const Fixture* f = fixture();
    if (!f) {
        state.SkipWithError("no fixture");
        return;
    }
    std::size_t dips = 0;
    double peak = 0.0;
    for (auto _ : state) {
        reset_peak_rss();
        Result<std::vector<SplitCandidate>> found = detect_energy_dips(f->audio, 8.0f);
        peak = peak_rss_mib();
        dips = found ? found->size() : 0;
    }
    state.counters["dips"] = static_cast<double>(dips);
    state.counters["peak_rss_MiB"] = peak;
}

// The whole report held in memory before it is read: the other way to do it.
void BM_EnergyPass_WholeReport(benchmark::State& state) {
    const Fixture* f = fixture();
    if (!f) {
        state.SkipWithError("no fixture");
        return;
    }
    std::size_t dips = 0;
    double peak = 0.0;
    double report_mib = 0.0;
    for (auto _ : state) {
        reset_peak_rss();
        Result<platform::ProcessOutput> out = platform::run_process(
            f->ffmpeg,
            {"-i", f->audio.string(), "-af", std::string(kEnergyFilter), "-f", "null", "-"});
        if (!out) {
            state.SkipWithError("ffmpeg did not start");
            return;
        }
        EnergyReportReader reader;
        reader.feed_text(out->stderr_data);
        const std::vector<SplitCandidate> found = find_quiet_stretches(reader.samples(), 8.0);
        peak = peak_rss_mib();
        report_mib = static_cast<double>(out->stderr_data.size()) / (1024.0 * 1024.0);
        dips = found.size();

        state.PauseTiming();
        Result<std::vector<SplitCandidate>> streamed = detect_energy_dips(f->audio, 8.0f);
        if (!streamed || *streamed != found)
            state.SkipWithError("streamed and whole-report readings differ");
        state.ResumeTiming();
    }
    state.counters["dips"] = static_cast<double>(dips);
    state.counters["peak_rss_MiB"] = peak;
    state.counters["report_MiB"] = report_mib;
}

}  // namespace

BENCHMARK(BM_SilencePass_BareFfmpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SilencePass_DetectSilence)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_EnergyPass_BareFfmpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EnergyPass_DetectEnergyDips)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_EnergyPass_WholeReport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
