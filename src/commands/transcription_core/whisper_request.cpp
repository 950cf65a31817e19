/*
 * Sends one audio chunk to the speech service and decides after each failure whether, and when, to
 * ask again. An attempt reads the chunk from disk, checks the key, posts the form and turns the
 * reply into a parsed answer or an error whose kind and service detail steer what follows. The
 * retrying entry points wrap their attempt in a callable and end in retry_hinted_attempts, the
 * loop that keeps the counts, the waits and the notices. A wait named by the service is set on a
 * gate that several chunks may share, while a backoff delay holds up only the loop that chose it.
 */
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
#include "engine/ffmpeg_tools.h"
#include "engine/output_files.h"
#include "error_handling/classification.h"
#include "error_handling/retry_delay.h"
#include "logger/log.h"
#include "platform/service_origins.h"
#include "services/whisper/whisper_client.h"
#include "services/whisper/whisper_errors.h"
#include "utils/strict_json.h"
#include "utils/utf8.h"

namespace tarnwick::commands::transcription_core {

namespace {

namespace eh = error_handling;
namespace ws = services::whisper;

ws::Provider service_of(engine::SpeechProviderKind provider) {
    return provider == engine::SpeechProviderKind::OpenAI ? ws::Provider::openai
                                                          : ws::Provider::groq;
}

// Whole minutes of a silence, at least one: "for 0 min" would say nothing.
std::uint32_t silent_minutes(std::chrono::steady_clock::duration silent) {
    // Rounds to the nearest minute rather than down: 100 s becomes 2, while 20 s becomes 0 and is
    // then raised to 1.
    const auto minutes = std::chrono::round<std::chrono::minutes>(silent).count();
    return static_cast<std::uint32_t>(std::max<std::int64_t>(minutes, 1));
}

}  // namespace

// The pointers are borrowed, so a sleeper or clock given by the caller has to outlive the loop
// that uses it.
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

std::string whisper_endpoint_url(engine::SpeechProviderKind provider) {
    return ws::transcriptions_url(service_of(provider));
}

std::string_view whisper_log_name(engine::SpeechProviderKind provider) {
    return ws::provider_id(service_of(provider));
}

std::string chunk_upload_file_name(const std::filesystem::path& chunk_path) {
    const std::string name = chunk_path.filename().native();
    // A path ending in a slash has an empty file name, and "." and ".." name folders, so none of
    // these can serve as the name of the uploaded file.
    if (name.empty() || name == "." || name == ".." || !utils::is_valid_utf8(name))
        return std::string(kDefaultChunkFileName);
    return name;
}

// The audio and the file name are taken by value and moved on, so a caller that moves its buffer
// in pays for no second copy of the chunk here.
platform::HttpMultipart build_transcription_form(std::string audio, std::string file_name,
                                                 std::string_view model,
                                                 const std::optional<std::string>& language,
                                                 const std::optional<std::string>& prompt) {
    return ws::transcription_form(std::move(audio), std::move(file_name), model, language, prompt);
}

std::string provider_error_code(std::string_view body) {
    return ws::error_code(body);
}

std::string truncate_error_for_log(std::string_view text, std::size_t limit) {
    if (text.size() <= limit)
        return std::string(text);
    // The limit counts the kept text only, so the result can be three bytes longer. With a limit
    // of 80 and a two-byte character starting at the 80th byte, that character is dropped whole:
    // 79 bytes stay, followed by "...".
    std::string out(text.substr(0, utils::floor_char_boundary(text, limit)));
    out += "...";
    return out;
}

std::string short_duration_text(std::chrono::milliseconds duration) {
    // A negative duration counts as zero and reads "0ms".
    const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
    if (ms < 1000)
        return fmt::format("{}ms", ms);
    std::string out = fmt::format("{}", ms / 1000);
    if (const std::uint64_t fraction = ms % 1000; fraction != 0) {
        // The padding keeps the place of the digits: 2050 ms leaves a fraction of 50, written
        // "050" and trimmed to "05", which gives "2.05s". Without it the text would be "2.5s". The
        // trimming stops by itself because a fraction other than zero has at least one digit that
        // is not '0'.
        std::string digits = fmt::format("{:03}", fraction);
        while (digits.back() == '0')
            digits.pop_back();
        out += "." + digits;
    }
    return out + "s";
}

// Reads the file anew on each call, since the bytes are moved into the form and gone afterwards.
// The chunk file must therefore stay in place until the last retry is over.
ChunkAttempt transcribe_chunk_attempt(const platform::HttpClient& client,
                                      const std::filesystem::path& chunk_path,
                                      const engine::SpeechModel& model, std::string_view api_key,
                                      const std::optional<std::string>& language,
                                      const std::optional<std::string>& prompt,
                                      const platform::CancelCheck& cancelled) {
    auto audio = engine::read_whole_file(chunk_path);
    if (!audio)
        return {fail("Failed to read audio file: " + audio.error().message)};
    // A key that cannot stand in a header ends the attempt here, before a request is made.
    if (auto usable = api_keys::check_api_key_for_header(api_key); !usable)
        return {fail("API request failed: " + usable.error().message)};

    const ws::Provider service = service_of(model.provider);
    auto answer = ws::post_transcription(
        client, service, api_key,
        build_transcription_form(std::move(*audio), chunk_upload_file_name(chunk_path), model.model,
                                 language, prompt),
        cancelled);
    // The client's error is handed on unchanged, because the retry loop tells a cancel or an
    // unanswered request by its kind and detail.
    if (!answer)
        return {std::unexpected(std::move(answer.error()))};

    const int status = answer->status;
    if (!answer->is_success()) {
        ServiceDetail detail = ws::read_error_detail(service, status, answer->body, answer->headers,
                                                     utils::system_clock());
        const std::string code = provider_error_code(answer->body);
        logger::warn(engine::kLogTarget,
                     fmt::format("[Sub:Transcribe] provider request failed provider={} model={} "
                                 "http_status={} error_code={}",
                                 whisper_log_name(model.provider), model.model, status, code));
        // The kind and the wait are taken out before the detail is moved into the error below.
        // Reading them later would look at a moved-from object.
        const ErrorKind kind = ws::error_kind(detail);
        const std::optional<std::chrono::milliseconds> wait = detail.retry_delay;
        // The provider is named so that an outage reads as the speech service's own.
        return {std::unexpected(
                    Error(fmt::format("API error ({} {}): http_status={} error_code={} provider={}",
                                      status, api_keys::http_reason_phrase(status), status, code,
                                      whisper_log_name(model.provider)),
                          kind, std::move(detail))),
                wait};
    }

    // A success status is not enough: a body that cannot be read as a transcription becomes a
    // bad_answer error, which the loop classifies like any other failure.
    auto response = services::whisper::read_whisper_verbose_json(answer->body);
    if (!response)
        return {fail("Failed to parse API response: " + response.error().message,
                     ErrorKind::bad_answer)};
    return {std::move(response)};
}

// Drops only the separate wait. After a refusal the service detail inside the error still holds
// the same delay.
Result<services::whisper::WhisperVerboseJson> transcribe_chunk(
    const platform::HttpClient& client, const std::filesystem::path& chunk_path,
    const engine::SpeechModel& model, std::string_view api_key,
    const std::optional<std::string>& language, const std::optional<std::string>& prompt,
    const platform::CancelCheck& cancelled) {
    return transcribe_chunk_attempt(client, chunk_path, model, api_key, language, prompt, cancelled)
        .result;
}

Result<services::whisper::WhisperVerboseJson> transcribe_chunk_with_retry(
    const platform::HttpClient& client, const std::filesystem::path& chunk_path,
    const engine::SpeechModel& model, std::string_view api_key,
    const std::optional<std::string>& language, const std::optional<std::string>& prompt,
    const engine::TranscriptionConfig& config, const RetryTiming& timing,
    const platform::CancelCheck& cancelled, RateLimitGate* gate,
    const UnansweredObserver& unanswered) {
    // The callable refers to this function's arguments instead of copying them, which holds
    // because the loop has finished before this returns.
    return retry_hinted_attempts(
        [&] {
            return transcribe_chunk_attempt(client, chunk_path, model, api_key, language, prompt,
                                            cancelled);
        },
        config.max_retries, timing, cancelled, gate, unanswered);
}

// An attempt wrapped here carries no wait from the service, so the loop never enters its branch
// for such waits, and each retry counts as a used try.
Result<services::whisper::WhisperVerboseJson> retry_chunk_attempts(
    const std::function<Result<services::whisper::WhisperVerboseJson>()>& run_attempt,
    std::uint32_t max_retries, const RetryTiming& timing, const platform::CancelCheck& cancelled) {
    return retry_hinted_attempts([&] { return ChunkAttempt{run_attempt()}; }, max_retries, timing,
                                 cancelled);
}

// Each round passes the gate, runs one attempt and then either starts over or leaves through
// `end`. The order of the tests matters: a cancel comes first, then a wait named by the service,
// then the policy's retryable, permanent and conditional cases.
Result<services::whisper::WhisperVerboseJson> retry_hinted_attempts(
    const std::function<ChunkAttempt()>& run_attempt, std::uint32_t max_retries,
    const RetryTiming& timing, const platform::CancelCheck& cancelled, RateLimitGate* shared_gate,
    const UnansweredObserver& unanswered) {
    // Built only when no gate is shared, and declared outside the loop so that the reference taken
    // below stays valid for every round.
    std::optional<RateLimitGate> own_gate;
    if (shared_gate == nullptr)
        own_gate.emplace(timing.sleeper_or_real(), timing.clock_or_real());
    RateLimitGate& gate = shared_gate != nullptr ? *shared_gate : *own_gate;
    const auto wait = [&](std::chrono::milliseconds delay) {
        return sleep_unless_cancelled(timing.sleeper_or_real(), delay, cancelled);
    };
    // A silence told stays told until an attempt answers or the loop ends.
    bool silence_told = false;
    // An empty notice goes out only after a silence was told, so the observer is never asked to
    // clear something it did not show. Repeated silences are each told, because their attempt
    // numbers differ.
    const auto tell = [&](const std::optional<UnansweredAttempt>& silence) {
        if (!unanswered || (!silence && !silence_told))
            return;
        silence_told = silence.has_value();
        unanswered(silence);
    };
    // Every way out of the loop passes through here, so that a notice of silence does not remain
    // after a success, a final failure or a cancel.
    const auto end = [&](Result<services::whisper::WhisperVerboseJson> result) {
        tell(std::nullopt);
        return result;
    };
    // Counts the retries used, starting at zero. Waits named by the service leave it alone and are
    // summed separately, for this chunk only.
    std::uint32_t attempt = 0;
    std::chrono::milliseconds waited_on_hints{0};
    for (;;) {
        // The gate comes before the first request too, so a hold set by another chunk also keeps
        // back a chunk that has not asked yet.
        if (!gate.wait_turn(cancelled))
            return end(fail("Cancelled", ErrorKind::cancelled));
        // Taken after the gate, so time spent waiting for a turn is not counted as the service's
        // silence.
        const auto asked_at = std::chrono::steady_clock::now();
        ChunkAttempt answered = run_attempt();
        auto& result = answered.result;
        // Widened before the addition, so the number in the log lines cannot wrap even at the
        // largest 32-bit retry count.
        const std::uint64_t k = std::uint64_t{attempt} + 1;
        if (result) {
            if (attempt > 0) {
                logger::info(engine::kLogTarget,
                             fmt::format("[Sub:Retry] \u2713 Chunk succeeded on attempt {}/{}", k,
                                         std::uint64_t{max_retries} + 1));
            }
            return end(std::move(result));
        }
        // Tested before the classification, so a cancel is neither weighed for a retry nor logged
        // as a failure.
        if (result.error().is(ErrorKind::cancelled))
            return end(std::move(result));
        // Refers into the result, so the log lines that use it must come before the result is
        // moved out.
        const std::string& error = result.error().message;
        const bool silent = ws::is_unanswered(result.error());
        // A 5xx is waited out like a silence, and told on the card just as visibly.
        const bool busy = !silent && result.error().service.http_status >= 500;
        // Another sort of failure, such as a 429, takes back an earlier notice, which no longer
        // describes what the loop is waiting for.
        if (!silent && !busy)
            tell(std::nullopt);
        const eh::ErrorClassification decision = eh::classify_service_error(result.error());

        // The service said when to come back: that wait is its pace, not a failed try. A limit
        // says so whatever header carries its reset, a day's limit too; an outage only when
        // it is retried anyway.
        const bool limited = result.error().is(ErrorKind::rate_limited);
        if (answered.retry_after && (limited || decision.retryable() != nullptr)) {
            // The floor of one second matters because this path uses up no retry. With a wait of 0
            // the loop would ask again without a pause, and the sum below would never grow towards
            // its limit.
            const auto hinted =
                std::max<std::chrono::milliseconds>(*answered.retry_after, std::chrono::seconds(1));
            if (waited_on_hints + hinted > kMaxRetryAfterPerChunk) {
                // Asking before the service's time would only spend a try. A limit that long
                // is a quota used up until then: the record keeps its time and service.
                logger::error(
                    engine::kLogTarget,
                    fmt::format("[Sub:Retry] \u2717 Service asked to wait {}, past "
                                "this part's budget | Error: {}",
                                short_duration_text(hinted), truncate_error_for_log(error, 80)));
                // Only a rate limit is marked as a used-up quota; an outage keeps its detail as it
                // came. The stored delay is the service's own figure, without the floor of one
                // second.
                if (limited) {
                    result.error().service.quota = QuotaScope::per_day;
                    result.error().service.retry_delay = *answered.retry_after;
                }
                return end(std::move(result));
            }
            waited_on_hints += hinted;
            logger::warn(
                engine::kLogTarget,
                fmt::format("[Sub:Retry] Service asked to wait | Error: {} "
                            "| Retrying in {}",
                            truncate_error_for_log(error, 80), short_duration_text(hinted)));
            // Nothing sleeps here: the next round waits in the gate, and so does any other chunk
            // that shares it. The retry count stays as it was, so a later backoff starts from the
            // same step.
            gate.hold_for(hinted);
            continue;
        }

        if (const eh::RetryPolicy* policy = decision.retryable()) {
            // The smaller cap wins. With 5 allowed by the caller and 3 by the policy, attempts 0
            // to 2 are followed by a retry and the failure of attempt 3 is final, after four
            // tries.
            const std::uint32_t allowed = std::min(max_retries, policy->max_retries);
            if (attempt < allowed) {
                // No hint is passed because a retryable failure that carried one has already been
                // dealt with above.
                const std::chrono::milliseconds delay = eh::calculate_retry_delay(
                    *policy, attempt, std::nullopt, timing.clock_or_real());
                logger::warn(
                    engine::kLogTarget,
                    fmt::format("[Sub:Retry] Attempt {}/{} failed (retryable) | Error: {} | "
                                "Retrying in {}",
                                k, std::uint64_t{allowed} + 1, truncate_error_for_log(error, 80),
                                short_duration_text(delay)));
                if (silent || busy) {
                    // An id that matches no known service is shown as it stands.
                    const auto provider = ws::provider_from_id(result.error().service.provider);
                    // Told before the delay and naming the attempt to come: a first request silent
                    // for 120 s, with 3 retries allowed, gives 2 minutes and attempt 2 of 4.
                    tell(UnansweredAttempt{
                        provider ? std::string(ws::provider_display_name(*provider))
                                 : result.error().service.provider,
                        busy ? 0u : silent_minutes(std::chrono::steady_clock::now() - asked_at),
                        static_cast<std::uint32_t>(k + 1), allowed + 1, busy});
                }
                // A false answer means that the run was cancelled during the delay, so no further
                // attempt starts.
                if (!wait(delay))
                    return end(fail("Cancelled", ErrorKind::cancelled));
                ++attempt;
                continue;
            }
            logger::error(
                engine::kLogTarget,
                fmt::format("[Sub:Retry] \u2717 Chunk failed after {} attempts | Last error: {}", k,
                            truncate_error_for_log(error, 100)));
            return end(std::move(result));
        }
        if (const eh::PermanentErrorInfo* permanent = decision.permanent()) {
            logger::error(
                engine::kLogTarget,
                fmt::format("[Sub:Retry] \u2717 Permanent error (non-retryable) | Code: {} | "
                            "Message: {} | Error: {}",
                            permanent->code, permanent->message,
                            truncate_error_for_log(error, 80)));
            return end(std::move(result));
        }
        // What is neither retryable nor permanent must be conditional, hence the unchecked
        // dereference. A further kind of decision would have to be handled before this line.
        const eh::ConditionalErrorInfo& conditional = *decision.conditional();
        // The cap comes from the error itself, not from max_retries, but the counter is shared:
        // retries already spent on retryable errors count here as well.
        if (conditional.should_retry && attempt < conditional.max_retries) {
            logger::warn(engine::kLogTarget,
                         fmt::format("[Sub:Retry] Conditional retry {}/{} | Reason: {} | Error: {}",
                                     k, std::uint64_t{conditional.max_retries} + 1,
                                     conditional.reason, truncate_error_for_log(error, 80)));
            // A fixed pause that does not grow with the attempts.
            if (!wait(std::chrono::seconds(3)))
                return end(fail("Cancelled", ErrorKind::cancelled));
            ++attempt;
            continue;
        }
        logger::warn(engine::kLogTarget,
                     fmt::format("[Sub:Retry] Conditional error (no more retries) | Reason: {} | "
                                 "Error: {}",
                                 conditional.reason, truncate_error_for_log(error, 80)));
        return end(std::move(result));
    }
}

}  // namespace tarnwick::commands::transcription_core
