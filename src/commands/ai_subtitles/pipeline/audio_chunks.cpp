#include "commands/ai_subtitles/pipeline/audio_chunks.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "commands/ai_subtitles/log_names.h"
#include "commands/transcription_core/audio_preparation.h"
#include "commands/transcription_core/audio_probe.h"
#include "commands/transcription_core/split_points.h"
#include "engine/progress_codes.h"
#include "logger/log.h"
#include "utils/error_wrap.h"

namespace tarnwick::commands::ai_subtitles {

namespace fs = std::filesystem;
namespace tc = transcription_core;

namespace {

constexpr float kExtractingProgress = 0.15f;
// The conversion's share of the bar, between the start of preparing and the cutting.
constexpr float kConvertingFrom = 0.05f;
constexpr float kConvertingTo = 0.12f;
// The pause analysis that follows reads the whole converted file again: its share comes next.
constexpr float kAnalysingTo = 0.15f;
// ffmpeg writes a progress block about twice a second; this keeps a long file's bar calm.
constexpr auto kLeastReportGap = std::chrono::milliseconds(250);

// Reports a pass's progress over the whole file as "<what> (<n>%)" against its duration, on
// the bar between `from` and `to`: only when the percent moves, and a few times a second at
// most.
class ConversionProgress {
  public:
    ConversionProgress(engine::ProgressReporter& reporter, double duration,
                       std::string_view what = "Preparing audio files",
                       std::string_view code = engine::progress_codes::kPreparingAudioPercent,
                       float from = kConvertingFrom, float to = kConvertingTo)
        : reporter_(reporter),
          duration_(duration),
          what_(what),
          code_(code),
          from_(from),
          to_(to) {}

    void operator()(double seconds) {
        if (!(duration_ > 0.0))
            return;
        const double fraction = std::clamp(seconds / duration_, 0.0, 1.0);
        const int percent = static_cast<int>(fraction * 100.0);
        const auto now = std::chrono::steady_clock::now();
        // The end is always shown.
        const bool early = last_sent_ && now - *last_sent_ < kLeastReportGap && percent < 100;
        if (percent <= last_percent_ || early)
            return;
        last_percent_ = percent;
        last_sent_ = now;
        reporter_.report_progress("preparing", engine::percent_progress_text(code_, what_, percent),
                                  from_ + (to_ - from_) * static_cast<float>(fraction),
                                  "phases.preparing", std::nullopt, std::nullopt);
    }

  private:
    engine::ProgressReporter& reporter_;
    double duration_;
    std::string_view what_;
    std::string_view code_;
    float from_;
    float to_;
    int last_percent_ = -1;
    std::optional<std::chrono::steady_clock::time_point> last_sent_;
};

void report_extracting(engine::ProgressReporter& reporter, const engine::ProgressText& message,
                       std::uint32_t current, std::uint32_t total) {
    reporter.report_progress("extracting", message, kExtractingProgress, "phases.extracting",
                             current, total);
}

}  // namespace

Result<void> begin_preparing(engine::ProgressReporter& reporter) {
    reporter.report_progress(
        "preparing",
        engine::progress_text(engine::progress_codes::kPreparingAudio, "Preparing audio files..."),
        0.05f, "phases.preparing", std::nullopt, std::nullopt);
    if (reporter.is_cancelled())
        return fail(std::string(kCancelled), ErrorKind::cancelled);
    return {};
}

Result<PreparedChunks> prepare_audio_chunks(const fs::path& media, std::string_view run_id,
                                            engine::ProgressReporter& reporter,
                                            tc::TempFileGuard& guard) {
    // Preflight, the MP3 conversion and, when the MP3 encoder is missing, the AAC one; both
    // output names are held by the guard.
    // The input's own duration is what the conversion's progress is measured against; without
    // it the conversion runs without a percentage.
    Result<tc::AudioProperties> input = tc::probe_audio_properties(media);
    ConversionProgress progress(reporter, input ? input->duration : 0.0);
    // The same probe gives the input's media clock, which the conversion keeps.
    Result<fs::path> converted = tc::convert_first_audio_with_fallback(
        media, run_id, guard, [&progress](double seconds) { progress(seconds); },
        input ? input->clock : tc::MediaClock{});
    if (!converted)
        return std::unexpected(std::move(converted.error()));

    Result<tc::AudioProperties> properties = tc::probe_audio_properties(*converted);
    if (!properties)
        return std::unexpected(prefixed("Audio probing failed: ", std::move(properties.error())));

    PreparedChunks out;
    out.audio_path = std::move(*converted);
    out.duration = properties->duration;

    // The pass reads the whole file again (most of a minute for an hour of audio): it shows its
    // own progress. A cancel ends its ffmpeg through the run's child scope, and the check
    // before the first cut stops the run.
    const engine::TranscriptionConfig config{};
    ConversionProgress analysed(reporter, out.duration, "Analyzing audio",
                                engine::progress_codes::kAnalyzingAudioPercent, kConvertingTo,
                                kAnalysingTo);
    const std::vector<tc::SplitCandidate> candidates =
        tc::get_split_candidates(out.audio_path, out.duration, config, {},
                                 [&analysed](double seconds) { analysed(seconds); });
    out.windows = tc::compute_smart_chunk_windows(candidates, config, out.duration);
    const auto total = static_cast<std::uint32_t>(out.windows.size());
    logger::info(logger::targets::kAiSubtitles,
                 fmt::format("[Sub:Pipeline] Audio preprocessing complete ({} chunks)", total));

    report_extracting(reporter,
                      engine::progress_text(engine::progress_codes::kExtractingChunks,
                                            "Extracting audio chunks..."),
                      0, total);
    out.chunks.reserve(out.windows.size());
    std::uint32_t done = 0;
    for (const tc::ChunkWindow& window : out.windows) {
        // Each cut is a child process of its own; a cancel between two of them stops here
        // rather than after the whole file is cut.
        if (reporter.is_cancelled())
            return fail(std::string(kCancelled), ErrorKind::cancelled);
        Result<fs::path> chunk = tc::extract_chunk(out.audio_path, window, guard);
        if (!chunk)
            return std::unexpected(
                prefixed("Failed to extract audio chunks: ", std::move(chunk.error())));
        out.chunks.push_back(ExtractedChunk{window.index, std::move(*chunk), window});
        ++done;
        report_extracting(
            reporter,
            engine::counted_progress_text(engine::progress_codes::kExtractingChunksCount,
                                          "Extracting audio chunks", done, total),
            done, total);
    }
    return out;
}

}  // namespace tarnwick::commands::ai_subtitles
