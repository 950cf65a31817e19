/*
 * Turns the per-chunk transcriptions into one transcript and decides how the transcribing stage
 * ends. The run settles the outcome first, then joins the seams in place, attaches the audio URIs
 * and assembles last. Assembly only concatenates, so words doubled at a seam would stay doubled if
 * the seams had not been joined before. The first-pass lines are grouped from the words, not from
 * the segments, and both intermediate files carry those lines.
 */
#include "commands/ai_subtitles/pipeline/transcription_assembly.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "commands/transcription_core/seam_join.h"
#include "commands/transcription_core/subtitle_writers.h"
#include "engine/output_files.h"
#include "language_utils/chinese_script.h"
#include "logger/log.h"
#include "platform/run_temp_dir.h"
#include "segmentation/chinese_segments.h"
#include "segmentation/word_segmentation.h"
#include "subtitles/cue.h"
#include "utils/json_text.h"
#include "utils/uuid.h"

namespace tarnwick::commands::ai_subtitles {

namespace fs = std::filesystem;
namespace tc = transcription_core;

Result<void> transcribing_outcome(TranscribingMode mode,
                                  const std::optional<std::string>& upload_task_failure,
                                  const std::optional<Error>& transcription_failure) {
    // Checked first, so it hides a transcription error that came with it. In Streamlined mode an
    // upload failure text is ignored.
    if (mode == TranscribingMode::Joined && upload_task_failure)
        return fail(fmt::format("Upload task failed: {}", *upload_task_failure));
    if (!transcription_failure)
        return {};
    Error failure = *transcription_failure;
    if (mode == TranscribingMode::Joined)
        failure.message = fmt::format("Whisper transcription failed: {}", failure.message);
    return std::unexpected(std::move(failure));
}

void attach_audio_uris(std::vector<ChunkPipelineData>& chunks,
                       std::span<const pre_analysis::ChunkUri> uris) {
    for (ChunkPipelineData& chunk : chunks) {
        // Matches by index value, not by position, so the records may come in any order or with
        // gaps. With two records of one index, the first is used.
        const auto found = std::find_if(
            uris.begin(), uris.end(), [&](const auto& u) { return u.index == chunk.chunk_index; });
        if (found != uris.end()) {
            chunk.audio_uri = found->uri;
            chunk.audio_mime_type = found->mime_type;
        }
    }
}

std::string intermediate_verbose_json(
    const std::vector<services::whisper::WhisperSegment>& pre_segmented,
    const std::vector<services::whisper::WhisperSegment>& segments,
    const std::vector<services::whisper::WhisperWord>& words) {
    // A sorted-key object, so the members come out in name order at every level.
    utils::Json document = utils::Json::object();
    document["pre_segmented"] = services::whisper::segments_to_json(pre_segmented);
    document["segments"] = services::whisper::segments_to_json(segments);
    document["words"] = services::whisper::words_to_json(words);
    return document.dump(2, ' ', false, utils::Json::error_handler_t::replace);
}

Result<void> write_intermediate_files(const fs::path& folder, std::string_view file_id,
                                      TranscriptionAssembly& assembly, tc::TempFileGuard& guard) {
    const fs::path json_path = folder / fmt::format("tarnwick_transcribe_{}.verbose.json", file_id);
    const fs::path srt_path = folder / fmt::format("tarnwick_transcribe_{}.srt", file_id);
    // Goes into the JSON's "segments" only; the first-pass lines are written to both files as they
    // stand.
    const std::vector<services::whisper::WhisperSegment> prepared =
        segmentation::preprocess_segments_for_chinese(assembly.segments);
    // Registered before the write, so that a file left half written by a failure is still the
    // guard's to remove.
    guard.add(json_path);
    if (Result<void> written = engine::write_text_file(
            json_path, intermediate_verbose_json(assembly.pre_segmented, prepared, assembly.words));
        !written) {
        return fail(
            fmt::format("Failed to save transcription result: {}", written.error().message));
    }
    guard.add(srt_path);
    if (Result<void> written =
            engine::write_text_file(srt_path, tc::generate_srt(assembly.pre_segmented));
        !written) {
        return fail(fmt::format("Failed to save SRT: {}", written.error().message));
    }
    // Set only once both files are written; after a failure of either, the assembly keeps the
    // paths it had.
    assembly.verbose_json_path = json_path;
    assembly.srt_path = srt_path;
    return {};
}

std::size_t drop_seam_repeats(std::vector<ChunkPipelineData>& chunks) {
    // Sorting pointers lets the seams be walked in chunk order while the caller's vector keeps its
    // own order.
    std::vector<ChunkPipelineData*> ordered;
    ordered.reserve(chunks.size());
    for (ChunkPipelineData& chunk : chunks)
        ordered.push_back(&chunk);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* a, const auto* b) { return a->chunk_index < b->chunk_index; });
    std::vector<services::whisper::WhisperWord> kept_words;
    std::vector<services::whisper::WhisperSegment> kept_segments;
    std::size_t dropped = 0;
    for (ChunkPipelineData* chunk : ordered) {
        // The sizes before the join mark where this chunk's share begins. With 100 words kept
        // before and 117 after, the chunk gets back entries 100 to 116, 17 words. This relies on
        // the join leaving the number of earlier entries as it was.
        const std::size_t words_from = kept_words.size();
        const std::size_t segments_from = kept_segments.size();
        // The chunk's own lists are given up here and must not be read until the two assigns below
        // have refilled them.
        dropped += tc::join_at_seam(kept_segments, kept_words, std::move(chunk->segments),
                                    std::move(chunk->words));
        chunk->words.assign(kept_words.begin() + static_cast<std::ptrdiff_t>(words_from),
                            kept_words.end());
        chunk->segments.assign(kept_segments.begin() + static_cast<std::ptrdiff_t>(segments_from),
                               kept_segments.end());
    }
    if (dropped > 0) {
        logger::info(logger::targets::kAiSubtitles,
                     fmt::format("[Sub:Pipeline] Dropped {} words heard by two chunks", dropped));
    }
    return dropped;
}

Result<TranscriptionAssembly> assemble_transcription(const std::vector<ChunkPipelineData>& chunks,
                                                     tc::TempFileGuard& guard) {
    // Sorts for itself, since the seam step leaves the caller's order alone. Chunks with equal
    // indexes keep the order they came in.
    std::vector<const ChunkPipelineData*> ordered;
    ordered.reserve(chunks.size());
    for (const ChunkPipelineData& chunk : chunks)
        ordered.push_back(&chunk);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* a, const auto* b) { return a->chunk_index < b->chunk_index; });

    TranscriptionAssembly out;
    for (const ChunkPipelineData* chunk : ordered) {
        out.segments.insert(out.segments.end(), chunk->segments.begin(), chunk->segments.end());
        out.words.insert(out.words.end(), chunk->words.begin(), chunk->words.end());
    }
    logger::info(logger::targets::kAiSubtitles, "[Sub:Pipeline] Speech recognition data ready");

    const std::vector<segmentation::SubtitleSegment> lines =
        segmentation::pre_segment_words(out.words, segmentation::kRunSegmentLimits);
    out.pre_segmented = subtitles::cues_as<services::whisper::WhisperSegment>(std::span(lines));
    logger::info(logger::targets::kAiSubtitles, "[Sub:PreSegment] Subtitle segmentation complete");

    // A fresh id for each call keeps runs that share the folder from replacing each other's files.
    // A failed write fails the whole assembly, even though the transcript in memory is complete.
    if (Result<void> written =
            write_intermediate_files(platform::run_temp_dir(), utils::new_uuid_v4(), out, guard);
        !written) {
        return std::unexpected(written.error());
    }
    return out;
}

}  // namespace tarnwick::commands::ai_subtitles
