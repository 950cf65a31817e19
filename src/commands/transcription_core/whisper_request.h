#pragma once

// One audio chunk sent to a Whisper-style transcription service (OpenAI or Groq) through its
// client (services/whisper/), and the retry loop around it that follows the provider error
// policy.
// The key travels only in the Authorization header, which nothing here or in the HTTP layer
// ever logs; error texts and log lines carry the status and the provider's error code, never
// the response body.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/transcription_core/rate_limit_gate.h"
#include "engine/engine_types.h"
#include "platform/http_client.h"
#include "services/whisper/whisper_client.h"
#include "services/whisper/whisper_records.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace tarnwick::commands::transcription_core {

inline constexpr std::string_view kWhisperUserAgent = "Mozilla/5.0 Tarnwick/1.0";
inline constexpr std::chrono::seconds kWhisperRequestTimeout{120};
// A transcription answer is a few megabytes at most; anything larger is not one.
inline constexpr std::size_t kMaxWhisperResponseBytes = services::whisper::kMaxAnswerBytes;
inline constexpr std::string_view kDefaultChunkFileName = "audio.m4a";

// The waits between attempts and the clock that jitters them; nullptr means the real ones.
struct RetryTiming {
    utils::Sleeper* sleeper = nullptr;
    const utils::Clock* clock = nullptr;

    utils::Sleeper& sleeper_or_real() const;
    const utils::Clock& clock_or_real() const;
};

// The client of one run: the user agent above and 120 s for each whole request; HTTP/1.1
// only when asked.
Result<platform::HttpClient> create_whisper_client(bool http1_only = false);

// The service origin (a setting) and the fixed path: "/v1/audio/transcriptions" for OpenAI,
// "/openai/v1/audio/transcriptions" for Groq (services/whisper builds every address).
std::string whisper_endpoint_url(engine::SpeechProviderKind provider);
// "openai" / "groq", as log lines name the provider.
std::string_view whisper_log_name(engine::SpeechProviderKind provider);

// The chunk file's own name when it has one that is valid UTF-8, else "audio.m4a".
std::string chunk_upload_file_name(const std::filesystem::path& chunk_path);

// file, model, response_format, timestamp_granularities[] (word, then segment), and language
// and prompt when given and not empty. The file part is always declared "audio/m4a".
platform::HttpMultipart build_transcription_form(std::string audio, std::string file_name,
                                                 std::string_view model,
                                                 const std::optional<std::string>& language,
                                                 const std::optional<std::string>& prompt);

// The provider's error code in an error body: error.code, error.type, error.status, code,
// status, the first present key deciding; "UNKNOWN" when that is not a string, or for a body
// that is not JSON or names none of them.
std::string provider_error_code(std::string_view body);

// At most `limit` bytes of the text, cut back to a character boundary, "..." marking a cut.
std::string truncate_error_for_log(std::string_view text, std::size_t limit);

// "5s", "7.5s", "2.134s"; below a second "850ms".
std::string short_duration_text(std::chrono::milliseconds duration);

// One attempt's answer, with the wait the service asked for when it refused with a 429 or 503
// and a readable Retry-After.
struct ChunkAttempt {
    Result<services::whisper::WhisperVerboseJson> result;
    std::optional<std::chrono::milliseconds> retry_after{};
};

// One attempt. Errors: "Failed to read audio file: ...", "API request failed: ...",
// "API error (<status> <reason>): http_status=<status> error_code=<code>",
// "Failed to parse API response: ...". A cancel check, when given, aborts the transfer
// ("API request failed: Cancelled"). The error's kind says what the service did: a refused
// key, a rate limit (429), a service down (5xx), an unreadable answer, a cancel.
Result<services::whisper::WhisperVerboseJson> transcribe_chunk(
    const platform::HttpClient& client, const std::filesystem::path& chunk_path,
    const engine::SpeechModel& model, std::string_view api_key,
    const std::optional<std::string>& language, const std::optional<std::string>& prompt,
    const platform::CancelCheck& cancelled = {});
// The same, keeping the service's Retry-After.
ChunkAttempt transcribe_chunk_attempt(const platform::HttpClient& client,
                                      const std::filesystem::path& chunk_path,
                                      const engine::SpeechModel& model, std::string_view api_key,
                                      const std::optional<std::string>& language,
                                      const std::optional<std::string>& prompt,
                                      const platform::CancelCheck& cancelled = {});

// A request the service took and left unanswered within its time, told as the next attempt
// starts: the service ("Groq"), how long it was silent (whole minutes, at least one), the
// attempt now under way and how many there may be.
struct UnansweredAttempt {
    std::string provider;
    std::uint32_t minutes = 0;
    std::uint32_t attempt = 0;
    std::uint32_t attempts = 0;
    // The service answered, with a 5xx (it is overloaded or failing), rather than leaving the
    // request unanswered; `minutes` then means nothing.
    bool busy = false;

    bool operator==(const UnansweredAttempt&) const = default;
};
// Told each silence, and nothing once an attempt after it answered or the loop ended. Called
// from the thread that runs the attempts.
using UnansweredObserver = std::function<void(const std::optional<UnansweredAttempt>&)>;

// The retry loop over any attempt: runs `attempt` until it succeeds or the error policy says
// stop, with `max_retries` capping the retries of retryable errors. A cancel check, when
// given, is asked before each retry and during its wait; once it answers true the loop ends
// with "Cancelled".
Result<services::whisper::WhisperVerboseJson> retry_chunk_attempts(
    const std::function<Result<services::whisper::WhisperVerboseJson>()>& attempt,
    std::uint32_t max_retries, const RetryTiming& timing = {},
    const platform::CancelCheck& cancelled = {});

// The loop over attempts that may carry a Retry-After. What to do with a failure is decided by
// its kind and the service's detail (error_handling::classify_service_error), never its text;
// a cancelled attempt ends the loop at once. A retryable refusal with one waits that
// long (at least a second) without using up a retry, while the chunk's waits on them stay
// within kMaxRetryAfterPerChunk; one that would go past it ends the chunk with its error. The
// wait is set on the gate, which every attempt passes first, so the other chunks of the run
// hold their next request as well.
// Without a gate the loop uses its own.
Result<services::whisper::WhisperVerboseJson> retry_hinted_attempts(
    const std::function<ChunkAttempt()>& attempt, std::uint32_t max_retries,
    const RetryTiming& timing = {}, const platform::CancelCheck& cancelled = {},
    RateLimitGate* gate = nullptr, const UnansweredObserver& unanswered = {});

// Attempts until one succeeds or the error policy says stop; the configuration's max_retries
// caps the retries of retryable errors (a conditional error has its own cap). Returns the
// last attempt's full error text. Retry-After waits go through the gate (see
// retry_hinted_attempts).
Result<services::whisper::WhisperVerboseJson> transcribe_chunk_with_retry(
    const platform::HttpClient& client, const std::filesystem::path& chunk_path,
    const engine::SpeechModel& model, std::string_view api_key,
    const std::optional<std::string>& language, const std::optional<std::string>& prompt,
    const engine::TranscriptionConfig& config, const RetryTiming& timing = {},
    const platform::CancelCheck& cancelled = {}, RateLimitGate* gate = nullptr,
    const UnansweredObserver& unanswered = {});

}  // namespace tarnwick::commands::transcription_core
