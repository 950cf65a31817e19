#include "commands/transcription_core/whisper_request.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "commands/api_keys/api_key_store.h"
#include "commands/api_keys/api_key_tests.h"
#include "commands/error_handling/classification.h"
#include "commands/error_handling/retry_delay.h"
#include "commands/transcription_core/ffmpeg_tools.h"
#include "commands/transcription_core/output_files.h"
#include "logger/log.h"
#include "platform/service_origins.h"
#include "utils/strict_json.h"
#include "utils/utf8.h"

namespace tarnwick::commands::transcription_core {

namespace {

namespace eh = error_handling;

// The whole body, or an error once it grows past the cap.
Result<std::string> read_capped_body(platform::HttpResponseStream& stream) {
    std::string body;
    for (;;) {
        auto piece = stream.next_chunk();
        if (!piece)
            return std::unexpected(piece.error());
        if (!*piece)
            return body;
        if (body.size() + (*piece)->size() > kMaxWhisperResponseBytes)
            return fail("response body is larger than 64 MiB");
        body.append(**piece);
    }
}

// What a refusal's status says about the service, for the callers that decide on it.
ErrorKind status_kind(int status) {
    if (status == 401)
        return ErrorKind::invalid_key;
    if (status == 429)
        return ErrorKind::rate_limited;
    if (status >= 500)
        return ErrorKind::unavailable;
    return ErrorKind::other;
}

const utils::JsonNode* member(const utils::JsonNode& node, std::string_view key) {
    return node.is_object() ? node.find(key) : nullptr;
}

}  // namespace

utils::Sleeper& RetryTiming::sleeper_or_real() const {
    return sleeper != nullptr ? *sleeper : utils::real_sleeper();
}

const utils::Clock& RetryTiming::clock_or_real() const {
    return clock != nullptr ? *clock : utils::system_clock();
}

Result<platform::HttpClient> create_whisper_client(bool http1_only) {
    platform::HttpClientOptions options;
    options.user_agent = std::string(kWhisperUserAgent);
    options.timeouts.total = kWhisperRequestTimeout;
    options.http1_only = http1_only;
    return platform::HttpClient::create(std::move(options));
}

std::string whisper_endpoint_url(SpeechProviderKind provider) {
    const platform::ServiceOrigins& origins = platform::service_origins();
    if (provider == SpeechProviderKind::OpenAI)
        return origins.openai + "/v1/audio/transcriptions";
    return origins.groq + "/openai/v1/audio/transcriptions";
}

std::string_view whisper_log_name(SpeechProviderKind provider) {
    return provider == SpeechProviderKind::OpenAI ? "openai" : "groq";
}

std::string chunk_upload_file_name(const std::filesystem::path& chunk_path) {
    const std::string name = chunk_path.filename().native();
    if (name.empty() || name == "." || name == ".." || !utils::is_valid_utf8(name))
        return std::string(kDefaultChunkFileName);
    return name;
}

platform::HttpMultipart build_transcription_form(std::string audio, std::string file_name,
                                                 std::string_view model,
                                                 const std::optional<std::string>& language,
                                                 const std::optional<std::string>& prompt) {
    platform::HttpMultipart form;
    form.parts.push_back(platform::HttpFormPart{.name = "file",
                                                .data = std::move(audio),
                                                .file = std::nullopt,
                                                .filename = std::move(file_name),
                                                .content_type = "audio/m4a"});
    const auto text_part = [&](std::string name, std::string value) {
        form.parts.push_back(
            platform::HttpFormPart{.name = std::move(name), .data = std::move(value)});
    };
    text_part("model", std::string(model));
    text_part("response_format", "verbose_json");
    text_part("timestamp_granularities[]", "word");
    text_part("timestamp_granularities[]", "segment");
    if (language && !language->empty())
        text_part("language", *language);
    if (prompt && !prompt->empty())
        text_part("prompt", *prompt);
    return form;
}

std::string provider_error_code(std::string_view body) {
    auto parsed = utils::parse_json_node(body);
    if (!parsed)
        return "UNKNOWN";
    const utils::JsonNode* decisive = nullptr;
    if (const utils::JsonNode* error = member(*parsed, "error")) {
        for (std::string_view key : {"code", "type", "status"}) {
            if ((decisive = member(*error, key)) != nullptr)
                break;
        }
    }
    if (decisive == nullptr)
        decisive = member(*parsed, "code");
    if (decisive == nullptr)
        decisive = member(*parsed, "status");
    if (decisive == nullptr || !decisive->is_string())
        return "UNKNOWN";
    return decisive->as_string();
}

std::string truncate_error_for_log(std::string_view text, std::size_t limit) {
    if (text.size() <= limit)
        return std::string(text);
    std::string out(text.substr(0, utils::floor_char_boundary(text, limit)));
    out += "...";
    return out;
}

std::string short_duration_text(std::chrono::milliseconds duration) {
    const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
    if (ms < 1000)
        return fmt::format("{}ms", ms);
    std::string out = fmt::format("{}", ms / 1000);
    if (const std::uint64_t fraction = ms % 1000; fraction != 0) {
        std::string digits = fmt::format("{:03}", fraction);
        while (digits.back() == '0')
            digits.pop_back();
        out += "." + digits;
    }
    return out + "s";
}

ChunkAttempt transcribe_chunk_attempt(const platform::HttpClient& client,
                                      const std::filesystem::path& chunk_path,
                                      const SpeechModel& model, std::string_view api_key,
                                      const std::optional<std::string>& language,
                                      const std::optional<std::string>& prompt,
                                      const platform::CancelCheck& cancelled) {
    auto audio = read_whole_file(chunk_path);
    if (!audio)
        return {fail("Failed to read audio file: " + audio.error().message)};
    if (auto usable = api_keys::check_api_key_for_header(api_key); !usable)
        return {fail("API request failed: " + usable.error().message)};

    platform::HttpRequest request;
    request.method = "POST";
    request.url = whisper_endpoint_url(model.provider);
    request.headers.push_back({"Authorization", "Bearer " + std::string(api_key)});
    request.body = build_transcription_form(std::move(*audio), chunk_upload_file_name(chunk_path),
                                            model.model, language, prompt);
    request.cancelled = cancelled;

    auto stream = client.open(request);
    if (!stream) {
        const bool stopped = cancelled && cancelled();
        return {fail("API request failed: " + stream.error().message,
                     stopped ? ErrorKind::cancelled : ErrorKind::other)};
    }

    const int status = stream->status();
    if (status < 200 || status > 299) {
        const std::string body = read_capped_body(*stream).value_or(std::string());
        const std::string code = provider_error_code(body);
        logger::warn(kLogTarget,
                     fmt::format("[Sub:Transcribe] provider request failed provider={} model={} "
                                 "http_status={} error_code={}",
                                 whisper_log_name(model.provider), model.model, status, code));
        ChunkAttempt refused{
            // The provider is named so that an outage reads as the speech service's own.
            fail(fmt::format("API error ({} {}): http_status={} error_code={} provider={}", status,
                             api_keys::http_reason_phrase(status), status, code,
                             whisper_log_name(model.provider)),
                 status_kind(status))};
        if (status == 429 || status == 503) {
            if (const auto value = stream->header("retry-after"))
                refused.retry_after = parse_retry_after(*value, utils::system_clock());
        }
        return refused;
    }

    auto body = read_capped_body(*stream);
    if (!body)
        return {fail("Failed to parse API response: " + body.error().message)};
    auto response = read_whisper_verbose_json(*body);
    if (!response)
        return {fail("Failed to parse API response: " + response.error().message,
                     ErrorKind::bad_answer)};
    return {std::move(response)};
}

Result<WhisperVerboseJson> transcribe_chunk(const platform::HttpClient& client,
                                            const std::filesystem::path& chunk_path,
                                            const SpeechModel& model, std::string_view api_key,
                                            const std::optional<std::string>& language,
                                            const std::optional<std::string>& prompt,
                                            const platform::CancelCheck& cancelled) {
    return transcribe_chunk_attempt(client, chunk_path, model, api_key, language, prompt, cancelled)
        .result;
}

Result<WhisperVerboseJson> transcribe_chunk_with_retry(
    const platform::HttpClient& client, const std::filesystem::path& chunk_path,
    const SpeechModel& model, std::string_view api_key, const std::optional<std::string>& language,
    const std::optional<std::string>& prompt, const TranscriptionConfig& config,
    const RetryTiming& timing, const platform::CancelCheck& cancelled, RateLimitGate* gate) {
    return retry_hinted_attempts(
        [&] {
            return transcribe_chunk_attempt(client, chunk_path, model, api_key, language, prompt,
                                            cancelled);
        },
        config.max_retries, timing, cancelled, gate);
}

Result<WhisperVerboseJson> retry_chunk_attempts(
    const std::function<Result<WhisperVerboseJson>()>& run_attempt, std::uint32_t max_retries,
    const RetryTiming& timing, const platform::CancelCheck& cancelled) {
    return retry_hinted_attempts([&] { return ChunkAttempt{run_attempt()}; }, max_retries, timing,
                                 cancelled);
}

Result<WhisperVerboseJson> retry_hinted_attempts(const std::function<ChunkAttempt()>& run_attempt,
                                                 std::uint32_t max_retries,
                                                 const RetryTiming& timing,
                                                 const platform::CancelCheck& cancelled,
                                                 RateLimitGate* shared_gate) {
    std::optional<RateLimitGate> own_gate;
    if (shared_gate == nullptr)
        own_gate.emplace(timing.sleeper_or_real(), timing.clock_or_real());
    RateLimitGate& gate = shared_gate != nullptr ? *shared_gate : *own_gate;
    const auto wait = [&](std::chrono::milliseconds delay) {
        return sleep_unless_cancelled(timing.sleeper_or_real(), delay, cancelled);
    };
    std::uint32_t attempt = 0;
    std::chrono::milliseconds waited_on_hints{0};
    for (;;) {
        if (!gate.wait_turn(cancelled))
            return fail("Cancelled", ErrorKind::cancelled);
        ChunkAttempt answered = run_attempt();
        auto& result = answered.result;
        const std::uint64_t k = std::uint64_t{attempt} + 1;
        if (result) {
            if (attempt > 0) {
                logger::info(kLogTarget,
                             fmt::format("[Sub:Retry] \u2713 Chunk succeeded on attempt {}/{}", k,
                                         std::uint64_t{max_retries} + 1));
            }
            return std::move(result);
        }
        const std::string& error = result.error().message;
        const eh::ErrorClassification decision = eh::classify_error(error);

        if (const eh::RetryPolicy* policy = decision.retryable()) {
            // The service said when to come back: that wait is its pace, not a failed try.
            if (answered.retry_after) {
                const auto hinted = std::max<std::chrono::milliseconds>(*answered.retry_after,
                                                                        std::chrono::seconds(1));
                if (waited_on_hints + hinted > kMaxRetryAfterPerChunk) {
                    // Asking before the service's time would only spend a try.
                    logger::error(kLogTarget,
                                  fmt::format("[Sub:Retry] \u2717 Service asked to wait {}, past "
                                              "this part's budget | Error: {}",
                                              short_duration_text(hinted),
                                              truncate_error_for_log(error, 80)));
                    return result;
                }
                waited_on_hints += hinted;
                logger::warn(
                    kLogTarget,
                    fmt::format("[Sub:Retry] Service asked to wait | Error: {} "
                                "| Retrying in {}",
                                truncate_error_for_log(error, 80), short_duration_text(hinted)));
                gate.hold_for(hinted);
                continue;
            }
            const std::uint32_t allowed = std::min(max_retries, policy->max_retries);
            if (attempt < allowed) {
                std::optional<std::uint64_t> hint_secs;
                if (answered.retry_after) {
                    hint_secs = static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::seconds>(*answered.retry_after)
                            .count());
                }
                const std::chrono::milliseconds delay =
                    eh::calculate_retry_delay(*policy, attempt, hint_secs, timing.clock_or_real());
                logger::warn(
                    kLogTarget,
                    fmt::format("[Sub:Retry] Attempt {}/{} failed (retryable) | Error: {} | "
                                "Retrying in {}",
                                k, std::uint64_t{allowed} + 1, truncate_error_for_log(error, 80),
                                short_duration_text(delay)));
                if (!wait(delay))
                    return fail("Cancelled", ErrorKind::cancelled);
                ++attempt;
                continue;
            }
            logger::error(
                kLogTarget,
                fmt::format("[Sub:Retry] \u2717 Chunk failed after {} attempts | Last error: {}", k,
                            truncate_error_for_log(error, 100)));
            return result;
        }
        if (const eh::PermanentErrorInfo* permanent = decision.permanent()) {
            logger::error(
                kLogTarget,
                fmt::format("[Sub:Retry] \u2717 Permanent error (non-retryable) | Code: {} | "
                            "Message: {} | Error: {}",
                            permanent->code, permanent->message,
                            truncate_error_for_log(error, 80)));
            return result;
        }
        const eh::ConditionalErrorInfo& conditional = *decision.conditional();
        if (conditional.should_retry && attempt < conditional.max_retries) {
            logger::warn(kLogTarget,
                         fmt::format("[Sub:Retry] Conditional retry {}/{} | Reason: {} | Error: {}",
                                     k, std::uint64_t{conditional.max_retries} + 1,
                                     conditional.reason, truncate_error_for_log(error, 80)));
            if (!wait(std::chrono::seconds(3)))
                return fail("Cancelled", ErrorKind::cancelled);
            ++attempt;
            continue;
        }
        logger::warn(kLogTarget,
                     fmt::format("[Sub:Retry] Conditional error (no more retries) | Reason: {} | "
                                 "Error: {}",
                                 conditional.reason, truncate_error_for_log(error, 80)));
        return result;
    }
}

}  // namespace tarnwick::commands::transcription_core
