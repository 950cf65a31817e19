// What the chunked translation adds to the requests themselves: 2,500 cues (100 batches)
// translated against a loopback Gemini stand-in that answers at once, beside the same 100
// requests sent by the streaming client alone. "per_batch" is the time of one batch; the
// driver's overhead per batch is the difference of the two figures (prompt, parsing, the
// progress save after every batch, the glossary and record reads).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_database.h"
#include "bench_recording.h"
#include "commands/ai_subtitles/store/manager.h"
#include "commands/ai_subtitles/translation/chunked_translation.h"
#include "commands/api_keys/api_key_commands.h"
#include "commands/prompts/translation_prompt.h"
#include "commands/streaming_gemini/collect_stream.h"
#include "commands/streaming_gemini/streaming_client.h"
#include "loopback_responder.h"
#include "models/model_presets.h"
#include "platform/service_origins.h"
#include "utils/json_text.h"

namespace {

namespace ai = tarnwick::commands::ai_subtitles;
namespace gemini = tarnwick::commands::streaming_gemini;
using tarnwick::segmentation::SubtitleSegment;
using tarnwick::utils::Json;

constexpr std::size_t kCues = 2500;
constexpr std::size_t kBatches = kCues / ai::kTranslationChunkSize;

std::vector<SubtitleSegment> make_cues() {
    std::vector<SubtitleSegment> cues;
    for (std::size_t i = 0; i < kCues; ++i)
        cues.push_back({2.0 * static_cast<double>(i), 2.0 * static_cast<double>(i) + 1.5,
                        "This is subtitle line number " + std::to_string(i + 1)});
    return cues;
}

// Every batch of this run holds 25 cues, and the driver keeps the input's times: one fixed
// answer of 25 cues serves every request.
std::string batch_answer() {
    Json cues = Json::array();
    for (std::size_t i = 0; i < ai::kTranslationChunkSize; ++i)
        cues.push_back(
            {{"start", 0.0}, {"end", 1.0}, {"text", "译 第" + std::to_string(i) + "行"}});
    const Json event = {
        {"candidates",
         Json::array(
             {{{"content", {{"parts", Json::array({{{"text", cues.dump()}}})}, {"role", "model"}}},
               {"finishReason", "STOP"}}})}};
    return "data: " + event.dump() + "\r\n\r\n";
}

// A database with a stored key, one translation group and its subtask, and the origin
// pointed at the stand-in.
struct Setup {
    Setup()
        : server("127.0.0.1", [answer = batch_answer()](std::string_view) { return answer; }),
          db("tarnwick-translation-bench", true) {
        tarnwick::platform::ServiceOrigins origins = tarnwick::platform::default_service_origins();
        origins.gemini = server.origin();
        tarnwick::platform::set_service_origins(origins);
        ok = server.ok() &&
             tarnwick::commands::api_keys::save_api_key("gemini", "AIzaTranslationBenchKey-0123")
                 .has_value();
        ok = ok && db.pool()
                       .execute(
                           "INSERT INTO ai_task_groups (id, source_file, source_type, status, "
                           "created_at, updated_at) VALUES ('g', '/m/a.srt', 'subtitle', "
                           "'processing', 1, 1)")
                       .has_value();
        ok = ok && db.pool()
                       .execute(
                           "INSERT INTO ai_subtasks (id, group_id, task_type, status, "
                           "created_at) VALUES ('s', 'g', 'translate', 'processing', 1)")
                       .has_value();
    }
    ~Setup() { tarnwick::platform::reset_service_origins(); }

    tarnwick::bench::LoopbackResponder server;
    tarnwick::bench::TempBenchDatabase db;
    bool ok = false;
};

void per_batch(benchmark::State& state) {
    state.counters["per_batch"] = benchmark::Counter(
        static_cast<double>(kBatches),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ChunkedTranslation2500Cues(benchmark::State& state) {
    Setup setup;
    if (!setup.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    const auto cues = make_cues();
    const ai::AiSubtitlesManager manager(setup.db.pool(), nullptr);
    tarnwick::bench::NullReporter reporter;
    for (auto _ : state) {
        state.PauseTiming();
        (void)setup.db.pool().execute("UPDATE ai_subtasks SET output = NULL WHERE id = 's'");
        state.ResumeTiming();
        auto result = ai::run_chunked_translation(manager, "s", cues, "zh-TW", reporter);
        if (!result || result->size() != kCues) {
            state.SkipWithError(result ? "short result" : result.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(result);
    }
    per_batch(state);
}
BENCHMARK(BM_ChunkedTranslation2500Cues)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

// The same 100 prompts (built beforehand) sent and drained by the streaming client alone.
void BM_StreamingClientAlone100Requests(benchmark::State& state) {
    Setup setup;
    if (!setup.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    const auto cues = make_cues();
    std::vector<std::vector<Json>> contents;
    for (std::size_t b = 0; b < kBatches; ++b) {
        const std::vector<SubtitleSegment> batch(
            cues.begin() + static_cast<std::ptrdiff_t>(b * 25),
            cues.begin() + static_cast<std::ptrdiff_t>((b + 1) * 25));
        const std::string prompt =
            tarnwick::commands::prompts::build_translation_prompt(batch, "zh-TW", {}, {});
        contents.push_back({Json{{"role", "user"}, {"parts", Json::array({{{"text", prompt}}})}}});
    }
    const auto& preset = *tarnwick::models::translate::MODEL_CHAIN[0];
    const auto client = gemini::StreamingGeminiClient::with_generation_config(
        "AIzaTranslationBenchKey-0123", std::string(preset.id),
        preset.llm_config.to_gemini_json_with_mime("application/json"));
    for (auto _ : state) {
        for (const auto& c : contents) {
            auto stream = client.stream_generate(c, std::nullopt);
            if (!stream) {
                state.SkipWithError(stream.error().display_text().c_str());
                return;
            }
            auto text = gemini::collect_stream_text(std::move(*stream));
            benchmark::DoNotOptimize(text);
        }
    }
    per_batch(state);
}
BENCHMARK(BM_StreamingClientAlone100Requests)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace
