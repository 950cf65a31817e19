#pragma once

// What the stages of one transcribe-with-refine run hand each other: the extracted chunk
// list (one audio file per window, in window order) and each chunk's transcription on the
// media file's timeline.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "commands/transcription_core/chunk_transcription.h"
#include "commands/transcription_core/chunk_windows.h"
#include "services/whisper/whisper_records.h"

namespace tarnwick::commands::ai_subtitles {

// Index, chunk file and window of one extracted chunk.
using ExtractedChunk = transcription_core::ChunkToTranscribe;
using ExtractedChunkList = std::vector<ExtractedChunk>;

struct ChunkPipelineData {
    std::vector<services::whisper::WhisperSegment> segments;  // times on the media timeline
    std::vector<services::whisper::WhisperWord> words;        // times on the media timeline
    std::optional<std::string> audio_uri;                     // the uploaded chunk, if known
    std::string audio_mime_type;                              // the type its upload declared
    std::optional<std::string> language;  // the language the recogniser heard, as it named it
    std::size_t chunk_index = 0;
    transcription_core::ChunkWindow window{};

    bool operator==(const ChunkPipelineData&) const = default;
};

}  // namespace tarnwick::commands::ai_subtitles
