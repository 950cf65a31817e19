#include "commands/subtitle_refine/audio_refinement.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/gemini_files/gemini_files.h"
#include "commands/streaming_gemini/collect_stream.h"
#include "commands/streaming_gemini/streaming_client.h"
#include "commands/subtitle_refine/answer_parsing.h"
#include "commands/subtitle_refine/audio_answer_validation.h"
#include "commands/subtitle_refine/cue_fidelity.h"
#include "commands/subtitle_refine/single_request.h"
#include "logger/log.h"
#include "models/model_presets.h"
#include "services/gemini/model_chain.h"

namespace tarnwick::commands::subtitle_refine {

namespace {

struct JudgedAnswer {
    std::vector<SubtitleSegment> cues;
    std::optional<std::string> rejection;  // set: the answer cannot stand
    std::uint64_t restored_words = 0;
    std::uint64_t left_out_words = 0;
    std::uint64_t retimed_cues = 0;
};

// Fails only for an answer that does not read. Otherwise the answer is validated as a whole;
// with the chunk's words known, each cue is then held to them instead, and the answer fails
// only when too many of its cues do.
Result<JudgedAnswer> judge_answer(std::string_view answer,
                                  const std::vector<SubtitleSegment>& segments,
                                  const MultiModalRefinementOptions& options,
                                  const TokenVocabulary& vocabulary) {
    JudgedAnswer out;
    std::string rejection;
    auto cues = parse_refinement_response(
        answer, segments, &rejection,
        options.words.empty() ? CueChecks::whole_answer : CueChecks::held_to_words);
    if (!cues)
        return std::unexpected(std::move(cues.error()));
    if (!rejection.empty()) {
        out.rejection = std::move(rejection);
        return out;
    }
    if (options.words.empty()) {
        out.cues = std::move(*cues);
        return out;
    }
    HeldCues held = hold_timed_cues(std::move(*cues), options.words, options.kept_from, vocabulary);
    if (held.restored_words > 0 || held.dropped_cues > 0) {
        logger::warn(kLogTarget,
                     fmt::format("[Sub:Refine] Multimodal: {} of {} claimed words kept from the "
                                 "first pass, {} cues without words of their own dropped",
                                 held.restored_words, held.claimed_words, held.dropped_cues));
    }
    if (held.failed_attempt()) {
        out.rejection = std::string(held.replaced_answer() ? kForeignAnswer : kUnfaithfulAnswer);
        return out;
    }
    out.cues = std::move(held.cues);
    out.restored_words = held.restored_words;
    out.left_out_words = held.filled_words;
    out.retimed_cues = held.retimed_cues;
    return out;
}

}  // namespace

utils::Json build_audio_refinement_body(const models::ModelPreset& preset,
                                        const std::string& audio_file_uri,
                                        const std::string& audio_mime_type,
                                        const std::string& prompt, const utils::Json& schema) {
    const models::LlmGenerationConfig& config = preset.llm_config;
    utils::Json parts = utils::Json::array(
        {commands::gemini_files::file_data_part(audio_file_uri, audio_mime_type),
         utils::Json{{"text", prompt}}});
    utils::Json generation = utils::Json::object();
    if (!config.service_temperature)
        generation["temperature"] = static_cast<double>(config.temperature);
    generation["topP"] = static_cast<double>(config.top_p);
    generation["topK"] = config.top_k;
    generation["maxOutputTokens"] = config.max_output_tokens;
    generation["responseMimeType"] = "application/json";
    generation["responseSchema"] = schema;
    return utils::Json{{"contents", utils::Json::array({utils::Json{{"parts", std::move(parts)}}})},
                       {"generationConfig", std::move(generation)},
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
    const std::shared_ptr<const TokenVocabulary> vocabulary =
        context.vocabulary ? context.vocabulary : vocabulary_for("auto", options.glossary);
    const utils::Json schema = build_refinement_response_schema();

    const auto& chain = models::refine::MODEL_CHAIN;
    std::optional<std::string> last_error;
    ErrorKind last_kind = ErrorKind::other;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (context.cancelled())
            return fail(std::string(kCancelled), ErrorKind::cancelled);
        const models::ModelPreset& preset = *chain[i];
        // A model the process found gone or out of its day's quota is not asked again.
        if (auto refused = services::gemini::model_availability().refusal(preset.id)) {
            logger::info(kLogTarget, fmt::format("[Gemini:Chain] Skipping model {}: {}", preset.id,
                                                 refused->text()));
            continue;
        }
        gemini_circuit_breaker::FailureScope scope(
            gemini_circuit_breaker::counting_for_chain(i, chain.size()));
        logger::info(kLogTarget, fmt::format("[Sub:Refine] Multimodal: Trying refine model ({}/{})",
                                             i + 1, chain.size()));
        // The body carries the real generation settings; the client's own stay empty.
        auto client = streaming_gemini::StreamingGeminiClient::with_generation_config(
            *key, std::string(preset.id), utils::Json::object(),
            streaming_gemini::StreamingClientOptions{.cancelled = context.is_cancelled});
        auto stream = client.stream_generate_raw(
            build_audio_refinement_body(preset, options.audio_file_uri,
                                        options.audio_mime_type, prompt, schema));
        std::expected<streaming_gemini::CollectedText, streaming_gemini::StreamError> collected =
            stream ? streaming_gemini::collect_answer_text(std::move(*stream))
                   : std::unexpected(stream.error());
        if (!collected) {
            if (context.cancelled() || collected.error().error_kind() == ErrorKind::cancelled)
                return fail(std::string(kCancelled), ErrorKind::cancelled);
            if (collected.error().kind() == streaming_gemini::StreamError::Kind::Blocked)
                context.note_blocked();
            last_kind = collected.error().error_kind();
            const Error failed = collected.error().to_error();
            if (failed.is(ErrorKind::model_unavailable))
                services::gemini::model_availability().mark_gone(preset.id);
            else if (failed.is(ErrorKind::rate_limited) &&
                     failed.service.quota == QuotaScope::per_day)
                services::gemini::model_availability().mark_daily_quota_used(preset.id);
            // Withheld content is withheld again: no other model is asked.
            if (collected.error().kind() == streaming_gemini::StreamError::Kind::Blocked)
                return std::unexpected(failed);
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
        auto judged = judge_answer(collected->text, segments, options, *vocabulary);
        if (!judged)
            return std::unexpected(std::move(judged.error()));
        if (judged->rejection) {
            // A model whose answer cannot stand is a failed attempt: the next one is asked.
            logger::warn(kLogTarget,
                         fmt::format("[Sub:Refine] Multimodal: Model {} answer rejected: {}",
                                     preset.display_name, *judged->rejection));
            last_error = std::move(*judged->rejection);
            last_kind = ErrorKind::bad_answer;
            continue;
        }
        context.add_held(judged->restored_words, judged->left_out_words, judged->retimed_cues);
        logger::info(kLogTarget, fmt::format("[Sub:Refine] Multimodal: Refine model succeeded ({} "
                                             "segments)",
                                             judged->cues.size()));
        return std::move(judged->cues);
    }
    return fail("All models in refine chain failed (multimodal). Last error: " +
                    last_error.value_or("Unknown error"),
                last_kind);
}

}  // namespace tarnwick::commands::subtitle_refine
