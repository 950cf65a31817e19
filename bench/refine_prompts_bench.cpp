// The words block of a 3-hour run (27,000 words, about 2.5 words a second), built once per
// chunked refinement; it should take milliseconds. The encoding alone, and the one-request
// prompt of a 1500-word run, for comparison.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "commands/subtitle_refine/refine_prompts.h"

namespace {

using namespace tarnwick::commands::subtitle_refine;

// Cycles through eight texts and spaces the words 0.4 s apart, each lasting 0.3 s, so a 0.1 s gap
// follows every word. Word 9, for example, is "quarterly" from 3.6 s to 3.9 s, and 27,000 words
// span 10,800 s, the three hours.
std::vector<SubtitleWord> make_words(std::size_t n) {
    static const char* const kTexts[] = {"the",  "quarterly",  "增长",  "了",
                                         "3.2%", "\"quoted\"", "don't", "GPU"};
    std::vector<SubtitleWord> words;
    words.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double start = static_cast<double>(i) * 0.4;
        // The 8 has to match the number of entries in kTexts: a larger value would read past the
        // array, a smaller one would leave texts unused.
        words.push_back({kTexts[i % 8], start, start + 0.3});
    }
    return words;
}

void BM_WordsBlockThreeHours(benchmark::State& state) {
    const std::vector<SubtitleWord> words = make_words(27000);
    // Declared outside the loop so the size of the last block is still there for the counter; the
    // input never changes between iterations.
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string block = build_words_block(words);
        bytes = block.size();
        benchmark::DoNotOptimize(block);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    // Iterations times words, so the reported rate is in words per second, not blocks.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(words.size()));
}
BENCHMARK(BM_WordsBlockThreeHours)->Unit(benchmark::kMillisecond);

void BM_EncodeChunk(benchmark::State& state) {
    const std::vector<SubtitleWord> words = make_words(1500);
    for (auto _ : state)
        benchmark::DoNotOptimize(encode_words_for_prompt(words, 1500));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(words.size()));
}
BENCHMARK(BM_EncodeChunk)->Unit(benchmark::kMicrosecond);

void BM_SingleRequestPrompt(benchmark::State& state) {
    const std::vector<SubtitleWord> words = make_words(1500);
    RefinementOptions options;
    options.language = "zh";
    // Words, language and the single glossary entry are set up before the loop, which keeps their
    // cost out of the timing.
    options.glossary = std::vector<GlossaryItem>{{"1", "GPU", "图形处理器", true, std::nullopt}};
    for (auto _ : state)
        benchmark::DoNotOptimize(build_refinement_prompt(words, options));
}
BENCHMARK(BM_SingleRequestPrompt)->Unit(benchmark::kMicrosecond);

}  // namespace
