/*
 * Turns the input media into the audio chunks to transcribe, listed in window order.
 * `prepare_run_chunks` probes the input and picks one of two roads. With normalisation on and a
 * known duration, it plans the windows on the input itself and lets several ffmpeg runs decode,
 * normalise and encode one window each. Otherwise `prepare_serially` converts the whole file
 * first, then plans and cuts on the converted audio. On both roads the calling thread does the
 * progress reports, and a cancelled run comes back as an error of kind `cancelled`.
 */
#include "commands/transcription_core/run_preparation.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "commands/transcription_core/audio_preparation.h"
#include "commands/transcription_core/audio_probe.h"
#include "commands/transcription_core/chunk_windows.h"
#include "commands/transcription_core/temp_files.h"
#include "engine/ffmpeg_tools.h"
#include "engine/progress_codes.h"
#include "logger/log.h"
#include "platform/child_process.h"
#include "utils/error_wrap.h"
#include "utils/uuid.h"

namespace tarnwick::commands::transcription_core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCancelledText = "Cancelled";
// Also the longest the parallel conversion sleeps before it looks at the user's cancel check
// again.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// Each window's loudness pass is one single-threaded ffmpeg; more than this many at once
// only queue on the cores.
constexpr std::size_t kMostParallelWindows = 8;
// Cutting and normalising the windows is the extraction: its share of the bar runs up to
// the transcription's start.
constexpr float kExtractingFrom = 0.15f;
constexpr float kExtractingTo = 0.20f;

// Whole percents, cut off and not rounded: 0.999 gives 99, so 100 appears only once the work is
// fully counted. The clamp absorbs a position slightly past the end.
int percent(double fraction) {
    return static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100.0);
}

std::vector<ChunkWindow> planned_windows(const std::vector<SplitCandidate>& candidates,
                                         const engine::TranscriptionConfig& config,
                                         double duration) {
    std::vector<ChunkWindow> windows = compute_smart_chunk_windows(candidates, config, duration);
    logger::info(engine::kLogTarget,
                 fmt::format("[Transcribe] Created {} chunks for processing (concurrent: {})",
                             windows.size(), config.max_concurrent));
    return windows;
}

// The serial road: the whole file converted, analysed and cut, one step after another.
Result<std::vector<ChunkToTranscribe>> prepare_serially(
    const fs::path& input, std::string_view run_uuid, const engine::TranscriptionConfig& config,
    TempFileGuard& temp_files, engine::ProgressReporter& reporter,
    const std::function<bool()>& cancelled, const MediaClock& clock) {
    auto converted =
        convert_audio_for_transcription(input, run_uuid, config.enable_normalization,
                                        config.loudness_target_lufs, temp_files, clock);
    if (!converted)
        return std::unexpected(converted.error());
    // The conversion is not given the cancel check, so a cancel made while it ran is first noticed
    // here.
    if (cancelled())
        return fail(std::string(kCancelledText), ErrorKind::cancelled);

    engine::report_step(
        reporter, "analyzing",
        engine::progress_text(engine::progress_codes::kAnalyzingAudio, "Analyzing audio..."), 0.10f,
        "phases.analyzing");
    // From here on the converted file is the time base: its own duration plans the windows, and
    // they are later cut from it. So the split search below gets no media clock, unlike the one
    // that reads the input directly.
    auto properties = probe_audio_properties(*converted);
    if (!properties)
        return std::unexpected(properties.error());
    logger::info(engine::kLogTarget,
                 fmt::format("[Transcribe] Audio: {}s, sample_rate: {}Hz",
                             engine::plain_number(properties->duration), properties->sample_rate));

    const std::vector<SplitCandidate> candidates =
        config.enable_smart_split ? get_split_candidates(*converted, properties->duration, config)
                                  : std::vector<SplitCandidate>{};
    const std::vector<ChunkWindow> windows =
        planned_windows(candidates, config, properties->duration);
    const std::size_t n = windows.size();

    if (cancelled())
        return fail(std::string(kCancelledText), ErrorKind::cancelled);
    engine::report_step(reporter, "extracting",
                        engine::progress_text(engine::progress_codes::kExtractingChunks,
                                              "Extracting audio chunks..."),
                        0.15f, "phases.extracting");

    std::vector<ChunkToTranscribe> chunks;
    chunks.reserve(n);
    for (const ChunkWindow& window : windows) {
        if (cancelled()) {
            // With two or more windows the chunks are files of their own and go at once. With a
            // single window there is no separate chunk, only the converted audio, which is left to
            // the guard.
            if (n >= 2) {
                for (const ChunkToTranscribe& chunk : chunks)
                    temp_files.remove(chunk.path);
            }
            return fail(std::string(kCancelledText), ErrorKind::cancelled);
        }
        if (n <= 1) {
            // The one chunk is the converted audio itself.
            chunks.push_back(ChunkToTranscribe{window.index, *converted, window});
            continue;
        }
        auto chunk_path = extract_chunk(*converted, window, temp_files);
        if (!chunk_path)
            return std::unexpected(chunk_path.error());
        chunks.push_back(ChunkToTranscribe{window.index, std::move(*chunk_path), window});
    }
    return chunks;
}

// Runs `work` for every window on a few threads while this thread reports progress and
// watches for cancellation. The first failure stops the windows not yet started.
Result<void> convert_windows_in_parallel(const std::vector<ChunkWindow>& windows,
                                         const std::vector<fs::path>& paths, const fs::path& input,
                                         const MediaClock& clock, float target_lufs,
                                         engine::ProgressReporter& reporter,
                                         const std::function<bool()>& cancelled) {
    const std::size_t n = windows.size();
    // One slot per window, written while its ffmpeg runs and read by the reporting thread. The
    // vector gets its full size here because atomics cannot be moved, and the workers keep
    // references into it.
    std::vector<std::atomic<double>> done_seconds(n);
    for (auto& d : done_seconds)
        d.store(0.0);
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    std::atomic<bool> stop{false};
    std::mutex failure_mu;
    std::optional<Error> failure;
    // Running windows get the stop flag as their cancel check, so a failure or a user's cancel
    // reaches them too, not just the windows still waiting.
    const std::function<bool()> should_cancel = [&stop] { return stop.load(); };

    const auto worker = [&] {
        // `fetch_add` hands each index to exactly one worker, so no two of them write the same
        // chunk file or progress slot.
        for (std::size_t i = next.fetch_add(1); i < n && !stop.load(); i = next.fetch_add(1)) {
            Result<void> done;
            try {
                done = normalise_window(input, windows[i], n == 1, target_lufs, paths[i],
                                        done_seconds[i], should_cancel, clock);
            } catch (const std::exception& e) {
                // An exception leaving a thread's function would end the whole process, so it is
                // turned into an ordinary failure.
                done = fail(fmt::format("Audio normalization failed: {}", e.what()));
            }
            if (!done) {
                std::lock_guard lock(failure_mu);
                // The failure is stored before `stop` is raised, and only the first is kept:
                // windows stopped because of it report "Cancelled", which would otherwise hide the
                // real cause.
                if (!failure)
                    failure = done.error();
                stop.store(true);
            }
            finished.fetch_add(1);
        }
    };
    // `hardware_concurrency` may return 0 when the count is unknown; at least one is assumed.
    const std::size_t hardware = std::max<unsigned>(1, std::thread::hardware_concurrency());
    const std::size_t parallel = std::min({n, hardware, kMostParallelWindows});
    std::vector<std::thread> threads;
    try {
        // Starts at 1 because `last` below is one of the `parallel` workers: ten windows on four
        // cores make three threads here and that one.
        for (std::size_t t = 1; t < parallel; ++t)
            threads.emplace_back(worker);
    } catch (const std::exception&) {
        // Fewer threads only take longer.
    }
    // This thread reports; one more worker does the windows nobody has taken yet.
    std::thread last(worker);

    double total = 0.0;
    for (const ChunkWindow& w : windows)
        total += std::max(w.end - std::max(w.start, 0.0), 0.0);
    bool was_cancelled = false;
    int last_percent = -1;
    // A failed window raises `stop`, so the loop ends then as well, without waiting for the rest
    // to be counted as finished.
    while (finished.load() < n && !stop.load()) {
        if (cancelled()) {
            was_cancelled = true;
            stop.store(true);
            break;
        }
        double seconds = 0.0;
        // Each window counts for at most its own length, so one that overshoots cannot stand in
        // for another. Windows 0-60 s and 60-120 s with 60 s and 30 s done give 90 of 120, so 75
        // percent, and the bar stands at 0.15 + 0.05 * 0.75 = 0.1875.
        for (std::size_t i = 0; i < n; ++i)
            seconds += std::min(done_seconds[i].load(), windows[i].end - windows[i].start);
        const int p = percent(total > 0.0 ? seconds / total : 0.0);
        if (p != last_percent) {
            last_percent = p;
            reporter.report_progress(
                "extracting",
                engine::percent_progress_text(engine::progress_codes::kNormalizingChunksPercent,
                                              "Normalizing audio chunks", p),
                kExtractingFrom +
                    (kExtractingTo - kExtractingFrom) * static_cast<float>(p) / 100.0f,
                "phases.extracting", std::nullopt, std::nullopt);
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    // The workers use this function's locals by reference, so every way out of the loop must join
    // them before returning. After the joins `failure` can be read without its lock.
    last.join();
    for (std::thread& t : threads)
        t.join();
    // Tested before `failure`, since windows stopped by the user's cancel leave a failure behind
    // as well.
    if (was_cancelled)
        return fail(std::string(kCancelledText), ErrorKind::cancelled);
    if (failure)
        return std::unexpected(*failure);
    return {};
}

}  // namespace

// Writes one window of the input as a normalised MP3, blocking until ffmpeg ends. `whole` decodes
// without the window's bounds. `out_seconds` is updated during the run from ffmpeg's progress
// output and must outlive the call.
Result<void> normalise_window(const fs::path& input, const ChunkWindow& window, bool whole,
                              float target_lufs, const fs::path& chunk,
                              std::atomic<double>& out_seconds,
                              const std::function<bool()>& should_cancel, const MediaClock& clock) {
    Result<std::string> ffmpeg = engine::get_ffmpeg_command();
    if (!ffmpeg)
        return std::unexpected(std::move(ffmpeg.error()));
    std::vector<std::string> args = engine::quiet_ffmpeg_args();
    // ffmpeg then writes its progress as key=value lines to standard output, which is free for
    // that because the audio goes to a file.
    args.insert(args.end(), {"-nostats", "-progress", "pipe:1"});
    // The window's own clock starts at its start: audio that begins later is padded to it.
    const ClockedDecode decode =
        whole ? clocked_decode(clock) : clocked_decode(clock, window.start, window.end);
    // ffmpeg applies input options to the next `-i`, so these must stand before it. The decode
    // filters come first in the chain, so the loudness is measured on audio already set to the
    // window's clock.
    args.insert(args.end(), decode.input_args.begin(), decode.input_args.end());
    args.insert(args.end(), {"-i", engine::media_path_arg(input), "-af",
                             decode.filters + "," + loudnorm_filter(target_lufs)});
    const std::vector<std::string> encode = chunk_encoding_args("mp3");
    args.insert(args.end(), encode.begin(), encode.end());
    args.push_back(engine::media_path_arg(chunk));

    platform::ProcessOptions options;
    options.capture_limit = 16 * 1024;
    // Lines that carry no time leave the last value standing, so the progress does not fall back
    // between two updates.
    options.on_stdout_line = [&out_seconds](std::string_view line) {
        if (std::optional<double> seconds = engine::progress_seconds(line))
            out_seconds.store(*seconds);
    };
    options.should_cancel = should_cancel;
    Result<platform::ProcessOutput> out = platform::run_process(*ffmpeg, std::move(args), options);
    if (!out)
        return std::unexpected(prefixed("FFmpeg loudnorm failed: ", std::move(out.error())));
    // Must come before the exit status: a process stopped on request need not exit with success,
    // and would then be reported as a failed normalisation.
    if (out->cancelled)
        return fail(std::string(kCancelledText), ErrorKind::cancelled);
    if (!out->status.success()) {
        logger::warn(engine::kLogTarget,
                     fmt::format("[Sub:Normalize] Window {} failed exit_code={}", window.index,
                                 engine::exit_code_debug(out->status)));
        return std::unexpected(temp_write_failure("Audio normalization failed", chunk));
    }
    return {};
}

Result<std::vector<ChunkToTranscribe>> prepare_run_chunks(const fs::path& input,
                                                          std::string_view run_uuid,
                                                          const engine::TranscriptionConfig& config,
                                                          TempFileGuard& temp_files,
                                                          engine::ProgressReporter& reporter,
                                                          const std::function<bool()>& cancelled) {
    // A failed probe is no error yet: the serial road takes over with a default clock and probes
    // again after the conversion, where a failure does count.
    Result<AudioProperties> properties = probe_audio_properties(input);
    const MediaClock clock = properties ? properties->clock : MediaClock{};
    // Written as a negated comparison so that a NaN duration takes the serial road too, along with
    // zero and negative ones.
    if (!config.enable_normalization || !properties || !(properties->duration > 0.0))
        return prepare_serially(input, run_uuid, config, temp_files, reporter, cancelled, clock);
    const double duration = properties->duration;
    logger::info(engine::kLogTarget,
                 fmt::format("[Transcribe] Audio: {}s", engine::plain_number(duration)));

    engine::report_step(
        reporter, "analyzing",
        engine::progress_text(engine::progress_codes::kAnalyzingAudio, "Analyzing audio..."), 0.10f,
        "phases.analyzing");
    std::vector<SplitCandidate> candidates;
    // A recording no longer than one target chunk plus the overlap is spared the analysis pass.
    // With a target of 600 s and an overlap of 10 s, a file of 605 s skips it and one of 620 s
    // does not.
    const double one_window = static_cast<double>(config.target_chunk_seconds) +
                              static_cast<double>(config.overlap_seconds);
    if (config.enable_smart_split && duration > one_window) {
        // The reporter belongs to this thread: the pass's progress is read here, not sent
        // from ffmpeg's reader.
        std::atomic<double> analysed{0.0};
        std::atomic<bool> stop{false};
        std::thread pass([&] {
            try {
                // `candidates` is filled on the pass's thread without a lock; this thread must not
                // touch it before the join.
                candidates = get_split_candidates(
                    input, duration, config, clock, [&](double s) { analysed.store(s); },
                    [&] { return stop.load(); });
            } catch (const std::exception& e) {
                // A failed analysis does not end the run: planning goes on with the candidates it
                // has, possibly none.
                logger::warn(engine::kLogTarget,
                             fmt::format("[Sub:VAD] Silence detection failed: {}", e.what()));
            }
            // Stands outside the try block so that it is reached after an exception too; without
            // it the loop below would never end. Positions in the recording are not negative,
            // which leaves -1 free as the end mark.
            analysed.store(-1.0);  // done
        });
        int last_percent = -1;
        bool was_cancelled = false;
        while (analysed.load() >= 0.0) {
            // After a cancel the loop goes on, without asking or reporting again, until the pass
            // has ended: its thread refers to locals of this function and has to be joined before
            // the return.
            if (!was_cancelled && cancelled()) {
                was_cancelled = true;
                stop.store(true);
            }
            const int p = percent(analysed.load() / duration);
            if (p != last_percent && !was_cancelled) {
                last_percent = p;
                engine::report_step(
                    reporter, "analyzing",
                    engine::percent_progress_text(engine::progress_codes::kAnalyzingAudioPercent,
                                                  "Analyzing audio", p),
                    0.10f, "phases.analyzing");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pass.join();
        if (was_cancelled)
            return fail(std::string(kCancelledText), ErrorKind::cancelled);
    }
    const std::vector<ChunkWindow> windows = planned_windows(candidates, config, duration);
    const std::size_t n = windows.size();
    // For short recordings or without smart splitting the loop above did not run, so this is the
    // first look at the cancel check.
    if (cancelled())
        return fail(std::string(kCancelledText), ErrorKind::cancelled);

    std::vector<fs::path> paths;
    paths.reserve(n);
    for (const ChunkWindow& window : windows) {
        // The fresh UUID keeps the names of runs going on at the same time apart, since their
        // window indexes repeat.
        paths.push_back(temp_file_path(fmt::format("tarnwick_transcribe_chunk_{}_{}.mp3",
                                                   window.index, utils::new_uuid_v4())));
        // Registered before ffmpeg creates the file, so the guard knows of half-written chunks
        // too.
        temp_files.add(paths.back());
    }
    engine::report_step(reporter, "extracting",
                        engine::progress_text(engine::progress_codes::kExtractingChunks,
                                              "Extracting audio chunks..."),
                        kExtractingFrom, "phases.extracting");
    if (Result<void> converted = convert_windows_in_parallel(
            windows, paths, input, clock, config.loudness_target_lufs, reporter, cancelled);
        !converted) {
        // All paths are removed, finished chunks included: a run goes on with its full set of
        // windows or not at all.
        for (const fs::path& path : paths)
            temp_files.remove(path);
        return std::unexpected(converted.error());
    }
    std::vector<ChunkToTranscribe> chunks;
    chunks.reserve(n);
    // Windows and paths share their index, so the chunks come out in planned order whichever
    // conversion finished first.
    for (std::size_t i = 0; i < n; ++i)
        chunks.push_back(ChunkToTranscribe{windows[i].index, paths[i], windows[i]});
    return chunks;
}

}  // namespace tarnwick::commands::transcription_core
