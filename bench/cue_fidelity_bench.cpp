// Holding refined cues to their words on a two-hour refinement: 20,000 words in 24 chunks,
// answered with a cue per sentence (about 35 characters, within the line limits the prompt asks
// for) as a good refiner writes them: casing and punctuation everywhere, and one sentence in three
// edited as the prompts ask (refined_talk.h), a range now and then starting a word early. The hold
// (the per-cue fidelity test, the overlap merge, the gap fill and the word-gap split) is measured
// alone and as part of the stage's own work on each answer (the prompt built, the answer read and
// held), and as part of the stage as the pipeline runs it (the request written, the streamed events
// and their JSON read, the refined SRT written); its share of the stage should stay under 5 %.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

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
#include "refined_talk.h"
#include "utils/json_text.h"

namespace {

using namespace tarnwick::commands::subtitle_refine;

using tarnwick::bench::kTalkWords;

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

std::string answer_for(const tarnwick::bench::TalkChunk& chunk) {
    std::string text = "```json\n[\n";
    for (std::size_t n = 0; n < chunk.ranges.size(); ++n) {
        const tarnwick::bench::SentenceRange& r = chunk.ranges[n];
        // Every 25th range starts a word early, restating it.
        const std::size_t from = n % 25 == 24 && r.a > 0 ? r.a - 1 : r.a;
        text += fmt::format("  {{\"word_start\": {}, \"word_end\": {}, \"text\": \"{}\"}}{}\n",
                            from, r.b, tarnwick::bench::refined_text(chunk, n, from),
                            n + 1 < chunk.ranges.size() ? "," : "");
    }
    return text + "]\n```";
}

std::vector<Chunk> two_hour_run() {
    std::vector<Chunk> chunks;
    for (tarnwick::bench::TalkChunk& talk : tarnwick::bench::talk_chunks()) {
        Chunk& c = chunks.emplace_back();
        c.answer = answer_for(talk);
        c.reads = streamed(c.answer);
        c.words = std::move(talk.words);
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
    state.counters["words"] = static_cast<double>(kTalkWords);
}
BENCHMARK(BM_TwoHourRefinementStageWork)->Unit(benchmark::kMillisecond);

// The stage as the pipeline runs it, less the network: per chunk the request body built and
// written out, the streamed answer's events read and their JSON parsed, the answer read and held;
// then the refined SRT written. With `hold_secs`, the hold is called apart from the reading (as
// parse_chunk_response calls them) and the time in it is added there.
[[gnu::noinline]] bool run_stage(const std::vector<Chunk>& chunks, double* hold_secs) {
    const RefinementOptions options{"gemini-2.5-flash-lite", "en", std::nullopt, 1};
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
        if (!answer || answer->text != c.answer)
            return false;
        const std::uint64_t last = c.words.size() - 1;
        if (hold_secs == nullptr) {
            auto parsed = parse_chunk_response(answer->text, c.words, 0, last);
            if (!parsed)
                return false;
            for (SubtitleSegment& s : parsed->segments)
                refined.push_back(std::move(s));
            continue;
        }
        auto cues = read_chunk_cues(answer->text, 0, last, &c.words);
        if (!cues)
            return false;
        const double from = tarnwick::bench::clock_secs();
        HeldCues held = hold_indexed_cues(std::move(*cues), c.words, 0, last);
        *hold_secs += tarnwick::bench::clock_secs() - from;
        if (held.failed_attempt())
            return false;
        for (SubtitleSegment& s : held.cues)
            refined.push_back(std::move(s));
    }
    std::string srt = segments_to_srt(refined);
    benchmark::DoNotOptimize(srt);
    return true;
}

void BM_TwoHourRefinementStage(benchmark::State& state) {
    const std::vector<Chunk> chunks = two_hour_run();
    for (auto _ : state) {
        if (!run_stage(chunks, nullptr)) {
            state.SkipWithError("the stage did not refine the answers");
            return;
        }
    }
    state.counters["words"] = static_cast<double>(kTalkWords);
}
BENCHMARK(BM_TwoHourRefinementStage)->Unit(benchmark::kMillisecond);

// The hold's share of the stage, both measured in the same passes (so the machine's load moves
// them together): the time in the hold over that of the whole stage, in percent.
// Its instruction count, which load does not move, is the same share under callgrind:
//   valgrind --tool=callgrind --toggle-collect='*run_stage*' cue_fidelity_bench
//     --benchmark_filter=HoldShare --benchmark_min_time=0.0001
//   callgrind_annotate --inclusive=yes: hold_indexed_cues against run_stage
void BM_TwoHourRefinementHoldShare(benchmark::State& state) {
    const std::vector<Chunk> chunks = two_hour_run();
    // A run's vocabulary (its spelt numbers read from ICU's rules) is built once per process,
    // before the first hold: not part of the share of any one stage.
    benchmark::DoNotOptimize(&english_vocabulary());
    tarnwick::bench::measure_hold_share(state, "stage_ms",
                                        [&](double& hold) { return run_stage(chunks, &hold); });
}
BENCHMARK(BM_TwoHourRefinementHoldShare)->Unit(benchmark::kMillisecond);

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
            if (held.failed_attempt() || held.restored_words > 0) {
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
