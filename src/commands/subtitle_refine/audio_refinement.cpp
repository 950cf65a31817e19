#include "commands/subtitle_refine/audio_refinement.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "commands/models/model_presets.h"
#include "commands/streaming_gemini/collect_stream.h"
#include "commands/streaming_gemini/streaming_client.h"
#include "commands/subtitle_refine/audio_answer_validation.h"
#include "commands/subtitle_refine/single_request.h"
#include "logger/log.h"

namespace tarnwick::commands::subtitle_refine {

namespace {

constexpr std::string_view kAudioMime = "audio/wav";

}  // namespace

utils::Json build_audio_refinement_body(const models::ModelPreset& preset,
                                        const std::string& audio_file_uri,
                                        const std::string& prompt, const utils::Json& schema) {
    const models::LlmGenerationConfig& config = preset.llm_config;
    utils::Json parts = utils::Json::array(
        {utils::Json{{"fileData", {{"mimeType", kAudioMime}, {"fileUri", audio_file_uri}}}},
         utils::Json{{"text", prompt}}});
    return utils::Json{{"contents", utils::Json::array({utils::Json{{"parts", std::move(parts)}}})},
                       {"generationConfig",
                        {{"temperature", static_cast<double>(config.temperature)},
                         {"topP", static_cast<double>(config.top_p)},
                         {"topK", config.top_k},
                         {"maxOutputTokens", config.max_output_tokens},
                         {"responseMimeType", "application/json"},
                         {"responseSchema", schema}}},
                       {"safetySettings", streaming_gemini::gemini_safety_settings()}};
}

Result<std::vector<SubtitleSegment>> refine_subtitles_with_audio(
    std::vector<SubtitleSegment> segments, MultiModalRefinementOptions options,
    RefineContext context) {
    if (segments.empty())
        return segments;
    logger::info(kLogTarget, fmt::format("[Sub:Refine] Processing {} segments with audio URI",
                                         segments.size()));
    auto key = get_gemini_api_key();
    if (!key)
        return std::unexpected(std::move(key.error()));

    const std::string prompt = build_multimodal_refinement_prompt(segments, options);
    const utils::Json schema = build_refinement_response_schema();

    const auto& chain = models::refine::MODEL_CHAIN;
    std::optional<std::string> last_error;
    ErrorKind last_kind = ErrorKind::other;
    std::optional<std::string> answer;
    for (std::size_t i = 0; i < chain.size() && !answer; ++i) {
        if (context.cancelled())
            return fail(std::string(kCancelled), ErrorKind::cancelled);
        const models::ModelPreset& preset = *chain[i];
        logger::info(kLogTarget, fmt::format("[Sub:Refine] Multimodal: Trying refine model ({}/{})",
                                             i + 1, chain.size()));
        // The body carries the real generation settings; the client's own stay empty.
        auto client = streaming_gemini::StreamingGeminiClient::with_generation_config(
            *key, std::string(preset.id), utils::Json::object(),
            streaming_gemini::StreamingClientOptions{.cancelled = context.is_cancelled});
        auto stream = client.stream_generate_raw(
            build_audio_refinement_body(preset, options.audio_file_uri, prompt, schema));
        std::expected<streaming_gemini::CollectedText, streaming_gemini::StreamError> collected =
            stream ? streaming_gemini::collect_stream_text(std::move(*stream))
                   : std::unexpected(stream.error());
        if (!collected) {
            if (context.cancelled() || collected.error().error_kind() == ErrorKind::cancelled)
                return fail(std::string(kCancelled), ErrorKind::cancelled);
            last_kind = collected.error().error_kind();
            std::string error = collected.error().display_text();
            logger::warn(kLogTarget,
                         fmt::format("[Sub:Refine] Multimodal: Model {} failed: {}. Trying "
                                     "fallback...",
                                     preset.display_name, error));
            last_error = std::move(error);
            continue;
        }
        if (collected->finish_reason && collected->finish_reason->is_max_tokens()) {
            logger::warn(kLogTarget,
                         fmt::format("[Sub:Refine] Multimodal streaming response hit MAX_TOKENS "
                                     "(length: {})",
                                     collected->text.size()));
        }
        answer = std::move(collected->text);
    }
    if (!answer) {
        return fail("All models in refine chain failed (multimodal). Last error: " +
                        last_error.value_or("Unknown error"),
                    last_kind);
    }

    auto cues = parse_refinement_response(*answer, segments);
    if (!cues)
        return cues;
    logger::info(kLogTarget, fmt::format("[Sub:Refine] Multimodal: Refine model succeeded ({} "
                                         "segments)",
                                         cues->size()));
    return cues;
}

}  // namespace tarnwick::commands::subtitle_refine
