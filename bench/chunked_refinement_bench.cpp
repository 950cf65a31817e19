// A 3-hour run through the chunked path's own work: planning 18 chunks of 27,000 words and
// merging their ~9,000 cues (with the repeats neighbouring chunks give at their seams), and
// how many bytes one chunk request carries in each mode.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands/streaming_gemini/streaming_client.h"
#include "commands/subtitle_refine/chunked_refinement.h"
#include "commands/subtitle_refine/refine_prompts.h"
#include "models/model_presets.h"
#include "utils/json_text.h"

namespace {

using namespace tarnwick::commands::subtitle_refine;
using tarnwick::utils::Json;

constexpr std::size_t kWords = 27000;

std::vector<SubtitleWord> make_words() {
    std::vector<SubtitleWord> words;
    words.reserve(kWords);
    for (std::size_t i = 0; i < kWords; ++i) {
        const double start = static_cast<double>(i) * 0.4;
        words.push_back({i % 3 == 0 ? "增长" : "quarterly", start, start + 0.3});
    }
    return words;
}

// Three words a cue; each chunk also answers the first cue of the next chunk again.
std::vector<ChunkResult> make_results(const std::vector<SubtitleWord>& words) {
    std::vector<ChunkResult> results;
    for (const ChunkSpan& chunk : plan_chunks(words.size())) {
        ChunkResult r{chunk.index, {}};
        const std::size_t last = std::min<std::size_t>(chunk.end + 3, words.size() - 1);
        for (std::size_t i = chunk.start; i <= last; i += 3) {
            const std::size_t end = std::min(i + 2, words.size() - 1);
            r.segments.push_back({words[i].start, words[end].end, "cue " + std::to_string(i)});
        }
        results.push_back(std::move(r));
    }
    // Collected in chunk order, but merged whatever order they came in.
    std::reverse(results.begin(), results.end());
    return results;
}

void BM_PlanAndMergeThreeHours(benchmark::State& state) {
    const auto words = make_words();
    const auto results = make_results(words);
    std::size_t cues = 0;
    for (auto _ : state) {
        auto chunks = plan_chunks(words.size());
        auto merged = merge_chunk_results(results);
        cues = merged.size();
        benchmark::DoNotOptimize(chunks);
        benchmark::DoNotOptimize(merged);
    }
    state.counters["chunks"] = static_cast<double>(plan_chunks(words.size()).size());
    state.counters["merged_cues"] = static_cast<double>(cues);
}
BENCHMARK(BM_PlanAndMergeThreeHours)->Unit(benchmark::kMillisecond);

std::vector<Json> user_message(const std::string& text) {
    return {Json{{"role", "user"}, {"parts", Json::array({Json{{"text", text}}})}}};
}

// The body of a middle chunk's request in each mode, as it goes over the wire.
void BM_ChunkRequestBytes(benchmark::State& state) {
    namespace gemini = tarnwick::commands::streaming_gemini;
    const auto words = make_words();
    const Json config = tarnwick::models::refine::GEMINI_2_5_FLASH_LITE.llm_config.to_gemini_json();
    const std::string instruction = refine_system_instruction("en");
    const std::string block = build_words_block(words);
    const std::string range = build_chunk_range_prompt(13500, 14999);
    std::size_t explicit_bytes = 0;
    std::size_t standalone_bytes = 0;
    std::size_t implicit_bytes = 0;
    for (auto _ : state) {
        explicit_bytes =
            tarnwick::utils::dump_json(gemini::build_cached_generation_body(
                                           "cachedContents/c1", user_message(range), config))
                .size();
        standalone_bytes =
            tarnwick::utils::dump_json(
                gemini::build_generation_body(
                    user_message(build_standalone_chunk_prompt(10, 13500, 14999, words)),
                    instruction, config))
                .size();
        Json contents = Json::array();
        for (const auto& text : {block, range})
            contents.push_back(user_message(text)[0]);
        implicit_bytes =
            tarnwick::utils::dump_json(
                Json{{"systemInstruction", {{"parts", Json::array({Json{{"text", instruction}}})}}},
                     {"contents", contents},
                     {"generationConfig", config}})
                .size();
    }
    state.counters["explicit_bytes"] = static_cast<double>(explicit_bytes);
    state.counters["standalone_bytes"] = static_cast<double>(standalone_bytes);
    state.counters["implicit_bytes"] = static_cast<double>(implicit_bytes);
}
BENCHMARK(BM_ChunkRequestBytes)->Unit(benchmark::kMillisecond);

}  // namespace
