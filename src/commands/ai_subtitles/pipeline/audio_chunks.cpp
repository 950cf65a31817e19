#include "commands/ai_subtitles/pipeline/audio_chunks.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>

#include "commands/ai_subtitles/log_names.h"
#include "commands/transcription_core/audio_preparation.h"
#include "commands/transcription_core/audio_probe.h"
#include "commands/transcription_core/split_points.h"
#include "logger/log.h"

namespace tarnwick::commands::ai_subtitles {

namespace fs = std::filesystem;
namespace tc = transcription_core;

namespace {

constexpr float kExtractingProgress = 0.15f;

void report_extracting(tc::ProgressReporter& reporter, std::string_view message,
                       std::uint32_t current, std::uint32_t total) {
    reporter.report_phase("extracting", message, kExtractingProgress, "phases.extracting", current,
                          total);
}

}  // namespace

Result<void> begin_preparing(tc::ProgressReporter& reporter) {
    reporter.report_phase("preparing", "Preparing audio files...", 0.05f, "phases.preparing",
                          std::nullopt, std::nullopt);
    if (reporter.is_cancelled())
        return fail(std::string(kCancelled));
    return {};
}

Result<PreparedChunks> prepare_audio_chunks(const fs::path& media, std::string_view run_id,
                                            tc::ProgressReporter& reporter,
                                            tc::TempFileGuard& guard) {
    // Preflight, the MP3 conversion and, when the MP3 encoder is missing, the AAC one; both
    // output names are held by the guard.
    Result<fs::path> converted = tc::convert_first_audio_with_fallback(media, run_id, guard);
    if (!converted)
        return std::unexpected(std::move(converted.error()));

    Result<tc::AudioProperties> properties = tc::probe_audio_properties(*converted);
    if (!properties)
        return fail(fmt::format("Audio probing failed: {}", properties.error().message));

    PreparedChunks out;
    out.audio_path = std::move(*converted);
    out.duration = properties->duration;

    const tc::TranscriptionConfig config{};
    const std::vector<tc::SplitCandidate> candidates =
        tc::get_split_candidates(out.audio_path, out.duration, config);
    out.windows = tc::compute_smart_chunk_windows(candidates, config, out.duration);
    const auto total = static_cast<std::uint32_t>(out.windows.size());
    logger::info(logger::targets::kAiSubtitles,
                 fmt::format("[Sub:Pipeline] Audio preprocessing complete ({} chunks)", total));

    report_extracting(reporter, "Extracting audio chunks...", 0, total);
    out.chunks.reserve(out.windows.size());
    std::uint32_t done = 0;
    for (const tc::ChunkWindow& window : out.windows) {
        // Each cut is a child process of its own; a cancel between two of them stops here
        // rather than after the whole file is cut.
        if (reporter.is_cancelled())
            return fail(std::string(kCancelled));
        Result<fs::path> chunk = tc::extract_chunk(out.audio_path, window, guard);
        if (!chunk)
            return fail(fmt::format("Failed to extract audio chunks: {}", chunk.error().message));
        out.chunks.push_back(ExtractedChunk{window.index, std::move(*chunk), window});
        ++done;
        report_extracting(reporter, fmt::format("Extracting audio chunks ({}/{})", done, total),
                          done, total);
    }
    return out;
}

}  // namespace tarnwick::commands::ai_subtitles
