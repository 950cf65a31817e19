#include "commands/video_transcript/transcript_chunk_generation.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/streaming_gemini/collect_stream.h"
#include "commands/streaming_gemini/streaming_client.h"
#include "commands/video_transcript/transcript_cleaning.h"
#include "logger/log.h"
#include "models/model_presets.h"
#include "services/gemini/model_chain.h"

namespace tarnwick::commands::video_transcript {

namespace {

namespace sg = streaming_gemini;
namespace gemini = services::gemini;

using ChunkAttempt = gemini::Attempt<std::string>;

// Three attempts a model while the service is unavailable or rate-limited, 1 s then 2 s
// apart (or what the service asked for); any other failure goes to the next model at once.
gemini::ChainPolicy transcript_policy() {
    gemini::ChainPolicy policy;
    policy.attempts_per_model = kAttemptsPerModel;
    policy.first_backoff = std::chrono::seconds(1);
    policy.backoff_factor = 2.0;
    policy.next_model_kinds = {ErrorKind::other, ErrorKind::invalid_key, ErrorKind::bad_answer};
    return policy;
}

std::vector<utils::Json> user_contents(const std::string& prompt) {
    return {utils::Json{{"role", "user"}, {"parts", utils::Json::array({{{"text", prompt}}})}}};
}

// A failure of the streaming client, decided by its kind: the breaker's refusal meets every
// model the same way, so the chain is walked on and each model carries the refusal; a withheld
// answer is withheld again, so nothing more is asked; the rest as the policy says.
ChunkAttempt stream_failed(const sg::StreamError& error) {
    if (error.kind() == sg::StreamError::Kind::Message)
        return ChunkAttempt::failed(error.to_error(), gemini::Step::next_model);
    if (error.kind() == sg::StreamError::Kind::Blocked)
        return ChunkAttempt::failed(error.to_error(), gemini::Step::stop);
    return ChunkAttempt::failed(error.to_error());
}

ChunkAttempt attempt_once(const sg::StreamingGeminiClient& client,
                          const std::vector<utils::Json>& contents, std::string_view display_name) {
    auto stream = client.stream_generate(contents, std::nullopt);
    if (!stream)
        return stream_failed(stream.error());
    // The transcript keeps the text as it comes: an answer cut short is a failed try.
    auto collected = sg::collect_whole_answer_text(std::move(*stream));
    if (!collected) {
        logger::warn(kLogTarget, fmt::format("[Transcript] Model {}: {}", display_name,
                                             collected.error().display_text()));
        return stream_failed(collected.error());
    }
    // A cut-off answer lacks the end of the chunk: the next model is asked for the whole.
    if (collected->finish_reason && collected->finish_reason->is_max_tokens()) {
        logger::warn(kLogTarget, fmt::format("[Transcript] Model {} hit MAX_TOKENS (length: {})",
                                             display_name, collected->text.size()));
        return ChunkAttempt::failed(Error(std::string(kCutOffAtMaxTokens), ErrorKind::bad_answer),
                                    gemini::Step::next_model);
    }
    // The raw answer is judged, with the model's own line breaks; only an accepted one is
    // cleaned.
    if (auto shape = validate_transcript_output_shape(collected->text); !shape) {
        std::string text = fmt::format("format validation failed: {}", shape.error().message);
        logger::warn(kLogTarget, fmt::format("[Transcript] Model {}: {}", display_name, text));
        return ChunkAttempt::failed(Error(std::move(text), ErrorKind::bad_answer),
                                    gemini::Step::next_model);
    }
    return ChunkAttempt::ok(normalize_generated_transcript_output(collected->text));
}

const models::ModelPreset& transcript_preset(std::string_view model) {
    return models::preset_in(models::transcript::MODEL_CHAIN, model);
}

// Every model of the chain, asked or left out as gone or used up, with its last error.
std::string chain_failed(std::uint64_t chunk_number, std::uint64_t chunk_count,
                         std::size_t model_count, std::span<const gemini::ModelFailure> failures) {
    std::string text = fmt::format("Chunk {}/{} failed after trying all {} models:\n", chunk_number,
                                   chunk_count, model_count);
    for (std::size_t i = 0; i < failures.size(); ++i) {
        if (i > 0)
            text.push_back('\n');
        text.append(fmt::format("  - {}: {}", transcript_preset(failures[i].model).display_name,
                                failures[i].error.text()));
    }
    return text;
}

}  // namespace

Result<std::string> generate_transcript_chunk_with_fallback(const std::string& prompt,
                                                            const std::string& api_key,
                                                            std::uint64_t chunk_index,
                                                            std::uint64_t chunk_count,
                                                            utils::Sleeper& sleeper) {
    const auto& chain = models::transcript::MODEL_CHAIN;
    const std::uint64_t chunk_number = chunk_index + 1;
    const std::string chunk = fmt::format("[Transcript] Chunk {}/{}:", chunk_number, chunk_count);
    const std::vector<std::string> names = models::model_ids(chain);

    // The model under way: its client, the attempts made on it, and those attempts as one
    // request to the breaker (none while another model is left).
    std::string current;
    std::optional<sg::StreamingGeminiClient> client;
    std::optional<gemini_circuit_breaker::FailureScope> scope;
    std::uint32_t attempts = 0;
    const std::vector<utils::Json> contents = user_contents(prompt);

    const gemini::ChainContext context{
        .sleeper = &sleeper,
        .cancelled = {},
        .hold_retries = {},
        .on_wait =
            [&chunk](const gemini::ChainWait& wait) {
                logger::info(kLogTarget, fmt::format("{} Retrying transcript model {}/{} after {}",
                                                     chunk, wait.attempt, wait.attempts,
                                                     gemini::wait_text(wait.delay)));
            },
        .on_model_failed =
            [&chunk, &attempts](const gemini::ModelFailure&) {
                logger::warn(kLogTarget, fmt::format("{} Transcript model failed after {} attempts",
                                                     chunk, attempts));
            },
        .log_target = kLogTarget,
        .log_label = "[Transcript]"};

    auto generated = gemini::run_model_chain<std::string>(
        names, transcript_policy(), context,
        [&](const std::string& model, std::uint32_t attempt) -> ChunkAttempt {
            const models::ModelPreset& preset = transcript_preset(model);
            if (model != current) {
                current = model;
                const std::size_t index = static_cast<std::size_t>(
                    std::find(names.begin(), names.end(), model) - names.begin());
                logger::info(kLogTarget, fmt::format("{} Trying transcript model ({}/{})", chunk,
                                                     index + 1, chain.size()));
                client.emplace(sg::StreamingGeminiClient::with_generation_config(
                    api_key, std::string(preset.id), preset.llm_config.to_gemini_json()));
                scope.reset();
                scope.emplace(gemini_circuit_breaker::counting_for_chain(index, chain.size()));
            }
            attempts = attempt;
            return attempt_once(*client, contents, preset.display_name);
        });
    scope.reset();
    if (generated) {
        logger::info(kLogTarget, chunk + " Transcript model succeeded");
        return std::move(*generated);
    }

    gemini::ChainFailure& failure = generated.error();
    // Every model gone or out of its daily quota: the text that names them.
    if (failure.last.is(ErrorKind::cancelled) || gemini::unavailable_models_error(failure.failures))
        return std::unexpected(std::move(failure.last));
    // Withheld content is not asked of another model: the one refusal is the chunk's error.
    if (failure.stopped)
        return std::unexpected(Error(
            fmt::format("Chunk {}/{} failed: {}", chunk_number, chunk_count, failure.last.text()),
            failure.last.kind, failure.last.service));
    return std::unexpected(
        Error(chain_failed(chunk_number, chunk_count, chain.size(), failure.failures),
              failure.last.kind, failure.last.service));
}

}  // namespace tarnwick::commands::video_transcript
