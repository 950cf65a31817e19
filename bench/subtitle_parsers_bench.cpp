// Reading the subtitle file of a long recording: 10,000 cues as SRT (CR LF line ends, tags),
// as WebVTT and as ASS dialogue lines, beside one plain pass over the same bytes that only
// finds the line ends (the floor). Each file should parse in a few milliseconds.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "commands/ai_subtitles/executor/subtitle_parsers.h"
#include "commands/transcription_core/subtitle_writers.h"

namespace {

using namespace tarnwick::commands;
// Both the generators and the whole-file checks use this count. At 2.5 s a cue the last one starts
// at 24,997.5 s, just under seven hours; the ASS stamps rely on staying below ten.
constexpr std::size_t kCues = 10'000;

std::string time_text(double t, char separator) {
    return transcription_core::format_timestamp(t, separator);
}

std::string srt_file() {
    std::string out;
    for (std::size_t i = 0; i < kCues; ++i) {
        // Cues start 2.5 s apart and last 2.4 s, so they never overlap: the second runs from 2.5
        // to 4.9.
        const double t = static_cast<double>(i) * 2.5;
        out += std::to_string(i + 1) + "\r\n" + time_text(t, ',') + " --> " +
               time_text(t + 2.4, ',') +
               "\r\n<i>The quick brown fox</i>\r\n jumps over the dog.\r\n\r\n";
    }
    return out;
}

std::string vtt_file() {
    // The header and the NOTE block are not cues; a parser that counted either would miss the
    // exact count checked in the benchmark.
    std::string out = "WEBVTT\n\nNOTE made for the benchmark\n\n";
    for (std::size_t i = 0; i < kCues; ++i) {
        const double t = static_cast<double>(i) * 2.5;
        // Cue settings after the end time and a voice tag around the text give the parser more to
        // handle than bare cues would.
        out += time_text(t, '.') + " --> " + time_text(t + 2.4, '.') +
               " align:start position:10%\n<v Ann>The quick brown fox jumps over the dog.</v>\n\n";
    }
    return out;
}

std::string ass_file() {
    std::string out =
        "[Script Info]\nTitle: bench\n\n[Events]\n"
        "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
    for (std::size_t i = 0; i < kCues; ++i) {
        const double t = static_cast<double>(i) * 2.5;
        // ASS times have one hour digit and hundredths, so the cut drops the first and last
        // characters of an HH:MM:SS.mmm stamp: 00:00:02.500 becomes 0:00:02.50. From ten hours on
        // it would lose a real digit.
        out += "Dialogue: 0," + time_text(t, '.').substr(1, 10) + "," +
               time_text(t + 2.4, '.').substr(1, 10) +
               ",Default,,0,0,0,,{\\i1}The quick brown fox{\\i0}\\Njumps over the dog.\n";
    }
    return out;
}

void BM_LineEndsOnly(benchmark::State& state) {
    const std::string text = srt_file();
    for (auto _ : state) {
        std::size_t lines = 0;
        // Each search resumes one past the last line end; after the final one the remaining length
        // is zero, memchr returns null and the loop stops. Five line ends a cue make 50,000.
        for (const char* p = text.data();
             (p = static_cast<const char*>(std::memchr(p, '\n', text.data() + text.size() - p)));
             ++p)
            ++lines;
        // Without this use of the count the compiler could drop the whole scan.
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LineEndsOnly)->Unit(benchmark::kMicrosecond);

void BM_ParseSrt10000Cues(benchmark::State& state) {
    const std::string text = srt_file();
    for (auto _ : state) {
        // The cues are freed at the end of each pass, so the time includes releasing them.
        auto cues = ai_subtitles::parse_subtitle_file_to_segments(text, "/m/talk.srt");
        benchmark::DoNotOptimize(cues);
        // A parser that drops or splits cues fails here instead of reporting a misleading speed.
        if (cues.size() != kCues) {
            state.SkipWithError("the file did not parse whole");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCues));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseSrt10000Cues)->Unit(benchmark::kMillisecond);

void BM_ParseVtt10000Cues(benchmark::State& state) {
    const std::string text = vtt_file();
    for (auto _ : state) {
        auto cues = ai_subtitles::parse_subtitle_file_to_segments(text, "/m/talk.vtt");
        benchmark::DoNotOptimize(cues);
        if (cues.size() != kCues) {
            state.SkipWithError("the file did not parse whole");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCues));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseVtt10000Cues)->Unit(benchmark::kMillisecond);

void BM_ParseAss10000Cues(benchmark::State& state) {
    const std::string text = ass_file();
    for (auto _ : state) {
        // This calls a different entry point from the SRT and WebVTT runs, so a gap between them
        // is not down to the format alone.
        auto cues = ai_subtitles::parse_subtitle_file_to_transcript_segments(text, "/m/talk.ass");
        benchmark::DoNotOptimize(cues);
        if (cues.size() != kCues) {
            state.SkipWithError("the file did not parse whole");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCues));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAss10000Cues)->Unit(benchmark::kMillisecond);

}  // namespace
