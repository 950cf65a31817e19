// The origin cues of a long transcript. The restore pass and the artefact filter run over
// 10,000 cues (every tenth a stretched or squeezed outlier, every fifth an ultra-short repeat
// of its neighbour, a third of the texts Chinese in Traditional script); the whole origin build
// runs over 10,000 first-pass segments and the 60,000 words they were spoken in, with every
// hundredth segment's text heard differently so that its search runs through the rest of the
// words. Targets: 20 ms for each pass, 2 s for the build.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "commands/ai_subtitles/pipeline/origin_segments.h"
#include "commands/ai_subtitles/pipeline/origin_timing.h"

namespace {

using tarnwick::commands::ai_subtitles::build_origin_segments_for_output;
using tarnwick::commands::ai_subtitles::drop_ultra_short_overlap_artifacts;
using tarnwick::commands::ai_subtitles::restore_origin_timing_for_duration_outliers;
using tarnwick::segmentation::SubtitleSegment;
using tarnwick::services::whisper::WhisperSegment;
using tarnwick::services::whisper::WhisperWord;

constexpr std::size_t kCues = 10'000;
constexpr std::size_t kWordsPerSegment = 6;

const std::vector<std::string> kEnglishWords = {"so",  "what",  "we",   "did",   "next", "was",
                                                "run", "every", "test", "again", "and",  "then"};
const std::vector<std::string> kChineseWords = {"我們", "在",   "實驗室", "裡",   "跑了", "測試",
                                                "結果", "發現", "散熱",   "設計", "改進", "了"};

// Segment i: six words, English or Chinese, 0.3 s each with 0.05 s between them.
std::vector<WhisperWord> segment_words(std::size_t i, double start) {
    const bool chinese = i % 3 == 2;
    const std::vector<std::string>& pool = chinese ? kChineseWords : kEnglishWords;
    std::vector<WhisperWord> words;
    for (std::size_t k = 0; k < kWordsPerSegment; ++k) {
        const double s = start + 0.35 * static_cast<double>(k);
        const std::string& w = pool[(i + k) % pool.size()];
        std::string text = chinese ? std::string() : std::string(" ");
        text += w;
        words.push_back({s, s + 0.3, std::move(text)});
    }
    return words;
}

std::string joined_text(const std::vector<WhisperWord>& words) {
    std::string text;
    for (const WhisperWord& w : words)
        text += w.word;
    return text;
}

struct Transcript {
    std::vector<WhisperSegment> segments;
    std::vector<WhisperWord> words;
};

Transcript transcript() {
    Transcript t;
    t.segments.reserve(kCues);
    t.words.reserve(kCues * kWordsPerSegment);
    double start = 0.0;
    for (std::size_t i = 0; i < kCues; ++i) {
        std::vector<WhisperWord> words = segment_words(i, start + 0.1);
        std::string text = i % 100 == 7 ? "something else entirely" : joined_text(words);
        t.segments.push_back({start, start + 2.4, std::move(text)});
        t.words.insert(t.words.end(), words.begin(), words.end());
        start += 2.6;
    }
    return t;
}

// Re-timed cues beside their first-pass segments.
struct RetimedCues {
    std::vector<SubtitleSegment> cues;
    std::vector<WhisperSegment> origin;
};

RetimedCues retimed_cues() {
    RetimedCues r;
    const Transcript t = transcript();
    r.origin = t.segments;
    for (std::size_t i = 0; i < kCues; ++i) {
        const WhisperSegment& s = t.segments[i];
        SubtitleSegment cue{s.start + 0.1, s.end - 0.2, s.text};
        if (i % 10 == 3)
            cue = {s.start, s.start + 0.05, s.text};  // squeezed
        if (i % 10 == 8)
            cue = {s.start, s.start + 2.5, kEnglishWords[i % kEnglishWords.size()]};  // one word
        r.cues.push_back(std::move(cue));
    }
    return r;
}

std::vector<SubtitleSegment> cues_with_artifacts() {
    const Transcript t = transcript();
    std::vector<SubtitleSegment> cues;
    cues.reserve(kCues);
    for (std::size_t i = 0; i < kCues; ++i) {
        const WhisperSegment& s = t.segments[i];
        if (i % 5 == 4) {
            // A short echo of the cue before it, just after it ends.
            const WhisperSegment& p = t.segments[i - 1];
            cues.push_back({p.end + 0.1, p.end + 0.2, p.text.substr(0, p.text.size() / 2)});
        } else {
            cues.push_back({s.start, s.end, s.text});
        }
    }
    return cues;
}

void BM_RestorePass(benchmark::State& state) {
    const RetimedCues input = retimed_cues();
    for (auto _ : state) {
        std::vector<SubtitleSegment> cues =
            restore_origin_timing_for_duration_outliers(input.cues, input.origin);
        benchmark::DoNotOptimize(cues.data());
    }
}
BENCHMARK(BM_RestorePass)->Unit(benchmark::kMillisecond);

void BM_ArtifactFilter(benchmark::State& state) {
    const std::vector<SubtitleSegment> input = cues_with_artifacts();
    for (auto _ : state) {
        std::vector<SubtitleSegment> cues = drop_ultra_short_overlap_artifacts(input);
        benchmark::DoNotOptimize(cues.data());
    }
}
BENCHMARK(BM_ArtifactFilter)->Unit(benchmark::kMillisecond);

void BM_OriginBuild(benchmark::State& state) {
    const Transcript input = transcript();
    for (auto _ : state) {
        std::vector<SubtitleSegment> cues =
            build_origin_segments_for_output(input.segments, input.words);
        benchmark::DoNotOptimize(cues.data());
    }
}
BENCHMARK(BM_OriginBuild)->Unit(benchmark::kMillisecond);

}  // namespace
