// Splitting the cues of a long transcript: 10,000 cues, a third of them long English lines
// (about 150 characters over 12 s), a third long Chinese lines (about 60 characters over 8 s)
// and a third short lines that pass through unchanged. Each iteration copies the list, since
// the splitter takes it by value as its callers hand it over.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "commands/subtitle_refine/long_cue_split.h"

namespace {

using tarnwick::commands::subtitle_refine::split_long_segments;
using tarnwick::commands::subtitle_refine::SubtitleSegment;

constexpr std::size_t kCues = 10'000;

const std::string kEnglish =
    "So what we did next was run every benchmark again, three times in a row, and honestly the "
    "numbers barely moved at all. That surprised everyone in the room.";
const std::string kChinese =
    "我们在实验室里跑了四万次测试，结果发现散热设计也做了很大的改进。所以说整体来看价格还是偏高的，"
    "但是性能确实提升了不少。";
const std::string kShort = "Okay, let's move on.";

std::vector<SubtitleSegment> transcript() {
    std::vector<SubtitleSegment> cues;
    cues.reserve(kCues);
    double t = 0.0;
    for (std::size_t i = 0; i < kCues; ++i) {
        switch (i % 3) {
            case 0:
                cues.push_back({t, t + 12.0, kEnglish});
                t += 12.5;
                break;
            case 1:
                cues.push_back({t, t + 8.0, kChinese});
                t += 8.5;
                break;
            default:
                cues.push_back({t, t + 2.0, kShort});
                t += 2.5;
                break;
        }
    }
    return cues;
}

void BM_SplitLongSegments10kCues(benchmark::State& state) {
    const std::vector<SubtitleSegment> cues = transcript();
    std::size_t pieces = 0;
    for (auto _ : state) {
        std::vector<SubtitleSegment> out = split_long_segments(cues);
        pieces = out.size();
        benchmark::DoNotOptimize(out);
    }
    if (pieces <= kCues)
        state.SkipWithError("no cue was split");
    state.counters["pieces"] = static_cast<double>(pieces);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCues));
}
BENCHMARK(BM_SplitLongSegments10kCues)->Unit(benchmark::kMillisecond);

}  // namespace
