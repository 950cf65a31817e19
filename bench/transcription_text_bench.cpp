// The text stages of a transcription run on inputs the size of a long recording: grouping
// 30,000 timed words into subtitle lines, writing 10,000 segments as SRT (with the Chinese
// line splitting it runs first), and joining six chunks' timelines. Each should take
// milliseconds.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "commands/transcription_core/overlap_merge.h"
#include "commands/transcription_core/subtitle_writers.h"
#include "segmentation/word_segmentation.h"

namespace {

using namespace tarnwick::commands;
using tarnwick::services::whisper::WhisperSegment;
using tarnwick::services::whisper::WhisperWord;

// Speech-like words: a few letters, a comma or full stop now and then, short pauses.
std::vector<WhisperWord> words(std::size_t n, double start = 0.0) {
    static const char* const kTexts[] = {" the", " quick", " brown", " fox,", " jumps", " over",
                                         " a",   " lazy",  " dog.",  " Then", " it",    " rests"};
    std::vector<WhisperWord> out;
    out.reserve(n);
    double t = start;
    for (std::size_t i = 0; i < n; ++i) {
        const double length = 0.18 + 0.04 * static_cast<double>(i % 5);
        out.push_back({t, t + length, kTexts[i % 12]});
        t += length + (i % 17 == 0 ? 0.7 : 0.05);
    }
    return out;
}

void BM_PreSegment30000Words(benchmark::State& state) {
    const std::vector<WhisperWord> input = words(30'000);
    for (auto _ : state) {
        auto lines = tarnwick::segmentation::pre_segment_words(
            input, tarnwick::segmentation::kRunSegmentLimits);
        benchmark::DoNotOptimize(lines);
    }
    state.SetItemsProcessed(state.iterations() * 30'000);
}
BENCHMARK(BM_PreSegment30000Words)->Unit(benchmark::kMillisecond);

void BM_GenerateSrt10000Segments(benchmark::State& state) {
    std::vector<WhisperSegment> segments;
    for (std::size_t i = 0; i < 10'000; ++i) {
        const double t = static_cast<double>(i) * 2.5;
        // Every tenth line is Chinese with a space, which the SRT writer splits.
        segments.push_back({t, t + 2.4,
                            i % 10 == 0 ? "\u4f60\u597d \u4e16\u754c"
                                        : " The quick brown fox jumps over the lazy dog."});
    }
    for (auto _ : state) {
        std::string srt = transcription_core::generate_srt(segments);
        benchmark::DoNotOptimize(srt);
    }
    state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_GenerateSrt10000Segments)->Unit(benchmark::kMillisecond);

void BM_MergeSixChunksWithOverlap(benchmark::State& state) {
    std::vector<transcription_core::ChunkMergeInput> chunks;
    for (int c = 0; c < 6; ++c) {
        const double start = c * 300.0;
        std::vector<WhisperWord> w = words(5'000 / 6, start);
        std::vector<WhisperSegment> s;
        for (std::size_t i = 0; i + 10 <= w.size(); i += 10)
            s.push_back({w[i].start, w[i + 9].end, "line"});
        chunks.push_back({{static_cast<std::uint64_t>(c), start, start + 310.0}, s, w});
    }
    for (auto _ : state) {
        auto merged = transcription_core::merge_overlapping_chunks(chunks, 10.0);
        benchmark::DoNotOptimize(merged);
    }
}
BENCHMARK(BM_MergeSixChunksWithOverlap)->Unit(benchmark::kMillisecond);

}  // namespace
