// Judging audio-path answers: the extraction of whole objects from answers cut off at the
// output-token limit, from 25 KB to 250 KB, alone and as the last step of a reading whose
// repair fails, both of which should grow linearly; content recall between two lists of 10,000
// cues in mixed Chinese and English; and the word hold of a two-hour talk heard by ear (each
// word given to exactly one cue whatever the cues' times say), alone and as its share of the
// answers' reading.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "commands/subtitle_refine/audio_answer_validation.h"
#include "commands/subtitle_refine/cue_fidelity.h"
#include "refined_talk.h"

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

// A listening model's answer for each chunk of the talk: a cue per sentence, its times off by
// up to 0.6 s either way, its text as a good refiner writes it; and the chunk's first pass as
// cues of a sentence each.
struct HeardChunk {
    std::vector<SubtitleWord> words;
    std::vector<SubtitleSegment> first_pass;
    std::vector<SubtitleSegment> cues;
    std::string answer;
};

std::vector<HeardChunk> two_hour_heard_run() {
    std::vector<HeardChunk> chunks;
    for (tarnwick::bench::TalkChunk& talk : tarnwick::bench::talk_chunks()) {
        HeardChunk& c = chunks.emplace_back();
        c.answer = "[\n";
        for (std::size_t n = 0; n < talk.ranges.size(); ++n) {
            const tarnwick::bench::SentenceRange& r = talk.ranges[n];
            const double off = 0.3 * (static_cast<double>(n % 5) - 2.0);
            std::string heard;
            for (std::size_t k = r.a; k <= r.b; ++k)
                heard += (k == r.a ? "" : " ") + talk.words[k].word;
            c.first_pass.push_back({talk.words[r.a].start, talk.words[r.b].end, heard});
            SubtitleSegment cue{talk.words[r.a].start + off, talk.words[r.b].end + off,
                                tarnwick::bench::refined_text(talk, n, r.a)};
            c.answer +=
                fmt::format("  {{\"start\": {:.2f}, \"end\": {:.2f}, \"text\": \"{}\"}}{}\n",
                            cue.start, cue.end, cue.text, n + 1 < talk.ranges.size() ? "," : "");
            c.cues.push_back(std::move(cue));
        }
        c.answer += "]";
        c.words = std::move(talk.words);
    }
    return chunks;
}

// What the holds of one pass over the talk wrote from the first pass: words of cues that
// failed, and words no cue was given (both 0 for these answers: the restart the refiner
// dropped goes with the cue that says it once).
struct FromFirstPass {
    std::uint64_t restored = 0;
    std::uint64_t filled = 0;

    bool add(const HeldCues& held) {
        restored += held.restored_words;
        filled += held.filled_words;
        return !held.failed_attempt();
    }
    void report(benchmark::State& state) const {
        state.counters["restored_words"] = static_cast<double>(restored);
        state.counters["filled_words"] = static_cast<double>(filled);
    }
};

void BM_TwoHourAudioHold(benchmark::State& state) {
    const std::vector<HeardChunk> chunks = two_hour_heard_run();
    for (auto _ : state) {
        // The hold is handed the cues the answer's reading made; copying them is not its work.
        state.PauseTiming();
        std::vector<std::vector<SubtitleSegment>> cues;
        for (const HeardChunk& c : chunks)
            cues.push_back(c.cues);
        state.ResumeTiming();
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const HeldCues held =
                hold_timed_cues(std::move(cues[i]), chunks[i].words, chunks[i].words.front().start);
            if (held.failed_attempt()) {
                state.SkipWithError("a faithful heard answer was refused");
                return;
            }
            benchmark::DoNotOptimize(held.cues.data());
        }
    }
    state.counters["words"] = static_cast<double>(tarnwick::bench::kTalkWords);
}
BENCHMARK(BM_TwoHourAudioHold)->Unit(benchmark::kMillisecond);

// Each answer read as the audio path reads it (cues held to the words afterwards) and held: the
// hold's share of the two, in time.
[[gnu::noinline]] bool read_and_hold(const std::vector<HeardChunk>& chunks, double& hold_secs,
                                     FromFirstPass& written) {
    for (const HeardChunk& c : chunks) {
        std::string rejected;
        auto cues =
            parse_refinement_response(c.answer, c.first_pass, &rejected, CueChecks::held_to_words);
        if (!cues || !rejected.empty())
            return false;
        const double from = tarnwick::bench::clock_secs();
        const HeldCues held = hold_timed_cues(std::move(*cues), c.words, c.words.front().start);
        hold_secs += tarnwick::bench::clock_secs() - from;
        if (!written.add(held))
            return false;
        benchmark::DoNotOptimize(held.cues.data());
    }
    return true;
}

void BM_TwoHourAudioHoldShare(benchmark::State& state) {
    const std::vector<HeardChunk> chunks = two_hour_heard_run();
    benchmark::DoNotOptimize(&english_vocabulary());
    FromFirstPass written;
    tarnwick::bench::measure_hold_share(state, "read_and_hold_ms", [&](double& hold) {
        written = {};
        return read_and_hold(chunks, hold, written);
    });
    written.report(state);
}
BENCHMARK(BM_TwoHourAudioHoldShare)->Unit(benchmark::kMillisecond);

}  // namespace
