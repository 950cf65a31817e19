#include "commands/subtitle_refine/single_request.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "commands/api_keys/api_key_store.h"
#include "commands/error_handling/classification.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/models/model_presets.h"
#include "commands/streaming_gemini/collect_stream.h"
#include "commands/streaming_gemini/streaming_client.h"
#include "commands/subtitle_refine/answer_parsing.h"
#include "commands/subtitle_refine/refine_prompts.h"
#include "commands/subtitle_refine/refusal_retry.h"
#include "logger/log.h"

namespace tarnwick::commands::subtitle_refine {

namespace {

constexpr std::uint32_t kAttemptsPerModel = 3;
constexpr std::string_view kResponseMime = "application/json";

struct Failure {
    std::string_view model;
    std::string error;
};

std::string all_models_failed(const std::vector<Failure>& failures, std::size_t model_count) {
    std::string text = fmt::format("All {} models in refine chain failed:", model_count);
    for (const auto& f : failures)
        text += fmt::format("\n  - {}: {}", f.model, f.error);
    return text;
}

std::vector<utils::Json> user_contents(const std::string& prompt) {
    return {utils::Json{{"role", "user"}, {"parts", utils::Json::array({{{"text", prompt}}})}}};
}

// What one attempt came to: cues, or how the model's run goes on.
enum class Next : std::uint8_t { Retry, Refused, GiveUp, Cancelled };

struct Attempt {
    std::optional<std::vector<SubtitleSegment>> cues;
    Next next = Next::Retry;
    std::string error;
    ErrorKind kind = ErrorKind::bad_answer;
};

// A cancelled context aborts the transfer, which then fails with a cancelled kind.
Attempt request_failed(const streaming_gemini::StreamError& failure, std::uint32_t attempt,
                       const RefineContext& context) {
    Error error = failure.to_error();
    if (failure.kind() == streaming_gemini::StreamError::Kind::Blocked)
        context.note_blocked();
    if (context.cancelled() || error.is(ErrorKind::cancelled))
        return {std::nullopt, Next::Cancelled, std::move(error.message), ErrorKind::cancelled};
    // Once the breaker is open, asking again only meets its refusal.
    if (!error_handling::is_retryable_kind(error.kind) ||
        (attempt < kAttemptsPerModel && gemini_circuit_breaker::is_gemini_cooldown_active())) {
        logger::warn(kLogTarget, "[Sub:Refine] Refine model hit a non-retryable error");
        return {std::nullopt, Next::GiveUp, std::move(error.message), error.kind};
    }
    if (attempt < kAttemptsPerModel)
        logger::warn(
            kLogTarget,
            fmt::format("[Sub:Refine] Refine model attempt {} failed and will retry", attempt));
    return {std::nullopt, Next::Retry, std::move(error.message), error.kind};
}

Attempt attempt_once(const streaming_gemini::StreamingGeminiClient& client,
                     const models::ModelPreset& preset, const std::string& prompt,
                     const std::vector<SubtitleWord>& words, std::uint32_t attempt,
                     const RefineContext& context) {
    auto stream = client.stream_generate(user_contents(prompt), std::nullopt);
    if (!stream)
        return request_failed(stream.error(), attempt, context);
    auto collected = streaming_gemini::collect_answer_text(std::move(*stream));
    if (!collected)
        return request_failed(collected.error(), attempt, context);

    if (collected->finish_reason && collected->finish_reason->is_max_tokens()) {
        logger::warn(kLogTarget, fmt::format("[Sub:Refine] Model {} hit MAX_TOKENS (length: {})",
                                             preset.display_name, collected->text.size()));
    }
    if (words.empty())
        return {std::nullopt, Next::GiveUp, std::string(kNoCueKept)};
    // Prose around the array is read past; the error names the fault, never the answer.
    auto parsed = parse_chunk_response(collected->text, words, 0, words.size() - 1,
                                       context.vocabulary_or_english());
    if (!parsed) {
        const std::string& error = parsed.error().message;
        if (error == kEmptyCueArray)
            return {std::nullopt, Next::Retry, "Gemini returned an empty segments array"};
        // Another attempt may say what was said; the words stay as they were meanwhile.
        if (error == kUnfaithfulAnswer)
            return {std::nullopt, Next::Refused, error};
        return {std::nullopt, Next::GiveUp, "JSON parse error: " + error};
    }
    std::vector<SubtitleSegment> cues = std::move(parsed->segments);
    if (cues.empty())
        return {std::nullopt, Next::Retry, std::string(kNoCueKept)};
    context.add_held(parsed->restored_words, parsed->filled_words, 0);
    logger::info(kLogTarget,
                 fmt::format("[Sub:Refine] Refine model succeeded ({} segments)", cues.size()));
    return {std::move(cues), Next::Retry, {}};
}

}  // namespace

Result<std::string> get_gemini_api_key() {
    return api_keys::require_api_key("gemini", kGeminiKeyNotConfigured);
}

Result<std::vector<SubtitleSegment>> refine_subtitles_with_gemini(std::vector<SubtitleWord> words,
                                                                  RefinementOptions options,
                                                                  RefineContext context) {
    auto key = get_gemini_api_key();
    if (!key)
        return std::unexpected(std::move(key.error()));
    const std::string prompt = build_refinement_prompt(words, options);

    const auto& chain = models::refine::MODEL_CHAIN;
    std::vector<Failure> failures;
    ErrorKind last_kind = ErrorKind::other;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const models::ModelPreset& preset = *chain[i];
        if (context.cancelled())
            return fail(std::string(kCancelled), ErrorKind::cancelled);
        logger::info(kLogTarget,
                     fmt::format("[Sub:Refine] Trying refine model ({}/{})", i + 1, chain.size()));
        const utils::Json config = preset.llm_config.to_gemini_json_with_mime(kResponseMime);
        const auto client_with = [&](const utils::Json& settings) {
            return streaming_gemini::StreamingGeminiClient::with_generation_config(
                *key, std::string(preset.id), settings,
                streaming_gemini::StreamingClientOptions{.cancelled = context.is_cancelled});
        };
        std::optional<streaming_gemini::StreamingGeminiClient> client(client_with(config));
        std::uint32_t refusals = 0;

        // This model's attempts are one request to the breaker, and none while the chain
        // has another model to try.
        gemini_circuit_breaker::FailureScope scope(
            gemini_circuit_breaker::counting_for_chain(i, chain.size()));
        std::string last_error;
        for (std::uint32_t a = 1; a <= kAttemptsPerModel; ++a) {
            if (a >= 2) {
                const std::chrono::seconds wait{1LL << (a - 2)};
                logger::info(kLogTarget,
                             fmt::format("[Sub:Refine] Retrying refine model {}/{} after {}s", a,
                                         kAttemptsPerModel, wait.count()));
                context.sleeper_or_real().sleep_for(wait);
            }
            if (context.cancelled())
                return fail(std::string(kCancelled), ErrorKind::cancelled);
            Attempt outcome = attempt_once(*client, preset, prompt, words, a, context);
            if (outcome.cues)
                return std::move(*outcome.cues);
            last_error = std::move(outcome.error);
            last_kind = outcome.kind;
            if (outcome.next == Next::Cancelled)
                return fail(std::string(kCancelled), ErrorKind::cancelled);
            if (outcome.next == Next::GiveUp)
                break;
            // Asked again unchanged, the model says the same: once more with other sampling,
            // then the next model.
            if (outcome.next == Next::Refused) {
                if (refusals++ >= kAttemptsAfterRefusal)
                    break;
                client.emplace(client_with(after_refusal(config)));
            }
        }
        logger::warn(kLogTarget, fmt::format("[Sub:Refine] Refine model failed after {} retries",
                                             kAttemptsPerModel));
        failures.push_back({preset.display_name, std::move(last_error)});
    }
    return fail(all_models_failed(failures, chain.size()), last_kind);
}

}  // namespace tarnwick::commands::subtitle_refine
