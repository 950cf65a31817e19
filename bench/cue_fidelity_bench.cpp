// Holding refined cues to their words on a two-hour refinement: 20,000 words in 24 chunks,
// answered with cues of six words (about 35 characters, within the line limits the prompt asks for)
// as a faithful model writes them (casing, punctuation, a respelt word here and there, a range now
// and then starting a word early). The hold (the per-cue fidelity test, the overlap merge, the gap
// fill and the word-gap split) is measured alone and as part of the stage's own work on each answer
// (the prompt built, the answer read and held); its share should stay under 5 %.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "commands/subtitle_refine/answer_parsing.h"
#include "commands/subtitle_refine/cue_fidelity.h"
#include "commands/subtitle_refine/refine_prompts.h"

namespace {

using namespace tarnwick::commands::subtitle_refine;

constexpr std::size_t kWords = 20000;
constexpr std::size_t kChunks = 24;
constexpr std::size_t kWordsPerCue = 6;

constexpr std::array<std::string_view, 24> kVocabulary = {
    "so",   "we",     "started", "the",     "project", "last",     "year",   "because",
    "old",  "system", "kept",    "failing", "every",   "night",    "nobody", "could",
    "tell", "us",     "why",     "until",   "one",     "engineer", "looked", "logs"};

struct Chunk {
    std::vector<SubtitleWord> words;
    std::string answer;
};

std::string answer_for(const std::vector<SubtitleWord>& words) {
    std::string text = "```json\n[\n";
    for (std::size_t a = 0, n = 0; a < words.size(); a += kWordsPerCue, ++n) {
        const std::size_t b = std::min(a + kWordsPerCue, words.size()) - 1;
        // Every 25th range starts a word early, restating it.
        const std::size_t from = n % 25 == 24 && a > 0 ? a - 1 : a;
        std::string cue;
        for (std::size_t k = from; k <= b; ++k) {
            std::string w = words[k].word;
            if (k == from)
                w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
            if (n % 10 == 3 && k == b)
                w = "respelt";
            cue += (k == from ? "" : " ") + w;
        }
        text += fmt::format("  {{\"word_start\": {}, \"word_end\": {}, \"text\": \"{}.\"}}{}\n",
                            from, b, cue, b + 1 < words.size() ? "," : "");
    }
    return text + "]\n```";
}

std::vector<Chunk> two_hour_run() {
    std::vector<Chunk> chunks(kChunks);
    const std::size_t per_chunk = kWords / kChunks;
    double t = 0.0;
    for (std::size_t c = 0; c < kChunks; ++c) {
        const std::size_t n = c + 1 < kChunks ? per_chunk : kWords - per_chunk * (kChunks - 1);
        for (std::size_t i = 0; i < n; ++i, t += 0.36)
            chunks[c].words.push_back(
                {std::string(kVocabulary[(c * 7 + i) % kVocabulary.size()]), t, t + 0.3});
        chunks[c].answer = answer_for(chunks[c].words);
    }
    return chunks;
}

// What the stage itself does with each chunk's answer: the prompt, the reading, the hold.
void BM_TwoHourRefinementStageWork(benchmark::State& state) {
    const std::vector<Chunk> chunks = two_hour_run();
    const RefinementOptions options{"gemini-2.5-flash-lite", "en", std::nullopt, 1};
    for (auto _ : state) {
        std::size_t cues = 0;
        for (const Chunk& c : chunks) {
            std::string prompt = build_refinement_prompt(c.words, options);
            benchmark::DoNotOptimize(prompt);
            auto parsed = parse_chunk_response(c.answer, c.words, 0, c.words.size() - 1);
            if (!parsed) {
                state.SkipWithError("a faithful answer did not stand");
                return;
            }
            cues += parsed->segments.size();
        }
        benchmark::DoNotOptimize(cues);
    }
    state.counters["words"] = static_cast<double>(kWords);
}
BENCHMARK(BM_TwoHourRefinementStageWork)->Unit(benchmark::kMillisecond);

// The hold alone, over the cues already read.
void BM_TwoHourRefinementHold(benchmark::State& state) {
    const std::vector<Chunk> chunks = two_hour_run();
    std::vector<std::vector<WordIndexedSegment>> read;
    for (const Chunk& c : chunks) {
        auto cues = read_chunk_cues(c.answer, 0, c.words.size() - 1);
        if (!cues) {
            state.SkipWithError("an answer did not read");
            return;
        }
        read.push_back(std::move(*cues));
    }
    for (auto _ : state) {
        std::uint64_t restored = 0;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            HeldCues held =
                hold_indexed_cues(read[i], chunks[i].words, 0, chunks[i].words.size() - 1);
            if (held.failed_attempt()) {
                state.SkipWithError("a faithful answer failed the hold");
                return;
            }
            restored += held.restored_words;
        }
        benchmark::DoNotOptimize(restored);
    }
}
BENCHMARK(BM_TwoHourRefinementHold)->Unit(benchmark::kMillisecond);

}  // namespace
