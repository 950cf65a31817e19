/*
 * Refines a whole word list with one prompt, trying the models of a chain in turn until one
 * answers with usable cues. The chain runner calls back once per attempt; the callback sends the
 * request, parses the answer and tells the runner to retry, move on or stop. The client, the
 * breaker scope and the refusal counts live outside the callback, so they last from one attempt to
 * the next and most are renewed when the model changes. When no model succeeds, the code after the
 * run picks which error the caller sees.
 */
#include "commands/subtitle_refine/single_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "commands/api_keys/api_key_store.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/streaming_gemini/collect_stream.h"
#include "commands/streaming_gemini/streaming_client.h"
#include "commands/subtitle_refine/answer_parsing.h"
#include "commands/subtitle_refine/refine_prompts.h"
#include "commands/subtitle_refine/refusal_retry.h"
#include "error_handling/classification.h"
#include "logger/log.h"
#include "models/model_presets.h"
#include "services/gemini/model_chain.h"

namespace tarnwick::commands::subtitle_refine {

namespace {

// Used in three places that must agree: the chain's policy, its context, and the test in
// request_failed for whether another attempt is still to come.
constexpr std::uint32_t kAttemptsPerModel = 3;
constexpr std::string_view kResponseMime = "application/json";

namespace gemini = services::gemini;

const models::ModelPreset& refine_preset(std::string_view model) {
    return models::preset_in(models::refine::MODEL_CHAIN, model);
}

// Gives a heading with the count and then one indented line per failure, naming the model by its
// display name. The count is passed apart from the list, so the caller has to keep the two in
// step.
std::string all_models_failed(std::span<const gemini::ModelFailure> failures,
                              std::size_t model_count) {
    std::string text = fmt::format("All {} models in refine chain failed:", model_count);
    for (const auto& f : failures)
        text += fmt::format("\n  - {}: {}", refine_preset(f.model).display_name, f.error.text());
    return text;
}

// The whole prompt travels as a single user turn whose parts array holds one text object.
std::vector<utils::Json> user_contents(const std::string& prompt) {
    return {utils::Json{{"role", "user"}, {"parts", utils::Json::array({{{"text", prompt}}})}}};
}

// What one attempt came to: cues, or how the model's run goes on.
enum class Next : std::uint8_t { Retry, Refused, GiveUp, Stop, Cancelled };

// When cues is set the attempt succeeded and next is not looked at. Otherwise next steers the
// chain, and the remaining fields are put together into the Error it reports. A return that names
// only the first three fields leaves the kind at bad_answer, which the chain's policy lists among
// the kinds that move on to the next model.
struct Attempt {
    std::optional<std::vector<SubtitleSegment>> cues;
    Next next = Next::Retry;
    std::string error;
    ErrorKind kind = ErrorKind::bad_answer;
    ServiceDetail service{};
    AnswerFault fault = AnswerFault::none;
};

// A cancelled context aborts the transfer, which then fails with a cancelled kind.
Attempt request_failed(const streaming_gemini::StreamError& failure, std::uint32_t attempt,
                       const RefineContext& context) {
    // The order of the tests below matters: a blocked answer is noted even if the run was
    // cancelled meanwhile, and cancellation wins over every other outcome, so a cancelled run is
    // never reported as a model's failure.
    Error error = failure.to_error();
    if (failure.kind() == streaming_gemini::StreamError::Kind::Blocked)
        context.note_blocked();
    if (context.cancelled() || error.is(ErrorKind::cancelled))
        return {std::nullopt, Next::Cancelled, std::move(error.message), ErrorKind::cancelled};
    // Withheld content is withheld again: it is not asked again, of any model.
    if (failure.kind() == streaming_gemini::StreamError::Kind::Blocked)
        return {std::nullopt, Next::Stop, std::move(error.message), error.kind, error.service};
    // A gone model or a day's quota: the chain's runner moves on.
    if (error.is(ErrorKind::model_unavailable) || error.service.quota == QuotaScope::per_day)
        return {std::nullopt, Next::GiveUp, std::move(error.message), error.kind, error.service};
    // Once the breaker is open, asking again only meets its refusal.
    if (!error_handling::is_retryable_kind(error.kind) ||
        (attempt < kAttemptsPerModel && gemini_circuit_breaker::is_gemini_cooldown_active())) {
        // With a limit of 3, an active cooldown gives the model up on attempts 1 and 2. Attempt 3
        // skips that question, as nothing is left to ask again, and a retryable error then falls
        // through to Retry.
        logger::warn(kLogTarget, "[Sub:Refine] Refine model hit a non-retryable error");
        return {std::nullopt, Next::GiveUp, std::move(error.message), error.kind, error.service};
    }
    // Only logged while an attempt remains, since the message promises a retry. The last attempt
    // still returns Retry, and the limit given to the chain's policy ends the model's run.
    if (attempt < kAttemptsPerModel)
        logger::warn(
            kLogTarget,
            fmt::format("[Sub:Refine] Refine model attempt {} failed and will retry", attempt));
    return {std::nullopt, Next::Retry, std::move(error.message), error.kind, error.service};
}

// Sends one request and reads its stream to the end before judging it. Transfer errors, whether on
// opening the stream or while reading it, go through request_failed; faults in the answer itself
// are sorted here.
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

    // Reaching the token limit is only logged. The text still goes to the parser, which decides
    // whether the answer can be used.
    if (collected->finish_reason && collected->finish_reason->is_max_tokens()) {
        logger::warn(kLogTarget, fmt::format("[Sub:Refine] Model {} hit MAX_TOKENS (length: {})",
                                             preset.display_name, collected->text.size()));
    }
    // Must come before the parse: the last word's index is words.size() - 1, which would wrap
    // round to a huge unsigned number for an empty list.
    if (words.empty())
        return {std::nullopt, Next::GiveUp, std::string(kNoCueKept)};
    // Prose around the array is read past; the error names the fault, never the answer.
    auto parsed = parse_chunk_response(collected->text, words, 0, words.size() - 1,
                                       context.vocabulary_or_english());
    // An empty array is worth asking for again and a refusal gets a changed request, but any other
    // parse fault gives the model up at once. Only the refusal passes on its fault.
    if (!parsed) {
        const Error& error = parsed.error();
        if (error.fault == AnswerFault::empty)
            return {std::nullopt, Next::Retry, "Gemini returned an empty segments array"};
        // Another attempt may say what was said; the words stay as they were meanwhile.
        if (is_refusal(error))
            return {std::nullopt, Next::Refused, error.message, error.kind, {}, error.fault};
        return {std::nullopt, Next::GiveUp, "JSON parse error: " + error.message};
    }
    std::vector<SubtitleSegment> cues = std::move(parsed->segments);
    if (cues.empty())
        return {std::nullopt, Next::Retry, std::string(kNoCueKept)};
    // Counted only once the answer is accepted, so attempts that failed add nothing to the
    // context's totals.
    context.add_held(parsed->restored_words, parsed->filled_words, 0);
    logger::info(kLogTarget,
                 fmt::format("[Sub:Refine] Refine model succeeded ({} segments)", cues.size()));
    // The Retry here is a filler, as the caller tests cues first.
    return {std::move(cues), Next::Retry, {}};
}

}  // namespace

Result<std::string> get_gemini_api_key() {
    return api_keys::require_api_key("gemini", kGeminiKeyNotConfigured);
}

// The key is fetched before the prompt is built, so a missing key ends the call before any request
// is made. A cancelled run returns the cancelled kind, whatever failed earlier.
Result<std::vector<SubtitleSegment>> refine_subtitles_with_gemini(std::vector<SubtitleWord> words,
                                                                  RefinementOptions options,
                                                                  RefineContext context) {
    auto key = get_gemini_api_key();
    if (!key)
        return std::unexpected(std::move(key.error()));
    const std::string prompt = build_refinement_prompt(words, options);

    const auto& chain = models::refine::MODEL_CHAIN;
    // Keeps one name per chain entry; the position of a model in this list is later used as its
    // place in the chain.
    const std::vector<std::string> names = models::model_ids(chain);
    gemini::ChainPolicy policy;
    policy.attempts_per_model = kAttemptsPerModel;
    // Whatever else fails gives this model up for the next.
    policy.next_model_kinds = {ErrorKind::other, ErrorKind::invalid_key, ErrorKind::bad_answer};
    const RefineContext::WaitHooks card = context.wait_hooks();
    const gemini::ChainContext chain_context =
        gemini::make_chain_context({.log_target = kLogTarget,
                                    .log_label = "[Sub:Refine]",
                                    .model_role = "refine",
                                    .attempts_per_model = kAttemptsPerModel,
                                    .sleeper = &context.sleeper_or_real(),
                                    .cancelled = context.is_cancelled,
                                    .on_wait = card.on_wait,
                                    .on_wait_over = card.on_wait_over});

    // The model under way: its client, its refusals, and its attempts as one request to the
    // breaker (none while the chain has another model to try).
    std::string current;
    // Optional because it is built on the first call for each model, and built again when a
    // refusal changes the generation settings.
    std::optional<streaming_gemini::StreamingGeminiClient> client;
    std::optional<gemini_circuit_breaker::FailureScope> scope;
    std::uint32_t refusals = 0;
    // Models whose answers the hold refused, whatever the others did.
    std::uint32_t models_refused = 0;
    // The request after a refusal, until the next model.
    std::optional<RetryAfterRefusal> changed;
    // The last answer the hold refused: a run no answer passes then ends with it.
    std::optional<Error> last_refusal;
    std::size_t tried = 0;
    using ChainAttempt = gemini::Attempt<std::vector<SubtitleSegment>>;
    // The callback captures the state above by reference and changes it, so attempts have to run
    // one after another.
    auto refined = gemini::run_model_chain<std::vector<SubtitleSegment>>(
        names, policy, chain_context,
        [&](const std::string& model, std::uint32_t a) -> ChainAttempt {
            const models::ModelPreset& preset = refine_preset(model);
            const utils::Json config = preset.llm_config.to_gemini_json_with_mime(kResponseMime);
            const auto client_with = [&](const utils::Json& settings) {
                return streaming_gemini::StreamingGeminiClient::with_generation_config(
                    *key, std::string(preset.id), settings,
                    streaming_gemini::StreamingClientOptions{.cancelled = context.is_cancelled});
            };
            // The first attempt of a model is recognised by its name differing from the last one
            // seen. As current starts empty, the first model of the chain is set up here too.
            if (model != current) {
                current = model;
                const std::size_t index = static_cast<std::size_t>(
                    std::find(names.begin(), names.end(), model) - names.begin());
                logger::info(kLogTarget, fmt::format("[Sub:Refine] Trying refine model ({}/{})",
                                                     index + 1, chain.size()));
                ++tried;
                client.emplace(client_with(config));
                // Ends the previous model's scope before counting_for_chain is evaluated for the
                // new one; emplace alone would drop the old scope only after its argument had been
                // computed.
                scope.reset();
                scope.emplace(gemini_circuit_breaker::counting_for_chain(index, chain.size()));
                refusals = 0;
                changed.reset();
            }
            // Asked on every attempt before sending, so a cancellation during a wait between
            // attempts costs no further request.
            if (context.cancelled())
                return ChainAttempt::failed(Error(std::string(kCancelled), ErrorKind::cancelled));
            Attempt outcome = attempt_once(*client, preset, changed ? changed->prompt : prompt,
                                           words, a, context);
            if (outcome.cues)
                return ChainAttempt::ok(std::move(*outcome.cues));
            // Puts the Error together again from the attempt's parts; the fault is set separately
            // because the constructor call does not take it.
            Error error(std::move(outcome.error), outcome.kind, std::move(outcome.service));
            error.fault = outcome.fault;
            switch (outcome.next) {
                case Next::Cancelled:
                    return ChainAttempt::failed(Error(std::string(kCancelled), ErrorKind::cancelled));
                case Next::Stop:
                    return ChainAttempt::failed(std::move(error), gemini::Step::stop);
                case Next::GiveUp:
                    return ChainAttempt::failed(std::move(error), gemini::Step::next_model);
                case Next::Refused:
                    // Copied, not moved, because the same error is still handed to the runner
                    // below.
                    last_refusal = error;
                    // Asked again unchanged, the model says the same: once more with other
                    // sampling or a note on the prompt, then the next model.
                    if (refusals++ >= kAttemptsAfterRefusal) {
                        // Reached once the model has used up its changed requests, so this counts
                        // models and not single refusals. Past the limit the whole chain stops,
                        // even if models remain.
                        if (++models_refused > kModelsAfterRefusal)
                            return ChainAttempt::failed(std::move(error), gemini::Step::stop);
                        return ChainAttempt::failed(std::move(error), gemini::Step::next_model);
                    }
                    // Always derived from the first config and prompt, so changes from successive
                    // refusals do not pile up. The settings belong to the client, which is
                    // therefore rebuilt, while the changed prompt is picked up by the next
                    // attempt.
                    changed = after_refusal(config, prompt);
                    client.emplace(client_with(changed->generation_config));
                    return ChainAttempt::failed(std::move(error), gemini::Step::retry);
                case Next::Retry:
                    break;
            }
            return ChainAttempt::failed(std::move(error), gemini::Step::retry);
        });
    // Closes the last model's scope before the result is looked at, whether the chain succeeded or
    // not.
    scope.reset();
    if (refined)
        return std::move(*refined);
    // The order decides which error is returned: cancellation first, then a refusal, then a stop
    // or unavailable models with the last error as it stands, and the summary of all models last.
    gemini::ChainFailure& failure = refined.error();
    if (failure.last.is(ErrorKind::cancelled))
        return fail(std::string(kCancelled), ErrorKind::cancelled);
    // Every answer refused (whatever failed after): the caller writes the first pass.
    if (last_refusal)
        return std::unexpected(std::move(*last_refusal));
    if (failure.stopped || gemini::unavailable_models_error(failure.failures))
        return std::unexpected(std::move(failure.last));
    // The summary counts the failures that asked() returns, not the chain's length: if it returns
    // 2 from a chain of 3, the text says "All 2 models". The kind and service details come from
    // the last failure, so callers can still tell errors apart.
    const std::vector<gemini::ModelFailure> asked = failure.asked();
    return std::unexpected(Error(all_models_failed(asked, asked.size()),
                                 failure.last.kind, failure.last.service));
}

}  // namespace tarnwick::commands::subtitle_refine
