// The last check before a subtitle file is written, over 10,000 cues as a long run hands them
// over: mostly in order with a few out of place, an overlap at every seventh cue, a word timed
// as a point at every eleventh, and a text with a CR and a blank line at every thirteenth.
// The target is below 5 ms a check.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "commands/transcription_core/cue_check.h"

namespace {

using tarnwick::commands::transcription_core::checked_cues;
using tarnwick::segmentation::SubtitleSegment;

constexpr std::size_t kCues = 10'000;

std::vector<SubtitleSegment> run_cues() {
    std::vector<SubtitleSegment> cues;
    cues.reserve(kCues);
    for (std::size_t i = 0; i < kCues; ++i) {
        const double start = 2.5 * static_cast<double>(i);
        double end = start + 2.0;
        if (i % 7 == 0)
            end = start + 3.0;  // into the next cue
        if (i % 11 == 0)
            end = start;
        std::string text = "So what we did next was run every benchmark again, three times.";
        if (i % 13 == 0)
            text = "First line\r\n\r\nsecond line";
        cues.push_back({start, end, std::move(text)});
    }
    for (std::size_t i = 100; i + 1 < kCues; i += 500)
        std::swap(cues[i], cues[i + 1]);
    return cues;
}

void BM_CueCheck10kCues(benchmark::State& state) {
    const std::vector<SubtitleSegment> cues = run_cues();
    for (auto _ : state) {
        std::vector<SubtitleSegment> out = checked_cues(cues);
        benchmark::DoNotOptimize(out);
    }
    state.counters["cues"] = static_cast<double>(kCues);
}
BENCHMARK(BM_CueCheck10kCues)->Unit(benchmark::kMillisecond);

}  // namespace
