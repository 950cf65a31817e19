#pragma once

// Transcribes the chunks of one media file several at a time: one thread per chunk, never
// more at once than the configuration allows, the next chunk starting as soon as any running
// one ends. Launching stops at the first cancellation seen; chunks already running finish
// with all their retries unless the caller hands in a cancel check for them. Progress counts
// chunks as they finish, in whatever order; results come back in chunk order.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/transcription_core/chunk_windows.h"
#include "commands/transcription_core/engine_types.h"
#include "commands/transcription_core/kept_chunks.h"
#include "subtitles/whisper_records.h"
#include "commands/transcription_core/whisper_request.h"
#include "platform/http_client.h"
#include "utils/result.h"

namespace tarnwick::commands::transcription_core {

struct ChunkToTranscribe {
    std::uint64_t index = 0;
    std::filesystem::path path{};
    ChunkWindow window{};
};

struct ChunkTranscriptionResult {
    std::uint64_t index = 0;
    Result<WhisperVerboseJson> result;
};

// A chunk that failed for good, for the run's error text.
struct MissingChunk {
    ChunkWindow window{};
    Error error{};
};

// The error of a chunk that was never asked for because another part had failed for good.
inline constexpr std::string_view kNotAskedAfterFailure =
    "not asked: another part had failed for good";

// "2 of 8 parts failed (05:00–10:00, 35:00–40:00): " + the first missing chunk's error text
// (spans in chunk order, as minutes and seconds, with hours once a bound reaches one), with
// that error's kind. Chunks not asked after a failure are left out of the count and the spans
// (the retry asks for them all the same). `missing` must not be empty.
Error missing_chunks_error(std::vector<MissingChunk> missing, std::size_t total);

// "05:00", "1:02:03": whole seconds of a media time (negative and NaN as 0).
std::string span_time_text(double seconds);

// What one chunk task runs; it may throw (the chunk is then left out).
using ChunkRequest = std::function<Result<WhisperVerboseJson>(const ChunkToTranscribe&)>;

// The launching and collecting loop over any chunk request. The reporter is asked
// is_cancelled before and after each wait for a free slot and given one "transcribing" report
// per chunk whose request returned, as soon as it returned (also while launching); it is
// called from this thread only. `stop`, when given, is asked at the same points: once it says
// true no further chunk is launched (the running ones finish). `max_concurrent` must be at
// least 1.
std::vector<ChunkTranscriptionResult> run_chunk_tasks(const std::vector<ChunkToTranscribe>& chunks,
                                                      std::size_t max_concurrent,
                                                      ProgressReporter& reporter,
                                                      const ChunkRequest& request,
                                                      const std::function<bool()>& stop = {});

// "Transcribing (3/8) - the service asked to wait; resuming at 14:05:12": what the progress
// says while the run sits out a rate limit (the local time of `resume_at`).
std::string rate_limit_wait_message(std::string_view progress_message,
                                    std::chrono::system_clock::time_point resume_at);

// Every chunk through transcribe_chunk_with_retry with the shared client, all of them behind
// one rate-limit gate (the run talks to one service); while the gate holds, the progress says
// so and when the requests resume. A cancel check, when given, is handed to every request and
// its retries (it is called from the chunk threads, so it must be safe to call from several at
// once and must not throw); without one running chunks always finish. Once a chunk has failed
// for good no further chunk is launched: the run cannot succeed, and those chunks come back
// with kNotAskedAfterFailure. With kept chunks, a chunk kept by an earlier run is answered
// from there without a request, and every new answer is kept.
std::vector<ChunkTranscriptionResult> transcribe_chunks_concurrent(
    const std::vector<ChunkToTranscribe>& chunks, const std::optional<std::string>& language,
    const std::optional<std::string>& prompt, std::string_view api_key, ProgressReporter& reporter,
    const platform::HttpClient& client, const SpeechModel& model, const TranscriptionConfig& config,
    const RetryTiming& timing = {}, const platform::CancelCheck& cancelled = {},
    const KeptChunks* kept = nullptr);

}  // namespace tarnwick::commands::transcription_core
