#pragma once

// The first two stages of a run: the media file's first audio stream becomes one small speech
// file (16 kHz mono, MP3, or AAC when the MP3 encoder is missing), which is then cut at pauses
// into chunks of about five minutes, one after another. Every file made here is handed to the
// run's TempFileGuard before ffmpeg writes it, so the caller's guard removes them all however
// the run ends.

#include <filesystem>
#include <string_view>
#include <vector>

#include "commands/ai_subtitles/pipeline/pipeline_types.h"
#include "commands/transcription_core/chunk_windows.h"
#include "commands/transcription_core/temp_files.h"
#include "engine/engine_types.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

struct PreparedChunks {
    std::filesystem::path audio_path;  // the prepared speech file
    double duration = 0.0;             // seconds, as probed from the prepared file
    std::vector<transcription_core::ChunkWindow> windows;
    ExtractedChunkList chunks;  // one per window, in window order
};

// Reports the "preparing" phase and asks for cancellation once: "Cancelled" when it was
// asked for. The driver calls it before it resolves the Gemini key and makes the run id.
Result<void> begin_preparing(engine::ProgressReporter& reporter);

// Checks that the media has audio, converts it to "tarnwick_pipeline_<run_id>_converted.mp3"
// (".m4a" after the AAC fallback), probes its duration, places the windows and cuts one
// chunk file per window. Cancellation is asked before each cut and ends the stage with
// "Cancelled". Errors: the preflight's text unchanged, "Audio conversion failed: ...",
// "Audio probing failed: ...", "Failed to extract audio chunks: ...".
Result<PreparedChunks> prepare_audio_chunks(const std::filesystem::path& media,
                                            std::string_view run_id,
                                            engine::ProgressReporter& reporter,
                                            transcription_core::TempFileGuard& guard);

}  // namespace tarnwick::commands::ai_subtitles
