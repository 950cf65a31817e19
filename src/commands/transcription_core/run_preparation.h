#pragma once

// The audio a transcription run sends, made from its input: the chunk files of its windows.
//
// With loudness normalisation (the application's setting) the run does not wait for one
// whole-file loudness pass before it can even look for pauses. One fast pass over the input
// finds the pauses (get_split_candidates);
// the windows are placed on them; then every window is cut, normalised and encoded on its own
// (its first sample exactly at its start), several windows at once. The loudness filter works
// on a few seconds at a time, so a window comes out as the whole-file pass would have made it,
// bar its first seconds. Progress comes from ffmpeg's own progress output against the known
// duration, as the messages "Analyzing audio (<n>%)" and "Normalizing audio chunks (<n>%)". An
// input whose duration cannot be read, and a run without normalisation, take the serial road:
// convert the whole file, look for pauses in it, cut the windows one by one.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/transcription_core/chunk_transcription.h"
#include "commands/transcription_core/media_clock.h"
#include "commands/transcription_core/split_points.h"
#include "commands/transcription_core/temp_files.h"
#include "engine/engine_types.h"
#include "engine/ffmpeg_tools.h"  // progress_seconds
#include "utils/result.h"

namespace tarnwick::commands::transcription_core {

// One window of the input cut, normalised and encoded as a 16 kHz mono MP3 chunk. `whole`:
// the window is the whole input (no cut). `out_seconds` follows ffmpeg's progress.
// Errors: the not-found text, "FFmpeg loudnorm failed: <system error>", "Audio normalization
// failed", "Cancelled" when `should_cancel` ended it.
// `clock` is the input's media clock.
Result<void> normalise_window(const std::filesystem::path& input, const ChunkWindow& window,
                              bool whole, float target_lufs, const std::filesystem::path& chunk,
                              std::atomic<double>& out_seconds,
                              const std::function<bool()>& should_cancel,
                              const MediaClock& clock = {});

// The chunks of a run, in window order: with `config.enable_normalization` and a readable
// input duration the windowed road above, otherwise the serial one. The input is probed once;
// its media clock serves every decode of it. The reporter and
// `cancelled` are used from this thread only; every file made is held by `temp_files`.
// Errors: those of the conversion and the chunk cuts, and "Cancelled".
Result<std::vector<ChunkToTranscribe>> prepare_run_chunks(const std::filesystem::path& input,
                                                          std::string_view run_uuid,
                                                          const engine::TranscriptionConfig& config,
                                                          TempFileGuard& temp_files,
                                                          engine::ProgressReporter& reporter,
                                                          const std::function<bool()>& cancelled);

}  // namespace tarnwick::commands::transcription_core
