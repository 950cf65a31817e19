// Reading refinement answers: a whole 300-cue chunk answer, and the repair of answers cut off
// at the output-token limit, from 25 KB to 250 KB. The word-array answer has a "]" after almost
// every word and no complete top-level array, the case where trying every prefix would be
// quadratic; both repairs should grow linearly with the answer.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "commands/subtitle_refine/answer_parsing.h"

namespace {

using namespace tarnwick::commands::subtitle_refine;

std::vector<SubtitleWord> words_of(std::size_t n) {
    std::vector<SubtitleWord> words;
    words.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        words.push_back({fmt::format("word{}", i), 0.4 * static_cast<double>(i),
                         0.4 * static_cast<double>(i) + 0.3});
    return words;
}

// A fenced answer of `cues` cues of five words each, as the model writes it: the words of
// its range, refined.
std::string chunk_answer(std::size_t cues) {
    std::string text = "```json\n[\n";
    for (std::size_t i = 0; i < cues; ++i) {
        const std::size_t w = i * 5;
        text += fmt::format(
            "  {{\"word_start\": {}, \"word_end\": {}, \"text\": \"Word{} word{}, word{} "
            "word{} word{}.\"}}{}\n",
            w, w + 4, w, w + 1, w + 2, w + 3, w + 4, i + 1 < cues ? "," : "");
    }
    text += "]\n```";
    return text;
}

// Word arrays, [index,"text",start,end], cut off inside the element that crosses `bytes`.
std::string cut_word_arrays(std::size_t bytes) {
    std::string text = "[";
    for (std::size_t i = 0; text.size() < bytes; ++i)
        text += fmt::format("[{},\"词{}\",{},{}],", i, i, i * 40, i * 40 + 30);
    text.resize(bytes);
    return text;
}

// Cue objects cut off inside the element that crosses `bytes`: closed after the last "}".
std::string cut_cue_objects(std::size_t bytes) {
    std::string text = "[";
    for (std::size_t i = 0; text.size() < bytes; ++i)
        text += fmt::format("{{\"word_start\":{},\"word_end\":{},\"text\":\"第{}句\"}},", i * 5,
                            i * 5 + 4, i);
    text.resize(bytes);
    return text;
}

void BM_ParseChunkResponse300Cues(benchmark::State& state) {
    const auto words = words_of(1500);
    const std::string answer = chunk_answer(300);
    for (auto _ : state) {
        auto parsed = parse_chunk_response(answer, words, 1499);
        if (!parsed || parsed->segments.size() != 300)
            state.SkipWithError("answer did not read");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_ParseChunkResponse300Cues)->Unit(benchmark::kMicrosecond);

void BM_FixCutOffWordArrays(benchmark::State& state) {
    const std::string text = cut_word_arrays(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto fixed = try_fix_truncated_json(text);
        if (fixed)
            state.SkipWithError("a cut-off word-array answer has no repair");
        benchmark::DoNotOptimize(fixed);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FixCutOffWordArrays)
    ->RangeMultiplier(2)
    ->Range(25 << 10, 250 << 10)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

void BM_FixCutOffCueObjects(benchmark::State& state) {
    const std::string text = cut_cue_objects(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto fixed = try_fix_truncated_json(text);
        if (!fixed)
            state.SkipWithError("a cut-off cue answer should close after its last object");
        benchmark::DoNotOptimize(fixed);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FixCutOffCueObjects)
    ->RangeMultiplier(2)
    ->Range(25 << 10, 250 << 10)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

}  // namespace
