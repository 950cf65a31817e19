#include "commands/subtitle_refine/implicit_cache_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/api_keys/api_key_store.h"
#include "commands/error_handling/classification.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/subtitle_refine/answer_parsing.h"
#include "commands/subtitle_refine/gemini_api_error.h"
#include "commands/subtitle_refine/refine_prompts.h"
#include "commands/subtitle_refine/refusal_retry.h"
#include "logger/log.h"
#include "platform/http_client.h"
#include "platform/service_origins.h"

namespace tarnwick::commands::subtitle_refine {

namespace {

namespace breaker = gemini_circuit_breaker;
using utils::Json;

constexpr std::string_view kNoText = "Failed to extract text from response";

Json user_text(std::string_view text) {
    return Json{{"parts", Json::array({Json{{"text", std::string(text)}}})}, {"role", "user"}};
}

// The shared prefix (instruction, then every word) comes before the chunk's own text, so that
// every chunk of the run begins with the same bytes.
std::string request_body(std::string_view system_instruction, std::string_view words_block,
                         std::string_view range_prompt, const Json& generation_config) {
    Json body = Json::object();
    body["contents"] = Json::array({user_text(words_block), user_text(range_prompt)});
    body["generationConfig"] = generation_config;
    body["systemInstruction"] =
        Json{{"parts", Json::array({Json{{"text", std::string(system_instruction)}}})}};
    return utils::dump_json(body);
}

// candidates[0].content.parts[0].text; later parts are not the answer.
std::optional<std::string> answer_text(const Json& answer) {
    if (!answer.is_object())
        return std::nullopt;
    const auto candidates = answer.find("candidates");
    if (candidates == answer.end() || !candidates->is_array() || candidates->empty())
        return std::nullopt;
    const Json& first = candidates->front();
    if (!first.is_object())
        return std::nullopt;
    const auto content = first.find("content");
    if (content == first.end() || !content->is_object())
        return std::nullopt;
    const auto parts = content->find("parts");
    if (parts == content->end() || !parts->is_array() || parts->empty())
        return std::nullopt;
    const Json& part = parts->front();
    if (!part.is_object())
        return std::nullopt;
    const auto text = part.find("text");
    if (text == part.end() || !text->is_string())
        return std::nullopt;
    return text->get<std::string>();
}

std::optional<Json> cached_token_count(const Json& answer) {
    if (!answer.is_object())
        return std::nullopt;
    const auto usage = answer.find("usageMetadata");
    if (usage == answer.end() || !usage->is_object())
        return std::nullopt;
    const auto count = usage->find("cachedContentTokenCount");
    if (count == usage->end())
        return std::nullopt;
    return *count;
}

// How one attempt ended. A request error is retried as the error policy says; a final one is
// not retried: an answer that the service gave but that holds no usable cues (its text may
// quote the model's answer, in which the policy would take any "429" or "500" for a status),
// or a key that cannot be sent.
// An answer that read but did not hold its words is asked for again.
enum class Outcome : std::uint8_t { Success, RequestError, Final, AskAgain, Cancelled };

struct Attempt {
    Outcome outcome = Outcome::RequestError;
    std::string error{};
    std::vector<SubtitleSegment> segments{};
    ErrorKind kind = ErrorKind::other;
};

struct ChunkRequest {
    std::string_view api_key;
    std::string_view model;
    const std::vector<SubtitleWord>& words;
    std::uint64_t chunk_index;
    std::uint64_t start;
    std::uint64_t end;
    const RefineContext& context;
};

// `count_it`: whether the service or the network is to blame, so the breaker hears of it.
Attempt transport_failed(const ChunkRequest& req, std::uint64_t n, const Error& error,
                         bool count_it) {
    if (req.context.cancelled() || error.is(ErrorKind::cancelled))
        return {Outcome::Cancelled};
    const Error failed(fmt::format("Request failed: {}", error.message),
                       count_it ? error_handling::transport_error_kind(error) : ErrorKind::other);
    if (count_it)
        breaker::record_gemini_failure(failed);
    logger::warn(kLogTarget, fmt::format("Chunk {} request error (attempt {}): {}", req.chunk_index,
                                         n, failed.message));
    // A key that cannot be sent is the user's to mend; asking again changes nothing.
    return {count_it ? Outcome::RequestError : Outcome::Final, failed.message, {}, failed.kind};
}

Attempt content_failed(std::string text, std::string_view warning) {
    logger::warn(kLogTarget, warning);
    return {Outcome::Final, std::move(text), {}, ErrorKind::bad_answer};
}

Attempt attempt_once(const ChunkRequest& req, const Result<platform::HttpClient>& client,
                     const platform::HttpRequest& request, std::uint64_t n) {
    const std::uint64_t chunk = req.chunk_index;
    if (auto key_ok = api_keys::check_api_key_for_header(req.api_key); !key_ok)
        return transport_failed(req, n, key_ok.error(), false);
    if (!client)
        return transport_failed(req, n, client.error(), true);
    auto response = client->open(request);
    if (!response)
        return transport_failed(req, n, response.error(), true);

    const int status = response->status();
    if (status < 200 || status > 299) {
        auto read = response->read_to_end();
        if (!read && req.context.cancelled())
            return {Outcome::Cancelled};
        const std::string body = read ? std::move(*read) : std::string("Unknown error");
        std::string text = sanitized_gemini_api_error("implicit_cache_generate", req.model,
                                                      static_cast<std::uint16_t>(status), body);
        const ErrorKind kind = error_handling::error_kind_for_status(status);
        breaker::record_gemini_failure(Error(text, kind));
        if (kind == ErrorKind::rate_limited) {
            logger::warn(kLogTarget, fmt::format("Rate limited on chunk {} (attempt {}), will "
                                                 "retry...",
                                                 chunk, n));
        } else {
            logger::warn(kLogTarget,
                         fmt::format("Chunk {} API error (attempt {}): {}", chunk, n, text));
        }
        return {Outcome::RequestError, std::move(text), {}, kind};
    }

    // A body that breaks off is a transport failure, not an answer that failed to read.
    auto body = response->read_to_end();
    if (!body)
        return transport_failed(req, n, body.error(), true);
    auto answer = read_gemini_answer_json(*body);
    if (!answer) {
        std::string text = fmt::format("Failed to parse response JSON: {}", answer.error().message);
        return content_failed(
            text, fmt::format("Chunk {} JSON parse error (attempt {}): {}", chunk, n, text));
    }
    if (auto refused = error_in_answer("implicit_cache_generate", req.model, *answer)) {
        breaker::record_gemini_failure(*refused);
        logger::warn(kLogTarget, fmt::format("Chunk {} API error (attempt {}): {}", chunk, n,
                                             refused->message));
        return {Outcome::RequestError, std::move(refused->message), {}, refused->kind};
    }
    const std::optional<std::string> text = answer_text(*answer);
    if (!text) {
        return content_failed(std::string(kNoText),
                              fmt::format("Chunk {} no text in response (attempt {})", chunk, n));
    }
    auto parsed = parse_chunk_response(*text, req.words, req.start, req.end,
                                       req.context.vocabulary_or_english());
    if (!parsed || parsed->segments.empty()) {
        std::string error = parsed ? std::string(kNoCueKept) : std::move(parsed.error().message);
        Attempt failed = content_failed(
            error, fmt::format("Chunk {} parse error (attempt {}): {}", chunk, n, error));
        // Cues that do not say what their words say may come out right when asked again.
        if (failed.error == kUnfaithfulAnswer)
            failed.outcome = Outcome::AskAgain;
        return failed;
    }
    req.context.add_held(parsed->restored_words, parsed->filled_words, 0);

    if (const auto cached = cached_token_count(*answer)) {
        logger::info(kLogTarget, fmt::format("Chunk {} implicit cache hit: {} tokens cached", chunk,
                                             utils::dump_json(*cached)));
    }
    breaker::record_gemini_success();
    return {Outcome::Success, {}, std::move(parsed->segments)};
}

}  // namespace

Result<ChunkResult> process_chunk_implicit_cache(
    std::string_view api_key, std::string_view model, std::string_view system_instruction,
    std::string_view words_block, const std::vector<SubtitleWord>& words, std::uint64_t chunk_index,
    std::uint64_t start, std::uint64_t end, std::uint64_t attempt_limit,
    const utils::Json& generation_config, const RefineContext& context) {
    if (auto available = breaker::ensure_gemini_available("implicit cache request"); !available)
        return std::unexpected(std::move(available.error()));

    // One client for every attempt of this chunk, with the client's default limits.
    const Result<platform::HttpClient> client = platform::HttpClient::create();
    platform::HttpRequest request;
    request.method = "POST";
    request.url = fmt::format("{}/v1beta/models/{}:generateContent",
                              platform::service_origins().gemini, model);
    request.headers = {{"Content-Type", "application/json"},
                       {"x-goog-api-key", std::string(api_key)}};
    request.body = request_body(system_instruction, words_block,
                                build_chunk_range_prompt(start, end), generation_config);
    request.cancelled = context.is_cancelled;

    const ChunkRequest req{api_key, model, words, chunk_index, start, end, context};
    std::string last_error;
    ErrorKind last_kind = ErrorKind::other;
    std::uint32_t refusals = 0;
    for (std::uint64_t i = 0; i < attempt_limit; ++i) {
        if (context.cancelled())
            return fail(std::string(kCancelled), ErrorKind::cancelled);
        if (i > 0) {
            const std::chrono::seconds wait{1LL << std::min<std::uint64_t>(i, 30)};
            logger::debug(kLogTarget,
                          fmt::format("[Sub:Refine] Retry {} for chunk {} (implicit cache), "
                                      "waiting {}s...",
                                      i, chunk_index, wait.count()));
            context.sleeper_or_real().sleep_for(wait);
            if (context.cancelled())
                return fail(std::string(kCancelled), ErrorKind::cancelled);
        }
        Attempt attempt = attempt_once(req, client, request, i + 1);
        if (attempt.outcome == Outcome::Success)
            return ChunkResult{chunk_index, std::move(attempt.segments)};
        if (attempt.outcome == Outcome::Cancelled)
            return fail(std::string(kCancelled), ErrorKind::cancelled);
        last_error = std::move(attempt.error);
        last_kind = attempt.kind;
        // A refused answer is asked for once more, with other sampling; then the next model.
        if (attempt.outcome == Outcome::AskAgain) {
            if (refusals++ >= kAttemptsAfterRefusal)
                break;
            request.body =
                request_body(system_instruction, words_block, build_chunk_range_prompt(start, end),
                             after_refusal(generation_config));
            continue;
        }
        // Once the breaker is open, asking again only meets its refusal.
        if (attempt.outcome == Outcome::Final || !error_handling::is_retryable_kind(last_kind) ||
            breaker::is_gemini_cooldown_active())
            break;
    }
    return fail(
        fmt::format("Chunk {} failed after {} retries: {}", chunk_index, attempt_limit, last_error),
        last_kind);
}

}  // namespace tarnwick::commands::subtitle_refine
