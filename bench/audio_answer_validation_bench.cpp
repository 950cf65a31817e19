// Judging audio-path answers: the extraction of whole objects from answers cut off at the
// output-token limit, from 25 KB to 250 KB, alone and as the last step of a reading whose
// repair fails, both of which should grow linearly; and content recall between two lists
// of 10,000 cues in mixed Chinese and English.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "commands/subtitle_refine/audio_answer_validation.h"

namespace {

using namespace tarnwick::commands::subtitle_refine;

std::string cue_text(std::size_t i) {
    return fmt::format("第{}句 the {{quoted}} \\\"line\\\" number {}", i, i);
}

// Cue objects with braces and escaped quotes in their texts, cut inside the element that
// crosses `bytes`.
std::string cut_cue_answer(std::size_t bytes) {
    std::string text = "[\n";
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        text += fmt::format(
            "  {{\"start\": {:.2f}, \"end\": {:.2f}, \"text\": \"{}\", \"speaker\": \"Speaker "
            "{}\"}},\n",
            i * 2.0, i * 2.0 + 1.5, cue_text(i), i % 3 + 1);
    }
    text.resize(bytes);
    return text;
}

// The same answer with a key left without its value near the start, which the repairer
// refuses, so that the reading ends in the extraction.
std::string unrepairable_answer(std::size_t bytes) {
    std::string text = cut_cue_answer(bytes);
    text.insert(2, "{\"start\": 0, \"end\": },\n  ");
    return text;
}

std::vector<SubtitleSegment> cues_of(std::size_t n, bool refined) {
    std::vector<SubtitleSegment> cues;
    cues.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = 2.0 * static_cast<double>(i);
        cues.push_back({t, t + 1.5,
                        refined ? fmt::format("The line, number {}! 第{}句。", i, i)
                                : fmt::format("the line number {} 第{}句", i, i)});
    }
    return cues;
}

void BM_ExtractCompleteObjects(benchmark::State& state) {
    const std::string text = cut_cue_answer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto items = extract_complete_objects(text);
        if (items.empty())
            state.SkipWithError("a cut-off cue answer should yield its whole objects");
        benchmark::DoNotOptimize(items);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExtractCompleteObjects)
    ->RangeMultiplier(10)
    ->Range(25 << 10, 250 << 10)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

void BM_ParseUnrepairableAnswer(benchmark::State& state) {
    const std::string text = unrepairable_answer(static_cast<std::size_t>(state.range(0)));
    const std::vector<SubtitleSegment> first_pass = cues_of(text.size() / 120, false);
    for (auto _ : state) {
        auto cues = parse_refinement_response(text, first_pass);
        if (!cues)
            state.SkipWithError("the extraction should find whole objects");
        benchmark::DoNotOptimize(cues);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseUnrepairableAnswer)
    ->RangeMultiplier(10)
    ->Range(25 << 10, 250 << 10)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

void BM_ContentRecall10000Cues(benchmark::State& state) {
    const std::vector<SubtitleSegment> first_pass = cues_of(10000, false);
    const std::vector<SubtitleSegment> refined = cues_of(10000, true);
    for (auto _ : state) {
        const double recall = content_recall(refined, first_pass);
        if (!(recall > 0.9))
            state.SkipWithError("the refined cues keep the first pass's text");
        benchmark::DoNotOptimize(recall);
    }
}
BENCHMARK(BM_ContentRecall10000Cues)->Unit(benchmark::kMillisecond);

}  // namespace
