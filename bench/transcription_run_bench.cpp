// A whole transcription run on a 30-minute recording against a Groq stand-in that answers
// at once, compared with the same ffmpeg and ffprobe work done alone (preflight, loudness
// conversion, probe, split-point passes and the chunk cuts). The counter `ratio` is the run's
// time over that bare work; what lies above 1 is our own overhead (requests, parsing,
// merging, segmentation, writing).
//
// ffmpeg and ffprobe are the copies the build places in its own folder; the stand-in is the
// benchmarks' loopback responder.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_media_programs.h"
#include "bench_recording.h"
#include "commands/api_keys/api_key_commands.h"
#include "commands/transcription_core/audio_preparation.h"
#include "commands/transcription_core/audio_probe.h"
#include "commands/transcription_core/chunk_windows.h"
#include "commands/transcription_core/ffmpeg_tools.h"
#include "commands/transcription_core/split_points.h"
#include "commands/transcription_core/temp_files.h"
#include "commands/transcription_core/transcription_run.h"
#include "database/database.h"
#include "loopback_responder.h"
#include "security/checksum_manifest.h"
#include "utils/child_process.h"
#include "utils/process_paths.h"
#include "utils/service_origins.h"
#include "utils/temp_path.h"
#include "utils/uuid.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::commands::transcription_core;
using Clock = std::chrono::steady_clock;

constexpr int kMinutes = 30;

struct Fixture {
    utils::TempDir dir;
    fs::path input;
};

const Fixture* fixture() {
    static const std::optional<Fixture> made = []() -> std::optional<Fixture> {
        if (!bench::point_at_build_programs())
            return std::nullopt;
        Result<utils::TempDir> dir = utils::TempDir::create("tarnwick_bench_run_");
        // The database (for the stored key) lives in the fixture's folder.
        if (!dir || !bench::open_bench_data_folder(dir->path()) ||
            !commands::api_keys::save_api_key("groq", "gsk-bench").has_value()) {
            return std::nullopt;
        }
        const fs::path input = dir->path() / "talk.mp3";
        if (!bench::make_paused_tone(input, kMinutes))
            return std::nullopt;
        return Fixture{std::move(*dir), input};
    }();
    return made ? &*made : nullptr;
}

// The run's ffmpeg and ffprobe work without anything else.
bool bare_media_work(const fs::path& input, const TranscriptionConfig& config) {
    TempFileGuard guard;
    if (!ensure_audio_stream_available(input))
        return false;
    auto converted = convert_audio_for_transcription(input, utils::new_uuid_v4(), true,
                                                     config.loudness_target_lufs, guard);
    if (!converted)
        return false;
    auto properties = probe_audio_properties(*converted);
    if (!properties)
        return false;
    const auto candidates = get_split_candidates(*converted, properties->duration, config);
    for (const ChunkWindow& window :
         compute_smart_chunk_windows(candidates, config, properties->duration)) {
        if (!extract_chunk(*converted, window, guard))
            return false;
    }
    return true;
}

void BM_WholeRunAgainstTheBareMediaWork(benchmark::State& state) {
    const Fixture* f = fixture();
    const std::string answer = bench::five_minute_chunk_answer();
    bench::LoopbackResponder whisper("127.0.0.3", [&answer](std::string_view) { return answer; });
    if (f == nullptr || !whisper.ok()) {
        state.SkipWithError("no media programs, media or loopback responder");
        return;
    }
    utils::ServiceOrigins origins = utils::default_service_origins();
    origins.groq = whisper.origin();
    utils::set_service_origins(origins);

    const TranscriptionConfig config;
    double bare_seconds = 0.0;
    double run_seconds = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!bare_media_work(f->input, config)) {
            state.SkipWithError("the bare media work failed");
            break;
        }
        const auto t1 = Clock::now();
        utils::TempDir out = *utils::TempDir::create("tarnwick_bench_out_");
        TranscriptionOptions options;
        options.output_dir = out.path();
        bench::NullReporter reporter;
        auto result =
            transcribe_with_config(TranscriptionEngine{}, f->input, options, config, reporter);
        const auto t2 = Clock::now();
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            break;
        }
        bare_seconds += std::chrono::duration<double>(t1 - t0).count();
        run_seconds += std::chrono::duration<double>(t2 - t1).count();
    }
    utils::reset_service_origins();
    if (bare_seconds > 0.0) {
        state.counters["bare_s"] = bare_seconds / static_cast<double>(state.iterations());
        state.counters["run_s"] = run_seconds / static_cast<double>(state.iterations());
        state.counters["ratio"] = run_seconds / bare_seconds;
    }
}
BENCHMARK(BM_WholeRunAgainstTheBareMediaWork)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
