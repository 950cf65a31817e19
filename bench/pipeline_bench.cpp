// A transcribe-with-refine run on a 30-minute recording, against loopback stand-ins that
// answer at once (Groq for the chunks; Gemini for the uploads, the pre-analysis and the audio
// refinement, which hands each chunk's cues back), compared with the same ffmpeg and ffprobe
// work done alone (preflight, conversion, probe, split-point passes and the chunk cuts). The
// counter `ratio` is the run's time over that bare work; what lies above 1 is the pipeline's
// own overhead: requests beside each other, parsing, assembly, the intermediate files, the
// database rows and, for the whole run, refinement and the output files. One benchmark stops
// where refinement would begin, the other runs to the files. `peak_rss_mb` is the process's
// peak resident size during the run (the uploads read each chunk file whole).
//
// The stand-ins answer like working services, so a run that retries a request or keeps a
// chunk's first pass measures waits and fallbacks rather than the pipeline: the benchmark
// counts every request and reads the refined file, and fails when either shows one.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_media_programs.h"
#include "bench_recording.h"
#include "commands/ai_subtitles/pipeline/refine_and_save.h"
#include "commands/ai_subtitles/pipeline/transcribe_with_refine_pipeline.h"
#include "commands/api_keys/api_key_commands.h"
#include "commands/transcription_core/audio_preparation.h"
#include "commands/transcription_core/audio_probe.h"
#include "commands/transcription_core/chunk_windows.h"
#include "commands/transcription_core/split_points.h"
#include "commands/transcription_core/temp_files.h"
#include "database/database.h"
#include "engine/ffmpeg_tools.h"
#include "loopback_responder.h"
#include "platform/child_process.h"
#include "platform/service_origins.h"
#include "platform/temp_path.h"
#include "utils/uuid.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace tarnwick::commands::ai_subtitles;
namespace tc = tarnwick::commands::transcription_core;
using Clock = std::chrono::steady_clock;

constexpr int kMinutes = 30;
constexpr const char* kGroup = "grp-bench-pipeline";

// An audio refinement request's own cues (the JSON block after "INPUT TRANSCRIPTION (" in its
// prompt, timed on the whole recording), refined the way a model would: trimmed and each
// begun with a capital, which also tells a refined cue from a first-pass one in the file.
std::string refined_cues_of(const std::string& body) {
    const utils::Json request = utils::Json::parse(body, nullptr, false);
    if (!request.is_object())
        return "[]";
    for (const utils::Json& content : request.value("contents", utils::Json::array())) {
        for (const utils::Json& part : content.value("parts", utils::Json::array())) {
            const std::string text = part.value("text", "");
            const auto heading = text.find("INPUT TRANSCRIPTION (");
            const auto from = text.find("```json\n", heading);
            const auto to = from == std::string::npos ? from : text.find("\n```", from + 8);
            if (heading == std::string::npos || to == std::string::npos)
                continue;
            utils::Json cues =
                utils::Json::parse(text.substr(from + 8, to - from - 8), nullptr, false);
            if (!cues.is_array())
                return "[]";
            for (utils::Json& cue : cues) {
                std::string line = cue.value("text", "");
                line.erase(0, line.find_first_not_of(' '));
                if (!line.empty())
                    line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
                cue["text"] = line;
            }
            return cues.dump();
        }
    }
    return "[]";
}

// What the stand-ins were asked, to tell a clean run from one that retried.
struct RequestCounts {
    std::atomic<int> transcriptions{0};
    std::atomic<int> uploads{0};
    std::atomic<int> analyses{0};
    std::atomic<int> refinements{0};
};

bench::LoopbackResponder::Reply gemini_answer(std::string_view request_line,
                                              const std::string& body, const std::string& origin,
                                              RequestCounts& counts) {
    if (request_line.find("/upload/") != std::string_view::npos) {
        ++counts.uploads;
        return {"{\"file\":{\"name\":\"files/bench\",\"mimeType\":\"audio/wav\",\"uri\":\"" +
                origin + "/v1beta/files/bench\",\"state\":\"ACTIVE\"}}"};
    }
    if (request_line.find(":streamGenerateContent") != std::string_view::npos) {
        ++counts.refinements;
        utils::Json event = {
            {"candidates",
             {{{"content", {{"parts", {{{"text", refined_cues_of(body)}}}}, {"role", "model"}}},
               {"finishReason", "STOP"}}}}};
        return {"data: " + event.dump() + "\r\n\r\n", "text/event-stream"};
    }
    ++counts.analyses;
    const std::string analysis =
        R"({\"primary_language\":\"en\",\"glossary\":[{\"term\":\"Tarn\",\"translation\":)"
        R"(\"Tarn\",\"keep_original\":true}],\"speakers\":[{\"id\":\"Speaker 1\",)"
        R"(\"voice_description\":\"steady\"}]})";
    return {R"({"candidates":[{"content":{"parts":[{"text":")" + analysis +
            R"("}],"role":"model"},"finishReason":"STOP"}]})"};
}

struct Fixture {
    platform::TempDir dir;
    fs::path input;
};

const Fixture* fixture() {
    static const std::optional<Fixture> made = []() -> std::optional<Fixture> {
        if (!bench::point_at_build_programs())
            return std::nullopt;
        Result<platform::TempDir> dir = platform::TempDir::create("tarnwick_bench_pipeline_");
        if (!dir || !bench::open_bench_data_folder(dir->path()) ||
            !commands::api_keys::save_api_key("groq", "gsk-bench").has_value() ||
            !commands::api_keys::save_api_key("gemini", "AIzaBenchKey").has_value()) {
            return std::nullopt;
        }
        auto pool = database::get_db();
        if (!pool || !pool->execute("INSERT INTO ai_task_groups (id, source_file, source_type, "
                                    "status, created_at, updated_at) VALUES (?, 'talk.mp3', "
                                    "'media', 'processing', 1, 1)",
                                    std::string(kGroup))) {
            return std::nullopt;
        }
        const fs::path input = dir->path() / "talk.mp3";
        if (!bench::make_paused_tone(input, kMinutes))
            return std::nullopt;
        return Fixture{std::move(*dir), input};
    }();
    return made ? &*made : nullptr;
}

// What the pipeline asks of ffmpeg and ffprobe before anything else happens; the number of
// chunks cut, 0 when a step failed.
std::size_t bare_media_work(const fs::path& input) {
    tc::TempFileGuard guard;
    auto converted = tc::convert_first_audio_with_fallback(input, utils::new_uuid_v4(), guard);
    if (!converted)
        return 0;
    auto properties = tc::probe_audio_properties(*converted);
    if (!properties)
        return 0;
    const tarnwick::engine::TranscriptionConfig config{};
    const auto candidates = tc::get_split_candidates(*converted, properties->duration, config);
    const std::vector<tc::ChunkWindow> windows =
        tc::compute_smart_chunk_windows(candidates, config, properties->duration);
    for (const tc::ChunkWindow& window : windows) {
        if (!tc::extract_chunk(*converted, window, guard))
            return 0;
    }
    return windows.size();
}

// The cues of an SRT file that still read as the first pass wrote them (no capital at the
// start, blanks before it aside), or nothing when the file cannot be read.
std::optional<int> first_pass_cues(const fs::path& srt) {
    std::ifstream in(srt);
    if (!in)
        return std::nullopt;
    int count = 0;
    bool text_next = false;
    std::string line;
    while (std::getline(in, line)) {
        const auto first = line.find_first_not_of(' ');
        if (text_next && first != std::string::npos &&
            std::islower(static_cast<unsigned char>(line[first])))
            ++count;
        text_next = line.find(" --> ") != std::string::npos;
    }
    return count;
}

// Why a run did not go as it would against working services, or nothing when it did: each
// chunk transcribed and uploaded once, one analysis, and in a whole run each chunk refined
// once with every cue of the file refined.
std::optional<std::string> unclean_run(const RequestCounts& counts, int chunks, bool whole,
                                       const tarnwick::engine::TranscriptionOutput& output) {
    if (counts.transcriptions != chunks || counts.uploads != chunks) {
        return fmt::format("{} transcription and {} upload requests for {} chunks",
                           counts.transcriptions.load(), counts.uploads.load(), chunks);
    }
    if (counts.analyses != 1)
        return fmt::format("{} analysis requests", counts.analyses.load());
    if (!whole)
        return std::nullopt;
    if (counts.refinements != chunks) {
        return fmt::format("{} refinement requests for {} chunks", counts.refinements.load(),
                           chunks);
    }
    const std::optional<int> kept = first_pass_cues(output.srt_path);
    if (!kept)
        return "the refined SRT cannot be read";
    if (*kept > 0)
        return fmt::format("{} cues of the refined SRT kept the first pass", *kept);
    return std::nullopt;
}

// Resets the peak resident size the kernel keeps for the process.
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double peak_rss_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:"))
            return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
}

// The run against the bare media work; `whole` runs refinement and saving too.
void run_against_the_bare_media_work(benchmark::State& state, bool whole) {
    const Fixture* f = fixture();
    const std::string answer = bench::five_minute_chunk_answer();
    RequestCounts counts;
    bench::LoopbackResponder whisper("127.0.0.3", [&answer, &counts](std::string_view) {
        ++counts.transcriptions;
        return answer;
    });
    std::string gemini_origin;
    bench::LoopbackResponder gemini(
        "127.0.0.1", [&gemini_origin, &counts](std::string_view line, const std::string& body) {
            return gemini_answer(line, body, gemini_origin, counts);
        });
    gemini_origin = gemini.origin();
    if (f == nullptr || !whisper.ok() || !gemini.ok()) {
        state.SkipWithError("no media programs, media or loopback responders");
        return;
    }
    platform::ServiceOrigins origins = platform::default_service_origins();
    origins.groq = whisper.origin();
    origins.gemini = gemini.origin();
    platform::set_service_origins(origins);
    if (!whole) {
        set_refine_and_save_stage(
            [](const RefineAndSaveInputs&) -> Result<tarnwick::engine::TranscriptionOutput> {
                return tarnwick::engine::TranscriptionOutput{};
            });
    }

    SubTask subtask;
    subtask.group_id = kGroup;
    subtask.task_type = SubTaskType::TranscribeWithRefine;
    subtask.input = SubTaskInput{SubTaskInput::Media{f->input.string()}};
    TranscribeWithRefineOptions options;
    options.transcribe_model = "groq:whisper-large-v3-turbo";
    options.primary_language = "auto";
    options.glossary_mode = "15min";
    options.enable_speakers = true;
    options.refinement_mode = "audio";
    options.output_formats = {"srt", "vtt"};
    subtask.options = SubTaskOptions{options};

    double bare_seconds = 0.0;
    double run_seconds = 0.0;
    double peak = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const std::size_t chunks = bare_media_work(f->input);
        if (chunks == 0) {
            state.SkipWithError("the bare media work failed");
            break;
        }
        const auto t1 = Clock::now();
        reset_peak_rss();
        // A subtask keeps its chunks' transcriptions for a retry: each run is a new subtask,
        // so none is taken from an earlier run.
        subtask.id = "sub-bench-" + utils::new_uuid_v4();
        counts.transcriptions = counts.uploads = counts.analyses = counts.refinements = 0;
        bench::NullReporter reporter;
        auto result = run_transcribe_with_refine(nullptr, subtask, reporter, reporter);
        const auto t2 = Clock::now();
        peak = std::max(peak, peak_rss_mb());
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            break;
        }
        if (const auto reason = unclean_run(counts, static_cast<int>(chunks), whole, *result)) {
            state.SkipWithError(("not a clean run: " + *reason).c_str());
            break;
        }
        bare_seconds += std::chrono::duration<double>(t1 - t0).count();
        run_seconds += std::chrono::duration<double>(t2 - t1).count();
    }
    reset_refine_and_save_stage();
    platform::reset_service_origins();
    if (bare_seconds > 0.0) {
        state.counters["bare_s"] = bare_seconds / static_cast<double>(state.iterations());
        state.counters["run_s"] = run_seconds / static_cast<double>(state.iterations());
        state.counters["ratio"] = run_seconds / bare_seconds;
        state.counters["peak_rss_mb"] = peak;
    }
}

void BM_PipelineThroughAnalyzingAgainstTheBareMediaWork(benchmark::State& state) {
    run_against_the_bare_media_work(state, false);
}
BENCHMARK(BM_PipelineThroughAnalyzingAgainstTheBareMediaWork)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_WholePipelineRunAgainstTheBareMediaWork(benchmark::State& state) {
    run_against_the_bare_media_work(state, true);
}
BENCHMARK(BM_WholePipelineRunAgainstTheBareMediaWork)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
