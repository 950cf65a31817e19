#pragma once

// Where the chunks of a recording begin and end, and cutting one chunk out of the prepared
// audio. Each cut lands on the midpoint of a pause near its ideal position (one target length
// after the previous cut): within 30 s of it, else within 60 s (a window stays under one and a
// half target lengths); without a pause, on the quietest moment within 30 s or the ideal
// position itself, and that blind cut is logged. A short remainder at the end joins the last
// window.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/transcription_core/split_points.h"
#include "commands/transcription_core/temp_files.h"
#include "engine/engine_types.h"
#include "utils/result.h"

namespace tarnwick::commands::transcription_core {

struct ChunkWindow {
    std::uint64_t index = 0;  // position in the list; also names the chunk file
    double start = 0.0;       // seconds in the audio file
    double end = 0.0;

    bool operator==(const ChunkWindow&) const = default;
};

// Windows for audio of `duration` seconds with the configuration's target length and
// overlap. Neighbouring windows touch or overlap; the first starts at 0 and the last ends
// at `duration`. NaN and an endless duration give no windows. Never fails.
std::vector<ChunkWindow> compute_smart_chunk_windows(const std::vector<SplitCandidate>& candidates,
                                                     const engine::TranscriptionConfig& config,
                                                     double duration);

// The encoder arguments of a chunk file with `extension`: 16 kHz mono at 64 kb/s, MP3 for
// "mp3" and AAC for anything else.
std::vector<std::string> chunk_encoding_args(std::string_view extension);

// Cuts one window of `audio` into "tarnwick_transcribe_chunk_<index>_<uuid>.<ext>" in the
// temporary folder (the extension is the input's, or "m4a"), decoded and encoded again so that
// the chunk's first sample is the window's start. The chunk file is handed to `guard` before
// ffmpeg starts. Errors: the not-found text, "ffmpeg chunk
// split failed: <system error>", "ffmpeg chunk <index> split failed".
Result<std::filesystem::path> extract_chunk(const std::filesystem::path& audio,
                                            const ChunkWindow& window, TempFileGuard& guard);

}  // namespace tarnwick::commands::transcription_core
