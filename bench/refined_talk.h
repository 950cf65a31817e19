#pragma once

// A two-hour talk as a good refiner meets it, for the benchmarks of the word hold: what the
// recogniser heard, sentence after sentence, and what the refiner writes for each one it edits
// (numbers, amounts and units in digits, misheard terms and homophones fixed, contractions,
// hesitations and a restart dropped, a word left out that the hold puts back), and how the
// hold's share of a pass is measured.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "commands/subtitle_refine/refine_types.h"

namespace tarnwick::bench {

struct Sentence {
    std::string_view heard;
    std::string_view refined;
};
// As many sentences as no multiple of three, so that editing one in three meets every one.
inline constexpr std::array<Sentence, 13> kTalkSentences = {{
    {"revenue grew twenty five percent this year", "Revenue grew 25% this year."},
    {"we deploy it with cuber nettis every week", "We deploy it with Kubernetes every week."},
    {"I am not sure that it will work", "I'm not sure it'll work."},
    {"and uh you know it just worked", "And it just worked."},
    {"the call starts at nine thirty tomorrow", "The call starts at 9:30 tomorrow."},
    {"we sold twelve hundred copies in the first week", "We sold 1,200 copies in the first week."},
    {"it costs forty nine dollars a month", "It costs $49 a month."},
    {"they were going to they were going to cancel it", "They were going to cancel it."},
    {"we store it in sequel light on the device", "We store it in SQLite on the device."},
    {"i think their going to like it a lot", "I think they're going to like it a lot."},
    {"it weighs five kilograms when it is full", "It weighs 5 kg when it is full."},
    {"the whole request takes two hundred milliseconds", "The whole request takes 200 ms."},
    {"so the old system kept failing every night", "So the old system kept failing every night."},
}};

inline constexpr std::size_t kTalkWords = 20000;
inline constexpr std::size_t kTalkChunks = 24;
// Words are this far apart, each said for 0.3 s.
inline constexpr double kTalkWordSecs = 0.36;

inline std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t blank = std::min(text.find(' ', at), text.size());
        out.emplace_back(text.substr(at, blank - at));
        at = blank + 1;
    }
    return out;
}

// A chunk's sentences as word ranges: which sentence, and its first and last word.
struct SentenceRange {
    std::size_t sentence = 0;
    std::size_t a = 0;
    std::size_t b = 0;
};

struct TalkChunk {
    std::vector<commands::subtitle_refine::SubtitleWord> words;
    std::vector<SentenceRange> ranges;
};

// The talk's words in kTalkChunks chunks; a sentence cut by a chunk's end goes on in the next.
inline std::vector<TalkChunk> talk_chunks() {
    std::vector<TalkChunk> chunks(kTalkChunks);
    const std::size_t per_chunk = kTalkWords / kTalkChunks;
    double t = 0.0;
    std::size_t sentence = 0;
    for (std::size_t c = 0; c < kTalkChunks; ++c) {
        const std::size_t n =
            c + 1 < kTalkChunks ? per_chunk : kTalkWords - per_chunk * (kTalkChunks - 1);
        TalkChunk& chunk = chunks[c];
        while (chunk.words.size() < n) {
            const std::vector<std::string> heard = words_of(kTalkSentences[sentence].heard);
            const std::size_t a = chunk.words.size();
            for (std::size_t i = 0; i < heard.size() && chunk.words.size() < n;
                 ++i, t += kTalkWordSecs)
                chunk.words.push_back({heard[i], t, t + 0.3});
            chunk.ranges.push_back({sentence, a, chunk.words.size() - 1});
            sentence = (sentence + 1) % kTalkSentences.size();
        }
    }
    return chunks;
}

// What the refiner writes for range `n` of a chunk, from word `from` (the range's first, or one
// before it): one range in three edited as the table has it, when it is the whole sentence and
// starts where it does; the rest the words as heard, with a capital and a full stop.
inline std::string refined_text(const TalkChunk& chunk, std::size_t n, std::size_t from) {
    const SentenceRange& r = chunk.ranges[n];
    const Sentence& s = kTalkSentences[r.sentence];
    if (n % 3 == 1 && from == r.a && r.b - r.a + 1 == words_of(s.heard).size())
        return std::string(s.refined);
    std::string cue;
    for (std::size_t k = from; k <= r.b; ++k) {
        std::string w = chunk.words[k].word;
        if (k == from && w[0] >= 'a' && w[0] <= 'z')
            w[0] = static_cast<char>(w[0] - 'a' + 'A');
        cue += (k == from ? "" : " ") + w;
    }
    return cue + ".";
}

// The clock the hold and the pass are timed by: the steady clock, read in user space (some
// 30 ns). The thread's CPU clock is a system call (about 1 µs on a virtual machine), and a
// hold timed by it carries about one of those a chunk, 24 a pass: some 3 % of what it measures
// of the hold, and the caches and branch history the call leaves behind it for the hold to
// start on. The steady clock also counts time the thread is not running; a pass is repeated,
// so that time falls in the hold or out of it as their lengths go and the share keeps no bias.
// Pin the run (taskset) to compare times across runs.
inline double clock_secs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The hold's share of a pass over the talk, both measured in the same passes (so the machine's
// load moves them together): `pass(hold_secs)` adds the time in the hold and says
// whether the pass stood; the counters give the share in percent and both times a pass, the
// whole's as `whole_ms`.
template <typename Pass>
void measure_hold_share(benchmark::State& state, const char* whole_ms, Pass&& pass) {
    double hold = 0.0;
    double whole = 0.0;
    for (auto _ : state) {
        const double from = clock_secs();
        if (!pass(hold)) {
            state.SkipWithError("the answers did not stand");
            return;
        }
        whole += clock_secs() - from;
    }
    const auto per_pass = static_cast<double>(state.iterations());
    state.counters["hold_share_pct"] = whole > 0.0 ? 100.0 * hold / whole : 0.0;
    state.counters["hold_ms"] = 1e3 * hold / per_pass;
    state.counters[whole_ms] = 1e3 * whole / per_pass;
}

}  // namespace tarnwick::bench
