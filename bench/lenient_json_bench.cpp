// Lenient repair of audio refinement answers cut off at the output-token limit, at 25 KB and
// 250 KB: ten times the text should take about ten times as long (the fitted complexity is
// O(N)). One answer is valid JSON up to the cut; the other has the model's usual faults
// throughout (fence, single quotes, bare keys, inner quotes, Python literals, comments).

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/lenient_json.h"

namespace {

using tarnwick::utils::repair_lenient_json;

// Cues of mixed Chinese and English text, cut off inside the cue that crosses `bytes`.
std::string cut_answer(std::size_t bytes) {
    std::string text = "[\n";
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        text += fmt::format(
            "  {{\"start\": {:.2f}, \"end\": {:.2f}, \"text\": \"这是第{}句，他说：\\\"你好\\\" "
            "and a \\\\ backslash\", \"speaker\": \"说话人{}\"}},\n",
            i * 2.5, i * 2.5 + 2.25, i, i % 3);
    }
    text.resize(bytes);
    return text;
}

std::string cut_broken_answer(std::size_t bytes) {
    std::string text = "Here are the refined cues:\n```json\n[\n";
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        text += fmt::format(
            "  {{start: {:.2f}, 'end': {:.2f}, \"text\": \"he said \"第{}句\" to me\", "
            "'speaker': None}}  // cue {}\n",
            i * 2.5, i * 2.5 + 2.25, i, i);
    }
    text.resize(bytes);
    return text;
}

template <std::string (*Make)(std::size_t)>
void BM_Repair(benchmark::State& state) {
    const std::string text = Make(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto repaired = repair_lenient_json(text);
        if (!repaired)
            state.SkipWithError("the answer did not repair");
        benchmark::DoNotOptimize(repaired);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetComplexityN(state.range(0));
}

void BM_RepairCutOffAnswer(benchmark::State& state) {
    BM_Repair<cut_answer>(state);
}
void BM_RepairCutOffBrokenAnswer(benchmark::State& state) {
    BM_Repair<cut_broken_answer>(state);
}

BENCHMARK(BM_RepairCutOffAnswer)
    ->Arg(25 * 1024)
    ->Arg(250 * 1024)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RepairCutOffBrokenAnswer)
    ->Arg(25 * 1024)
    ->Arg(250 * 1024)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
