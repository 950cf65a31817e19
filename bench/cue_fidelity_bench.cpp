// Holding refined cues to their words on a two-hour refinement: 20,000 words in 24 chunks,
// answered with cues of six words (about 35 characters, within the line limits the prompt asks for)
// as a faithful model writes them (casing, punctuation, a respelt word here and there, a range now
// and then starting a word early). The hold (the per-cue fidelity test, the overlap merge, the gap
// fill and the word-gap split) is measured alone and as part of the stage's own work on each answer
// (the prompt built, the answer read and held), and as part of the stage as the pipeline runs it
// (the request written, the streamed events and their JSON read, the refined SRT written); its
// share of the stage should stay under 5 %.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "commands/streaming_gemini/collect_stream.h"
#include "commands/streaming_gemini/sse_parser.h"
#include "commands/streaming_gemini/streaming_client.h"
#include "commands/subtitle_refine/answer_parsing.h"
#include "commands/subtitle_refine/cue_fidelity.h"
#include "commands/subtitle_refine/refine_prompts.h"
#include "commands/subtitle_refine/segment_writers.h"
#include "utils/json_text.h"

namespace {

using namespace tarnwick::commands::subtitle_refine;

constexpr std::size_t kWords = 20000;
constexpr std::size_t kChunks = 24;
constexpr std::size_t kWordsPerCue = 6;

constexpr std::array<std::string_view, 24> kVocabulary = {
    "so",   "we",     "started", "the",     "project", "last",     "year",   "because",
    "old",  "system", "kept",    "failing", "every",   "night",    "nobody", "could",
    "tell", "us",     "why",     "until",   "one",     "engineer", "looked", "logs"};

namespace gemini = tarnwick::commands::streaming_gemini;

// A streamed answer's text arrives in events of about this many bytes.
constexpr std::size_t kEventTextBytes = 400;

struct Chunk {
    std::vector<SubtitleWord> words;
    std::string answer;
    std::vector<std::string> reads;  // the SSE body as the socket hands it over
};

// The answer as the service streams it: "data:" events of candidate JSON, read 16 KiB at a time.
std::vector<std::string> streamed(const std::string& answer) {
    std::string body;
    for (std::size_t at = 0; at < answer.size(); at += kEventTextBytes) {
        tarnwick::utils::Json event = {
            {"candidates",
             {{{"content",
                {{"parts", {{{"text", answer.substr(at, kEventTextBytes)}}}}, {"role", "model"}}},
               {"index", 0}}}},
            {"modelVersion", "gemini-2.5-flash-lite"}};
        if (at + kEventTextBytes >= answer.size())
            event["candidates"][0]["finishReason"] = "STOP";
        body += "data: " + event.dump() + "\r\n\r\n";
    }
    std::vector<std::string> reads;
    for (std::size_t at = 0; at < body.size(); at += 16 * 1024)
        reads.push_back(body.substr(at, 16 * 1024));
    return reads;
}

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
        chunks[c].reads = streamed(chunks[c].answer);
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

// The stage as the pipeline runs it, less the network: per chunk the request body built and
// written out, the streamed answer's events read and their JSON parsed, the answer read and held;
// then the refined SRT written.
void BM_TwoHourRefinementStage(benchmark::State& state) {
    const std::vector<Chunk> chunks = two_hour_run();
    const RefinementOptions options{"gemini-2.5-flash-lite", "en", std::nullopt, 1};
    for (auto _ : state) {
        std::vector<SubtitleSegment> refined;
        for (const Chunk& c : chunks) {
            std::string prompt = build_refinement_prompt(c.words, options);
            tarnwick::utils::Json contents = {{"role", "user"}, {"parts", {{{"text", prompt}}}}};
            std::string request = gemini::build_generation_body({std::move(contents)}, std::nullopt,
                                                                tarnwick::utils::Json::object())
                                      .dump();
            benchmark::DoNotOptimize(request);
            std::size_t next = 0;
            auto answer = gemini::collect_answer_text(
                gemini::parse_sse_stream([&]() -> tarnwick::Result<std::optional<std::string>> {
                    if (next < c.reads.size())
                        return std::optional<std::string>(c.reads[next++]);
                    return std::optional<std::string>();
                }));
            if (!answer || answer->text != c.answer) {
                state.SkipWithError("the streamed answer did not read back");
                return;
            }
            auto parsed = parse_chunk_response(answer->text, c.words, 0, c.words.size() - 1);
            if (!parsed) {
                state.SkipWithError("a faithful answer did not stand");
                return;
            }
            for (SubtitleSegment& s : parsed->segments)
                refined.push_back(std::move(s));
        }
        std::string srt = segments_to_srt(refined);
        benchmark::DoNotOptimize(srt);
    }
    state.counters["words"] = static_cast<double>(kWords);
}
BENCHMARK(BM_TwoHourRefinementStage)->Unit(benchmark::kMillisecond);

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
        // The stage hands the hold the cues it read; copying them here is not the hold's work.
        state.PauseTiming();
        std::vector<std::vector<WordIndexedSegment>> cues = read;
        state.ResumeTiming();
        std::uint64_t restored = 0;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            HeldCues held = hold_indexed_cues(std::move(cues[i]), chunks[i].words, 0,
                                              chunks[i].words.size() - 1);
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
