// A whole burn-in (execute_burn_in in process) against ffmpeg alone drawing the same subtitles
// with the same arguments in the same prepared folder, on a 1080p30 testsrc2 clip at preset
// medium. Counters: `ratio` is the burn-in's time over ffmpeg's, `overhead_ms` the difference,
// `fixed_ms` the burn-in's time outside the render attempts (filter listing, input probe,
// naming, preparation, verification), `first_progress_ms` the time until the first rendering
// report past 0.12. The argument is the clip's length in
// seconds (60 is the measure; 10 is a quick look).
//
// ffmpeg and ffprobe are the copies the build places in its own folder.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_media_programs.h"
#include "commands/subtitle_burn/burn_in.h"
#include "commands/subtitle_burn/ffmpeg_render.h"
#include "commands/subtitle_burn/subtitle_preparation.h"
#include "commands/subtitle_burn/video_probe.h"
#include "engine/ffmpeg_tools.h"
#include "platform/child_process.h"
#include "platform/temp_path.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;
namespace burn = commands::subtitle_burn;
using Clock = std::chrono::steady_clock;

// Times two renders of one clip back to back and turns the difference into counters. clip_of makes
// the clip and its subtitles once per length; bare_render then probes and prepares them and puts
// its clock around the ffmpeg process alone, while the whole burn-in is timed from the outside.
// Both sides take their options from bench_options, so they differ in the work around ffmpeg and
// not in the settings. This reporter is handed to the burn-in and notes when its phases begin, as
// offsets from the same instant the total is measured from, which lets the benchmark subtract one
// from the other.
class TimingReporter final : public tarnwick::engine::ProgressReporter {
  public:
    explicit TimingReporter(Clock::time_point start) : start_(start) {}
    void report_phase(std::string_view phase, std::string_view, std::optional<float> progress,
                      std::optional<std::string_view>, std::optional<std::uint32_t>,
                      std::optional<std::uint32_t>) override {
        const auto now = Clock::now() - start_;
        // Keeps the first rendering report, so further attempts do not move the start and their
        // time counts as rendering.
        if (!render_start && phase == "rendering")
            render_start = now;
        // The comparison is strict: a report of exactly 0.12 does not count, nor does one that
        // carries no progress.
        if (!first_progress && phase == "rendering" && progress && *progress > 0.12f)
            first_progress = now;
        // Has no first-time guard, unlike the two marks above: a later verifying report replaces
        // the earlier one.
        if (phase == "verifying")
            render_end = now;
    }
    void report_error(std::string_view) override {}
    bool is_cancelled() override { return false; }

    // The three marks stay empty until their phase is reported, so a reader must test them before
    // use.
    std::optional<Clock::duration> render_start;  // the first attempt's start
    std::optional<Clock::duration> first_progress;
    std::optional<Clock::duration> render_end;  // verification begins

  private:
    Clock::time_point start_;
};

// The folder is held beside the paths into it, so the files' lifetime is tied to the clip's.
struct Clip {
    platform::TempDir dir;
    fs::path video;
    fs::path subtitle;
};

// One generated clip per length, kept for the whole program.
Clip* clip_of(int seconds) {
    static std::map<int, std::unique_ptr<Clip>> clips;
    // A new length creates an empty slot here. It is filled at the very end, so a failure on the
    // way leaves it null and the next call for that length tries again.
    auto& slot = clips[seconds];
    if (slot)
        return slot.get();
    auto dir = platform::TempDir::create("tarnwick-burn-bench-");
    if (!dir)
        return nullptr;
    auto clip = std::make_unique<Clip>(Clip{std::move(*dir), {}, {}});
    // The path comes from the clip's folder object, as the local one has been moved from.
    clip->video = clip->dir.path() / "clip.mp4";
    clip->subtitle = clip->dir.path() / "clip.srt";
    auto ffmpeg = tarnwick::engine::get_ffmpeg_command();
    if (!ffmpeg)
        return nullptr;
    const auto made =
        platform::run_process(*ffmpeg, {"-y",
                                        "-nostdin",
                                        "-hide_banner",
                                        "-loglevel",
                                        "error",
                                        "-f",
                                        "lavfi",
                                        "-i",
                                        fmt::format("testsrc2=s=1920x1080:r=30:d={}", seconds),
                                        "-f",
                                        "lavfi",
                                        "-i",
                                        fmt::format("sine=frequency=440:duration={}", seconds),
                                        "-c:v",
                                        "libx264",
                                        "-preset",
                                        "ultrafast",
                                        "-pix_fmt",
                                        "yuv420p",
                                        "-c:a",
                                        "aac",
                                        "-shortest",
                                        clip->video.string()});
    if (!made || !made->status.success())
        return nullptr;
    std::ofstream srt(clip->subtitle);
    // One cue every two seconds, shown for 1.5 s: 10 seconds give 5 cues, 60 give 30. For i = 31
    // the start is 62 s, written 00:01:02,000 --> 00:01:03,500. The start second is even, at most
    // 58, so adding 1 never reaches 60.
    for (int i = 0; i * 2 < seconds; ++i) {
        srt << fmt::format("{}\n00:{:02}:{:02},000 --> 00:{:02}:{:02},500\nLine number {}\n\n",
                           i + 1, i * 2 / 60, i * 2 % 60, i * 2 / 60, i * 2 % 60 + 1, i + 1);
    }
    slot = std::move(clip);
    return slot.get();
}

// Shared by both renders; a setting changed here changes for both, which keeps the ratio
// meaningful.
burn::BurnInOptions bench_options(const fs::path& output_dir) {
    burn::BurnInOptions options;
    options.output_dir = output_dir.string();
    options.preset = burn::BurnInEncoderPreset::Medium;
    options.style.font_family = "DejaVu Sans";
    return options;
}

// ffmpeg alone: the burn-in's own arguments in a folder prepared the same way.
std::optional<Clock::duration> bare_render(const Clip& clip, const fs::path& output) {
    const burn::BurnInOptions options = bench_options(output.parent_path());
    auto metadata = burn::probe_video_metadata(clip.video.string());
    auto ffmpeg = tarnwick::engine::get_ffmpeg_command();
    if (!metadata || !ffmpeg)
        return std::nullopt;
    // Probing and preparation come before the clock starts, so their cost falls on the burn-in's
    // side of the comparison alone.
    auto prepared = burn::prepare_subtitle_file(clip.subtitle.string(), metadata->width,
                                                metadata->height, options, nullptr, false);
    if (!prepared)
        return std::nullopt;
    // The render record needs a reporter, but nothing reads what this one notes.
    TimingReporter unused(Clock::now());
    const std::string video = clip.video.string();
    const std::string out = output.string();
    const burn::BurnRender render{
        video, out, unused, *prepared, *metadata, options, burn::SubtitleBurnFilter::Subtitles,
        true};
    platform::ProcessOptions run;
    // ffmpeg runs with the prepared folder as its current directory.
    run.working_directory = prepared->work_dir;
    run.capture_limit = 16 * 1024;
    const auto start = Clock::now();
    const auto done = platform::run_process(
        *ffmpeg, burn::burn_in_args(render, burn::BurnInEncoder::Software), run);
    // Read before the output is deleted, so the deletion is not timed.
    const auto elapsed = Clock::now() - start;
    std::error_code ec;
    // Removes the output even after a failed run, which may leave part of a file; the error code
    // overload keeps a missing file from throwing.
    fs::remove(output, ec);
    if (!done || !done->status.success())
        return std::nullopt;
    return elapsed;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void BM_BurnInAgainstBareFfmpeg(benchmark::State& state) {
    // Has to precede clip_of and bare_render, which both ask for the ffmpeg command.
    if (!bench::point_at_build_programs()) {
        state.SkipWithError("the build folder holds no media programs");
        return;
    }
    Clip* clip = clip_of(static_cast<int>(state.range(0)));
    if (clip == nullptr) {
        state.SkipWithError("the clip could not be made");
        return;
    }
    auto out_dir = platform::TempDir::create("tarnwick-burn-bench-out-");
    if (!out_dir) {
        state.SkipWithError("no output folder");
        return;
    }
    double ratio = 0, overhead = 0, fixed = 0, first = 0;
    // Each pass renders twice, but only the burn-in's time is given to the library; the bare run
    // shows up in the counters alone.
    for (auto _ : state) {
        const auto bare = bare_render(*clip, out_dir->path() / "bare.mp4");
        if (!bare) {
            state.SkipWithError("ffmpeg alone failed");
            return;
        }
        const auto start = Clock::now();
        // Gets the same start as `elapsed`, so its offsets can be subtracted from that total.
        TimingReporter reporter(start);
        auto result = burn::execute_burn_in(clip->video.string(), clip->subtitle.string(),
                                            bench_options(out_dir->path()), reporter, nullptr);
        const auto elapsed = Clock::now() - start;
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            return;
        }
        std::error_code ec;
        // The path to delete is the one the burn-in returns, since the caller gives it a folder
        // and no file name.
        fs::remove(*result, ec);
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        // With 12,000 ms for the burn-in and 10,000 ms for ffmpeg alone, the ratio is 1.2 and the
        // overhead 2,000 ms.
        ratio = ms(elapsed) / ms(*bare);
        overhead = ms(elapsed) - ms(*bare);
        // -1 marks a run in which no rendering report passed the threshold.
        first = reporter.first_progress ? ms(*reporter.first_progress) : -1;
        // For a total of 12,000 ms with rendering from 400 to 11,500 ms, 900 ms remain. Without
        // both marks the value stays as it was, 0 at first.
        if (reporter.render_start && reporter.render_end)
            fixed = ms(elapsed) - ms(*reporter.render_end - *reporter.render_start);
    }
    // The counters hold the last pass's values, not a mean over passes; with one iteration per
    // repetition that is the whole repetition.
    state.counters["ratio"] = ratio;
    state.counters["overhead_ms"] = overhead;
    state.counters["fixed_ms"] = fixed;
    state.counters["first_progress_ms"] = first;
}

// One iteration is one pair of renders. The three repetitions supply the spread, and their
// aggregates cover the counters too. Manual time is required because the loop also contains the
// bare render.
BENCHMARK(BM_BurnInAgainstBareFfmpeg)
    ->Arg(60)
    ->Arg(10)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
