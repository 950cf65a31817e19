#include "commands/video_transcript/transcript_chunk_generation.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "commands/error_handling/classification.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/models/model_presets.h"
#include "commands/streaming_gemini/collect_stream.h"
#include "commands/streaming_gemini/streaming_client.h"
#include "commands/video_transcript/transcript_cleaning.h"
#include "logger/log.h"

namespace tarnwick::commands::video_transcript {

namespace {

namespace sg = streaming_gemini;

struct ModelFailure {
    std::string_view display_name;
    std::string error;
};

std::vector<utils::Json> user_contents(const std::string& prompt) {
    return {utils::Json{{"role", "user"}, {"parts", utils::Json::array({{{"text", prompt}}})}}};
}

// What is left to do with a model after one attempt.
struct AttemptOutcome {
    std::optional<std::string> accepted;
    std::string error;
    bool give_up = false;
};

AttemptOutcome stream_failed(std::string text) {
    const bool retryable = error_handling::is_retryable_error(text);
    return {std::nullopt, std::move(text), !retryable};
}

AttemptOutcome attempt_once(const sg::StreamingGeminiClient& client,
                            const std::vector<utils::Json>& contents,
                            std::string_view display_name) {
    auto stream = client.stream_generate(contents, std::nullopt);
    if (!stream)
        return stream_failed(stream.error().display_text());
    auto collected = sg::collect_answer_text(std::move(*stream));
    if (!collected) {
        std::string text = collected.error().display_text();
        logger::warn(kLogTarget, fmt::format("[Transcript] Model {}: {}", display_name, text));
        return stream_failed(std::move(text));
    }
    if (collected->finish_reason && collected->finish_reason->is_max_tokens())
        logger::warn(kLogTarget, fmt::format("[Transcript] Model {} hit MAX_TOKENS (length: {})",
                                             display_name, collected->text.size()));
    // The raw answer is judged, with the model's own line breaks; only an accepted one is
    // cleaned.
    if (auto shape = validate_transcript_output_shape(collected->text); !shape) {
        std::string text = fmt::format("format validation failed: {}", shape.error().message);
        logger::warn(kLogTarget, fmt::format("[Transcript] Model {}: {}", display_name, text));
        return {std::nullopt, std::move(text), true};
    }
    return {normalize_generated_transcript_output(collected->text), {}, false};
}

std::string chain_failed(std::uint64_t chunk_number, std::uint64_t chunk_count,
                         std::size_t model_count, const std::vector<ModelFailure>& failures) {
    std::string text = fmt::format("Chunk {}/{} failed after trying all {} models:\n", chunk_number,
                                   chunk_count, model_count);
    for (std::size_t i = 0; i < failures.size(); ++i) {
        if (i > 0)
            text.push_back('\n');
        text.append(fmt::format("  - {}: {}", failures[i].display_name, failures[i].error));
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
    std::vector<ModelFailure> failures;

    for (std::size_t j = 0; j < chain.size(); ++j) {
        const models::ModelPreset& preset = *chain[j];
        // One request per model to the breaker, and none while another model is left.
        gemini_circuit_breaker::FailureScope scope(
            gemini_circuit_breaker::counting_for_chain(j, chain.size()));
        logger::info(kLogTarget,
                     fmt::format("{} Trying transcript model ({}/{})", chunk, j + 1, chain.size()));
        const auto client = sg::StreamingGeminiClient::with_generation_config(
            api_key, std::string(preset.id), preset.llm_config.to_gemini_json());
        const std::vector<utils::Json> contents = user_contents(prompt);

        std::string last_error;
        std::uint32_t attempts = 0;
        for (std::uint32_t k = 1; k <= kAttemptsPerModel; ++k) {
            if (k >= 2) {
                const std::chrono::seconds pause{1LL << (k - 2)};
                logger::info(kLogTarget, fmt::format("{} Retrying transcript model {}/{} after {}s",
                                                     chunk, k, kAttemptsPerModel, pause.count()));
                sleeper.sleep_for(pause);
            }
            attempts = k;
            AttemptOutcome outcome = attempt_once(client, contents, preset.display_name);
            if (outcome.accepted) {
                logger::info(kLogTarget, chunk + " Transcript model succeeded");
                return std::move(*outcome.accepted);
            }
            last_error = std::move(outcome.error);
            if (outcome.give_up)
                break;
        }
        failures.push_back({preset.display_name, std::move(last_error)});
        logger::warn(kLogTarget,
                     fmt::format("{} Transcript model failed after {} attempts", chunk, attempts));
    }
    return fail(chain_failed(chunk_number, chunk_count, chain.size(), failures));
}

}  // namespace tarnwick::commands::video_transcript
