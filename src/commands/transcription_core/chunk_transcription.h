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
#include "commands/transcription_core/kept_chunks.h"
#include "commands/transcription_core/whisper_request.h"
#include "engine/engine_types.h"
#include "platform/http_client.h"
#include "services/whisper/whisper_records.h"
#include "utils/notice.h"
#include "utils/result.h"

namespace tarnwick::commands::transcription_core {

struct ChunkToTranscribe {
    std::uint64_t index = 0;
    std::filesystem::path path{};
    ChunkWindow window{};
};

struct ChunkTranscriptionResult {
    std::uint64_t index = 0;
    Result<services::whisper::WhisperVerboseJson> result;
};

// A chunk that failed for good, for the run's error text.
struct MissingChunk {
    ChunkWindow window{};
    Error error{};
};

// The error of a chunk that was never asked for because another part had failed for good.
inline constexpr std::string_view kNotAskedAfterFailure =
    "not asked: another part had failed for good";
// Its reason (Error::service.reason), by which it is told apart.
inline constexpr std::string_view kNotAskedReason = "not_asked";
// That error.
Error not_asked_error();

// "2 of 8 parts failed (05:00–10:00, 35:00–40:00): " + the first missing chunk's error text
// (spans in chunk order, as minutes and seconds, with hours once a bound reaches one), with
// that error's kind. Chunks not asked after a failure are left out of the count and the spans
// (the retry asks for them all the same). `missing` must not be empty.
Error missing_chunks_error(std::vector<MissingChunk> missing, std::size_t total);

// "05:00", "1:02:03": whole seconds of a media time (negative and NaN as 0).
std::string span_time_text(double seconds);

// What one chunk task runs; it may throw (the chunk is then left out).
using ChunkRequest =
    std::function<Result<services::whisper::WhisperVerboseJson>(const ChunkToTranscribe&)>;

// The launching and collecting loop over any chunk request. The reporter is asked
// is_cancelled before and after each wait for a free slot and given one "transcribing" report
// per chunk whose request returned, as soon as it returned (also while launching); it is
// called from this thread only. `stop`, when given, is asked at the same points: once it says
// true no further chunk is launched (the running ones finish). `max_concurrent` must be at
// least 1.
std::vector<ChunkTranscriptionResult> run_chunk_tasks(const std::vector<ChunkToTranscribe>& chunks,
                                                      std::size_t max_concurrent,
                                                      engine::ProgressReporter& reporter,
                                                      const ChunkRequest& request,
                                                      const std::function<bool()>& stop = {});

// "Transcribing (3/8)": the progress as the chunks answer.
engine::ProgressText transcribing_parts_text(std::uint64_t done, std::uint64_t total);

// "Transcribing (3/8) - the service asked to wait; resuming at 14:05:12": what the progress
// says while the run sits out a rate limit (the local time of `resume_at`).
std::string rate_limit_wait_message(std::string_view progress_message,
                                    std::chrono::system_clock::time_point resume_at);

// The code of a progress report while a speech request goes unanswered (its parameters:
// provider, minutes, attempt, attempts); the interface words it.
inline constexpr std::string_view kSpeechNoAnswerCode = "SPEECH_NO_ANSWER";
// The code of a progress report while a request the service answered with a 5xx is tried
// again (parameters: provider, attempt, attempts).
inline constexpr std::string_view kSpeechBusyCode = "SPEECH_SERVICE_BUSY";
// The code of a progress report while the run sits out a rate limit (parameters: provider,
// time, the local time of day the requests resume).
inline constexpr std::string_view kSpeechRateLimitWaitCode = "SPEECH_RATE_LIMIT_WAIT";

// The notice of rate_limit_wait_message: the service ("Groq") and when the requests resume.
utils::Notice rate_limit_wait_notice(std::string_view provider,
                                     std::chrono::system_clock::time_point resume_at);

// "Transcribing (0/1) - no answer from Groq for 2 min; trying again (2/4)" (or "- Groq is
// busy; trying again (2/4)" after a 5xx): the progress while a request is tried again after
// the service left it unanswered or failed it, and the notice that goes with it.
std::string unanswered_message(std::string_view progress_message,
                               const UnansweredAttempt& silence);
utils::Notice unanswered_notice(const UnansweredAttempt& silence);

// Every chunk through transcribe_chunk_with_retry with the shared client, all of them behind
// one rate-limit gate (the run talks to one service); while the gate holds, the progress says
// so and when the requests resume (with a kSpeechRateLimitWaitCode notice), and while a request is tried again after going unanswered
// it says that (with a kSpeechNoAnswerCode notice). A cancel check, when given, is handed to every request and
// its retries (it is called from the chunk threads, so it must be safe to call from several at
// once and must not throw); without one running chunks always finish. Once a chunk has failed
// for good no further chunk is launched: the run cannot succeed, and those chunks come back
// with kNotAskedAfterFailure. With kept chunks, a chunk kept by an earlier run is answered
// from there without a request, and every new answer is kept.
std::vector<ChunkTranscriptionResult> transcribe_chunks_concurrent(
    const std::vector<ChunkToTranscribe>& chunks, const std::optional<std::string>& language,
    const std::optional<std::string>& prompt, std::string_view api_key,
    engine::ProgressReporter& reporter, const platform::HttpClient& client,
    const engine::SpeechModel& model, const engine::TranscriptionConfig& config,
    const RetryTiming& timing = {}, const platform::CancelCheck& cancelled = {},
    const KeptChunks* kept = nullptr);

}  // namespace tarnwick::commands::transcription_core
