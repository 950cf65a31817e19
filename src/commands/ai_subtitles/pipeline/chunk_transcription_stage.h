#pragma once

// The transcribing stage of a transcribe-with-refine run: every extracted chunk through the
// Whisper-style service the speech model names (with the user's stored key for it), the
// answers moved onto the media file's timeline, and the decision whether the run may go on.
// It goes on only when no chunk is missing: a chunk is missing when its request failed, its
// task died, or it came back with text or segments but no words. A chunk answered with
// nothing at all (no words, no segments, blank text) is silence and counts as done. The
// chunks that are not missing are kept for the subtask's retry.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/ai_subtitles/model/task_records.h"
#include "commands/ai_subtitles/pipeline/pipeline_types.h"
#include "commands/transcription_core/chunk_transcription.h"
#include "commands/transcription_core/kept_chunks.h"
#include "engine/engine_types.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

// (chunk index, uploaded-file URI) of the chunks the upload track has placed.
using ChunkAudioUris = std::vector<std::pair<std::size_t, std::string>>;

// Where a subtask's transcribed chunks wait for its retry (kept_chunks_folder_of).
std::optional<std::filesystem::path> kept_chunks_folder(const SubTask& subtask);

// The kept chunks of a pipeline run on `media` with the speech model: only answers that do
// not count as missing are kept.
transcription_core::KeptChunks pipeline_kept_chunks(const std::filesystem::path& folder,
                                                    const std::filesystem::path& media,
                                                    std::string_view model);

// Errors: "<OpenAI|Groq> API key not configured. Please set it in Settings first.",
// "Failed to create HTTP client: ...", "Transcription failed: ..." (no chunk has words),
// "<k> of <n> parts failed (<spans>): <first cause>" (some chunks missing), and "Cancelled"
// when the reporter's cancellation was seen; a cancellation also aborts the requests under
// way. At most three requests are in flight; the chunk files are left as they are. With kept
// chunks, those kept by an earlier run are not asked for again.
Result<std::vector<ChunkPipelineData>> transcribe_chunks_per_chunk(
    const ExtractedChunkList& chunks, const ChunkAudioUris& audio_uris,
    std::string_view speech_model, engine::ProgressReporter& reporter,
    const transcription_core::KeptChunks* kept = nullptr);

// The decision over the engine's results (in chunk order) for the given chunk list: a chunk of
// the list without a result is one whose task died, and counts as missing.
Result<std::vector<ChunkPipelineData>> collect_chunk_results(
    const ExtractedChunkList& chunks,
    std::vector<transcription_core::ChunkTranscriptionResult> results,
    const ChunkAudioUris& audio_uris);

}  // namespace tarnwick::commands::ai_subtitles
