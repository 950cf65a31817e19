// A whole transcription run on a 25-minute recording against a Groq stand-in that answers
// at once, side by side with the ffmpeg work alone. Counters:
//   conversion_s    the preflight and one whole-file loudness conversion, as a serial run
//                   would begin;
//   bare_s          the run's own preparation alone (pause analysis, then every window cut
//                   and normalised, several at once): the media work it cannot avoid;
//   run_s           the whole run; ratio = run_s / bare_s, what lies above 1 is our own
//                   overhead (requests, parsing, merging, segmentation, writing);
//   first_request_s from the run's start to the first request the stand-in receives;
//   first_ratio     first_request_s / conversion_s: how much sooner than after a whole-file
//                   conversion the service is first asked.
//
// ffmpeg and ffprobe are the copies the build places in its own folder; the stand-in is the
// benchmarks' loopback responder.

#include <benchmark/benchmark.h>

#include <atomic>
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
#include "commands/transcription_core/run_preparation.h"
#include "commands/transcription_core/temp_files.h"
#include "commands/transcription_core/transcription_run.h"
#include "database/database.h"
#include "engine/ffmpeg_tools.h"
#include "loopback_responder.h"
#include "platform/child_process.h"
#include "platform/service_origins.h"
#include "platform/temp_path.h"
#include "security/checksum_manifest.h"
#include "utils/process_paths.h"
#include "utils/uuid.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::commands::transcription_core;
using Clock = std::chrono::steady_clock;

constexpr int kMinutes = 25;

struct Fixture {
    platform::TempDir dir;
    fs::path input;
};

const Fixture* fixture() {
    static const std::optional<Fixture> made = []() -> std::optional<Fixture> {
        if (!bench::point_at_build_programs())
            return std::nullopt;
        Result<platform::TempDir> dir = platform::TempDir::create("tarnwick_bench_run_");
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

// The serial beginning: preflight and one whole-file loudness conversion.
bool whole_file_conversion(const fs::path& input,
                           const tarnwick::engine::TranscriptionConfig& config) {
    TempFileGuard guard;
    if (!ensure_audio_stream_available(input))
        return false;
    return convert_audio_for_transcription(input, utils::new_uuid_v4(), true,
                                           config.loudness_target_lufs, guard)
        .has_value();
}

// The run's own ffmpeg and ffprobe work without anything else.
bool bare_media_work(const fs::path& input, const tarnwick::engine::TranscriptionConfig& config) {
    TempFileGuard guard;
    if (!ensure_audio_stream_available(input))
        return false;
    bench::NullReporter reporter;
    return prepare_run_chunks(input, utils::new_uuid_v4(), config, guard, reporter,
                              [] { return false; })
        .has_value();
}

void BM_WholeRunAgainstTheBareMediaWork(benchmark::State& state) {
    const Fixture* f = fixture();
    const std::string answer = bench::five_minute_chunk_answer();
    // The stand-in answers on threads of its own.
    std::atomic<Clock::rep> first_request{0};
    bench::LoopbackResponder whisper("127.0.0.3", [&](std::string_view) {
        Clock::rep none = 0;
        first_request.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
        return answer;
    });
    if (f == nullptr || !whisper.ok()) {
        state.SkipWithError("no media programs, media or loopback responder");
        return;
    }
    platform::ServiceOrigins origins = platform::default_service_origins();
    origins.groq = whisper.origin();
    platform::set_service_origins(origins);

    const tarnwick::engine::TranscriptionConfig config;
    double conversion_seconds = 0.0;
    double bare_seconds = 0.0;
    double run_seconds = 0.0;
    double first_request_seconds = 0.0;
    for (auto _ : state) {
        const auto c0 = Clock::now();
        if (!whole_file_conversion(f->input, config)) {
            state.SkipWithError("the whole-file conversion failed");
            break;
        }
        const auto t0 = Clock::now();
        if (!bare_media_work(f->input, config)) {
            state.SkipWithError("the bare media work failed");
            break;
        }
        const auto t1 = Clock::now();
        first_request.store(0);
        platform::TempDir out = *platform::TempDir::create("tarnwick_bench_out_");
        tarnwick::engine::TranscriptionOptions options;
        options.output_dir = out.path();
        bench::NullReporter reporter;
        auto result = transcribe_with_config(tarnwick::engine::TranscriptionEngine{}, f->input,
                                             options, config, reporter);
        const auto t2 = Clock::now();
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            break;
        }
        conversion_seconds += std::chrono::duration<double>(t0 - c0).count();
        bare_seconds += std::chrono::duration<double>(t1 - t0).count();
        run_seconds += std::chrono::duration<double>(t2 - t1).count();
        const Clock::time_point asked{Clock::duration(first_request.load())};
        first_request_seconds += std::chrono::duration<double>(asked - t1).count();
    }
    platform::reset_service_origins();
    if (bare_seconds > 0.0 && conversion_seconds > 0.0) {
        const auto per_run = [&](double total) {
            return total / static_cast<double>(state.iterations());
        };
        state.counters["conversion_s"] = per_run(conversion_seconds);
        state.counters["bare_s"] = per_run(bare_seconds);
        state.counters["run_s"] = per_run(run_seconds);
        state.counters["first_request_s"] = per_run(first_request_seconds);
        state.counters["ratio"] = run_seconds / bare_seconds;
        state.counters["first_ratio"] = first_request_seconds / conversion_seconds;
    }
}
BENCHMARK(BM_WholeRunAgainstTheBareMediaWork)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
