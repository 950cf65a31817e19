#include "commands/subtitle_refine/implicit_cache_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/api_keys/api_key_store.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/subtitle_refine/answer_parsing.h"
#include "commands/subtitle_refine/chunk_job.h"
#include "commands/subtitle_refine/gemini_api_error.h"
#include "commands/subtitle_refine/refine_prompts.h"
#include "commands/subtitle_refine/refusal_retry.h"
#include "error_handling/classification.h"
#include "logger/log.h"
#include "platform/http_client.h"
#include "platform/service_origins.h"
#include "services/gemini/gemini_answers.h"
#include "services/gemini/gemini_calls.h"
#include "services/gemini/gemini_errors.h"
#include "services/gemini/gemini_request.h"
#include "services/gemini/gemini_urls.h"
#include "services/gemini/model_chain.h"

namespace tarnwick::commands::subtitle_refine {

namespace {

namespace breaker = gemini_circuit_breaker;
namespace gemini = services::gemini;
using utils::Json;

constexpr std::string_view kNoText = "Failed to extract text from response";
constexpr std::string_view kOperation = "implicit_cache_generate";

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

using SegmentsAttempt = gemini::Attempt<std::vector<SubtitleSegment>>;

SegmentsAttempt cancelled_attempt() {
    return SegmentsAttempt::failed(Error(std::string(kCancelled), ErrorKind::cancelled));
}

struct ChunkRequest {
    std::string_view api_key;
    std::string_view model;
    const std::vector<SubtitleWord>& words;
    std::uint64_t chunk_index;
    std::uint64_t start;
    std::uint64_t end;
    const RefineContext& context;
};

// `count_it`: whether the service or the network is to blame, so the breaker hears of it and
// the policy may ask again.
SegmentsAttempt transport_failed(const ChunkRequest& req, std::uint64_t n, const Error& error,
                                 bool count_it) {
    if (req.context.cancelled() || error.is(ErrorKind::cancelled))
        return cancelled_attempt();
    std::string text = fmt::format("Request failed: {}", error.message);
    Error failed = count_it ? error_handling::gemini_transport_failure(std::move(text), error)
                            : Error(std::move(text), ErrorKind::other, error.service);
    if (count_it)
        breaker::record_gemini_failure(failed, req.model);
    logger::warn(kLogTarget, fmt::format("Chunk {} request error (attempt {}): {}", req.chunk_index,
                                         n, failed.message));
    // A key that cannot be sent is the user's to mend; asking again changes nothing.
    if (!count_it)
        return SegmentsAttempt::failed(std::move(failed), gemini::Step::stop);
    return SegmentsAttempt::failed(std::move(failed));
}

// The service refused the request (a status outside 2xx, or an error object in a 2xx answer).
SegmentsAttempt refused_by_service(const ChunkRequest& req, std::uint64_t n, Error refused) {
    breaker::record_gemini_failure(refused, req.model);
    if (refused.is(ErrorKind::rate_limited)) {
        logger::warn(kLogTarget, fmt::format("Rate limited on chunk {} (attempt {}), will "
                                             "retry...",
                                             req.chunk_index, n));
    } else {
        logger::warn(kLogTarget, fmt::format("Chunk {} API error (attempt {}): {}", req.chunk_index,
                                             n, refused.message));
    }
    return SegmentsAttempt::failed(std::move(refused));
}

// An answer the service gave but that holds no usable cues is not asked for again (its text
// may quote the model's answer, in which the policy would take any "429" or "500" for a
// status); the caller makes an exception for a refused one.
SegmentsAttempt content_failed(Error error, std::string_view warning) {
    logger::warn(kLogTarget, warning);
    error.kind = ErrorKind::bad_answer;
    return SegmentsAttempt::failed(std::move(error), gemini::Step::stop);
}

SegmentsAttempt send_implicit_attempt(const ChunkRequest& req,
                                      const Result<platform::HttpClient>& client,
                                      const platform::HttpRequest& request, std::uint64_t n,
                                      std::uint64_t& sent) {
    const std::uint64_t chunk = req.chunk_index;
    if (auto key_ok = api_keys::check_api_key_for_header(req.api_key); !key_ok)
        return transport_failed(req, n, key_ok.error(), false);
    if (!client)
        return transport_failed(req, n, client.error(), true);
    ++sent;
    auto response = client->open(request);
    if (!response)
        return transport_failed(req, n, response.error(), true);

    const int status = response->status();
    if (status < 200 || status > 299) {
        auto read = response->read_to_end();
        if (!read && req.context.cancelled())
            return cancelled_attempt();
        const std::string body = read ? std::move(*read) : std::string("Unknown error");
        return refused_by_service(
            req, n,
            gemini_api_failure(kOperation, req.model, gemini::read_error_detail(status, body)));
    }

    // A body that breaks off is a transport failure, not an answer that failed to read.
    auto body = response->read_to_end();
    if (!body)
        return transport_failed(req, n, body.error(), true);
    auto answer = read_gemini_answer_json(*body);
    if (!answer) {
        std::string text = fmt::format("Failed to parse response JSON: {}", answer.error().message);
        const std::string warning =
            fmt::format("Chunk {} JSON parse error (attempt {}): {}", chunk, n, text);
        return content_failed(Error(std::move(text)), warning);
    }
    gemini::AnswerPiece piece = gemini::read_answer(*answer);
    if (piece.error)
        return refused_by_service(
            req, n, gemini_api_failure(kOperation, req.model, std::move(*piece.error)));
    // Withheld content is withheld again: the service answered, but nothing is asked again.
    if (auto withheld = gemini::withheld_error(piece.block_reason, piece.finish_reason)) {
        breaker::record_gemini_success(req.model);
        req.context.note_blocked();
        Error blocked = std::move(*withheld);
        logger::warn(kLogTarget,
                     fmt::format("Chunk {} API error (attempt {}): {}", chunk, n, blocked.message));
        return SegmentsAttempt::failed(std::move(blocked), gemini::Step::stop);
    }
    if (!piece.has_text_part) {
        return content_failed(Error(std::string(kNoText)),
                              fmt::format("Chunk {} no text in response (attempt {})", chunk, n));
    }
    auto parsed = parse_chunk_response(piece.text, req.words, req.start, req.end,
                                       req.context.vocabulary_or_english());
    if (!parsed || parsed->segments.empty()) {
        Error error = parsed ? Error(std::string(kNoCueKept)) : std::move(parsed.error());
        const std::string warning =
            fmt::format("Chunk {} parse error (attempt {}): {}", chunk, n, error.message);
        return content_failed(std::move(error), warning);
    }
    req.context.add_held(parsed->restored_words, parsed->filled_words, 0);

    if (const auto cached = cached_token_count(*answer)) {
        logger::info(kLogTarget, fmt::format("Chunk {} implicit cache hit: {} tokens cached", chunk,
                                             utils::dump_json(*cached)));
    }
    breaker::record_gemini_success(req.model);
    return SegmentsAttempt::ok(std::move(parsed->segments));
}

}  // namespace

Result<ChunkResult> process_chunk_implicit_cache(
    std::string_view api_key, std::string_view model, std::string_view system_instruction,
    std::string_view words_block, const std::vector<SubtitleWord>& words, std::uint64_t chunk_index,
    std::uint64_t start, std::uint64_t end, std::uint64_t attempt_limit,
    const utils::Json& generation_config, const RefineContext& context) {
    if (auto available = breaker::ensure_gemini_available("implicit cache request", model);
        !available)
        return std::unexpected(std::move(available.error()));
    // A model the process found gone or out of its day's quota is not asked again.
    if (auto refused = gemini::model_availability().refusal(model))
        return std::unexpected(std::move(*refused));
    if (attempt_limit == 0)
        return fail(chunk_failed_text(chunk_index, 0, ""));

    // One client for every attempt of this chunk. The answer is not streamed, so it shows
    // progress only once it is whole: the no-progress limit bounds it from the start.
    const Result<platform::HttpClient> client = platform::HttpClient::create();
    const std::string range_prompt = build_chunk_range_prompt(start, end);
    // A key that cannot be sent builds no request; each attempt's own check refuses it.
    auto built = gemini::build_request(
        {.url = gemini::generate_url(model),
         .api_key = api_key,
         .body = request_body(system_instruction, words_block, range_prompt, generation_config),
         .limits = {.cancelled = context.is_cancelled}});
    platform::HttpRequest request = built ? std::move(*built) : platform::HttpRequest{};

    const ChunkRequest req{api_key, model, words, chunk_index, start, end, context};
    std::uint32_t refusals = 0;
    // The requests sent, for the failure text: a key that cannot be sent sends none.
    std::uint64_t sent = 0;
    // Set once the hold has refused an answer: a chunk no answer passes then fails as refused.
    bool refused = false;
    const RefineContext::WaitHooks card = context.wait_hooks();
    const gemini::ChainContext chain_context{
        .sleeper = &context.sleeper_or_real(),
        .cancelled = context.is_cancelled,
        // Once the breaker is open, asking again only meets its refusal.
        .hold_retries = [] { return breaker::is_gemini_cooldown_active(); },
        .on_wait =
            [&](const gemini::ChainWait& wait) {
                logger::debug(
                    kLogTarget,
                    wait.service_asked
                        ? fmt::format("[Sub:Refine] Retry {} for chunk {} (implicit "
                                      "cache), waiting {} as the service asked...",
                                      wait.attempt - 1, chunk_index, gemini::wait_text(wait.delay))
                        : fmt::format("[Sub:Refine] Retry {} for chunk {} (implicit "
                                      "cache), waiting {}s...",
                                      wait.attempt - 1, chunk_index, wait.delay.count() / 1000));
                if (card.on_wait)
                    card.on_wait(wait);
            },
        .on_wait_over = card.on_wait_over,
        .on_model_failed = {},
        .log_target = kLogTarget,
        .log_label = "[Sub:Refine]"};
    const std::string models[] = {std::string(model)};
    auto segments = gemini::run_model_chain<std::vector<SubtitleSegment>>(
        models, chunk_chain_policy(attempt_limit), chain_context,
        [&](const std::string&, std::uint32_t n) -> SegmentsAttempt {
            if (context.cancelled())
                return cancelled_attempt();
            SegmentsAttempt attempt = send_implicit_attempt(req, client, request, n, sent);
            // A refused answer is asked for once more, changed; then the next model.
            refused = refused || (!attempt.result && is_refusal(attempt.result.error()));
            if (!attempt.result && is_refusal(attempt.result.error()) &&
                refusals++ < kAttemptsAfterRefusal) {
                const RetryAfterRefusal changed = after_refusal(generation_config, range_prompt);
                request.body = request_body(system_instruction, words_block, changed.prompt,
                                            changed.generation_config);
                attempt.step = gemini::Step::retry;
            }
            return attempt;
        });
    if (segments)
        return ChunkResult{chunk_index, std::move(*segments)};
    const gemini::ChainFailure& failure = segments.error();
    if (failure.last.is(ErrorKind::cancelled) || context.cancelled())
        return fail(std::string(kCancelled), ErrorKind::cancelled);
    // The model's own last error (the chain's may be reworded for a gone model).
    const Error& last = failure.failures.empty() ? failure.last : failure.failures.back().error;
    return std::unexpected(chunk_failure(chunk_index, sent, last, refused));
}

}  // namespace tarnwick::commands::subtitle_refine
