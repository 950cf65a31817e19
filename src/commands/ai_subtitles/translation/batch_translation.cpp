#include "commands/ai_subtitles/translation/batch_translation.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "commands/error_handling/classification.h"
#include "commands/models/model_presets.h"
#include "commands/prompts/translation_prompt.h"
#include "commands/streaming_gemini/collect_stream.h"
#include "commands/streaming_gemini/streaming_client.h"
#include "commands/subtitle_refine/answer_parsing.h"
#include "commands/subtitle_refine/single_request.h"
#include "logger/log.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

using segmentation::SubtitleSegment;

constexpr std::uint32_t kAttemptsPerModel = 3;
constexpr std::string_view kTarget = logger::targets::kAiSubtitles;

// How one attempt ended.
enum class Next : std::uint8_t { Done, NextAttempt, NextModel, Fail };

struct Attempt {
    Next next = Next::NextAttempt;
    std::string error;
    std::vector<SubtitleSegment> cues;
};

Attempt request_failed(std::string text, std::uint32_t attempt) {
    if (!error_handling::is_retryable_error(text)) {
        logger::error(kTarget, fmt::format("[Sub:Translate] Permanent error: {}", text));
        return {Next::Fail, std::move(text), {}};
    }
    if (attempt < kAttemptsPerModel)
        logger::warn(
            kTarget,
            fmt::format("[Sub:Translate] Translation model attempt {} failed and will retry",
                        attempt));
    return {Next::NextAttempt, std::move(text), {}};
}

Attempt attempt_once(const streaming_gemini::StreamingGeminiClient& client,
                     const models::ModelPreset& preset, const std::vector<utils::Json>& contents,
                     std::size_t batch_size, std::uint32_t attempt) {
    auto stream = client.stream_generate(contents, std::nullopt);
    if (!stream)
        return request_failed(stream.error().display_text(), attempt);
    auto collected = streaming_gemini::collect_stream_text(std::move(*stream));
    if (!collected)
        return request_failed(collected.error().display_text(), attempt);

    if (collected->finish_reason && collected->finish_reason->is_max_tokens())
        logger::warn(kTarget, fmt::format("[Sub:Translate] Model {} hit MAX_TOKENS (length: {})",
                                          preset.display_name, collected->text.size()));
    // Only trailing commas are forgiven: a fence or words around the array mean the model
    // is not following the format, and the next model is asked instead.
    auto cues = segmentation::parse_subtitle_segments(
        subtitle_refine::cleanup_json_trailing_commas(collected->text));
    if (!cues)
        return {Next::NextModel, "JSON parse error: " + cues.error().message, {}};
    if (cues->size() != batch_size) {
        logger::warn(kTarget, fmt::format("[Sub:Translate] Translation model returned unexpected "
                                          "segment count (attempt {}/{})",
                                          attempt, kAttemptsPerModel));
        return {Next::NextAttempt,
                fmt::format("CountMismatch: expected {}, got {}", batch_size, cues->size()),
                {}};
    }
    logger::info(kTarget, fmt::format("[Sub:Translate] Translation model succeeded ({} segments)",
                                      cues->size()));
    return {Next::Done, {}, std::move(*cues)};
}

}  // namespace

Result<std::vector<SubtitleSegment>> translate_subtitles_with_gemini_and_glossary(
    const std::vector<SubtitleSegment>& segments, std::string_view target_language,
    const std::vector<GlossaryItem>& glossary, const std::vector<std::string>& previous_context,
    utils::Sleeper* sleeper) {
    auto key = subtitle_refine::get_gemini_api_key();
    if (!key)
        return std::unexpected(std::move(key.error()));
    utils::Sleeper& waits = sleeper != nullptr ? *sleeper : utils::real_sleeper();

    const std::string prompt =
        prompts::build_translation_prompt(segments, target_language, glossary, previous_context);
    const std::vector<utils::Json> contents{
        utils::Json{{"role", "user"}, {"parts", utils::Json::array({{{"text", prompt}}})}}};

    const auto& chain = models::translate::MODEL_CHAIN;
    std::string failures;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const models::ModelPreset& preset = *chain[i];
        logger::info(kTarget, fmt::format("[Sub:Translate] Trying translation model ({}/{})", i + 1,
                                          chain.size()));
        const auto client = streaming_gemini::StreamingGeminiClient::with_generation_config(
            *key, std::string(preset.id),
            preset.llm_config.to_gemini_json_with_mime("application/json"));

        std::string last_error;
        for (std::uint32_t a = 1; a <= kAttemptsPerModel; ++a) {
            if (a >= 2) {
                const std::chrono::seconds wait{1LL << (a - 2)};
                logger::info(
                    kTarget,
                    fmt::format("[Sub:Translate] Retrying translation model {}/{} after {}s", a,
                                kAttemptsPerModel, wait.count()));
                waits.sleep_for(wait);
            }
            Attempt outcome = attempt_once(client, preset, contents, segments.size(), a);
            if (outcome.next == Next::Done)
                return std::move(outcome.cues);
            if (outcome.next == Next::Fail)
                return fail(std::move(outcome.error));
            last_error = std::move(outcome.error);
            if (outcome.next == Next::NextModel)
                break;
        }
        logger::warn(kTarget,
                     fmt::format("[Sub:Translate] Translation model failed after {} retries",
                                 kAttemptsPerModel));
        failures += fmt::format("\n  - {}: {}", preset.display_name, last_error);
    }
    return fail(
        fmt::format("Translation failed after trying all {} models:{}", chain.size(), failures));
}

}  // namespace tarnwick::commands::ai_subtitles
