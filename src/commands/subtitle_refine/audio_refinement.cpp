/*
 * Asks the models of the refine chain, one after another, to correct a chunk's cues against its
 * audio, and returns the first set of cues that passes judgement. The prompt, vocabulary and
 * schema are built once, before the chain starts, and each model's step sends them with that
 * model's own settings. The step drains the stream into text and hands it to judge_answer, which
 * parses it and, where words are known, holds the cues to them. Blocked content and an answer that
 * does not read stop the chain, while a rejected answer counts as that model's failure. What is
 * left after the chain becomes one error for the caller.
 */
#include "commands/subtitle_refine/audio_refinement.h"

#include <fmt/format.h>

#include <algorithm>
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
#include "commands/subtitle_refine/refine_chain.h"
#include "commands/subtitle_refine/single_request.h"
#include "logger/log.h"
#include "models/model_presets.h"
#include "services/gemini/model_chain.h"

namespace tarnwick::commands::subtitle_refine {

namespace {

// Either rejection is set and cues is empty, or cues holds the answer that stands. An answer that
// does not read is neither: it travels as the error of the surrounding Result.
struct JudgedAnswer {
    std::vector<SubtitleSegment> cues;
    std::optional<std::string> rejection;  // set: the answer cannot stand
    // The three counts stay 0 unless the cues were held to the chunk's words and passed.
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
    // The parser reports in two ways: an error for text it cannot read, and the rejection string
    // for cues it read but will not accept. The checks it applies depend on whether the words are
    // there to hold the cues to afterwards.
    auto cues = parse_refinement_response(
        answer, segments, &rejection,
        options.words.empty() ? CueChecks::whole_answer : CueChecks::held_to_words);
    if (!cues)
        return std::unexpected(std::move(cues.error()));
    // Tested before the cues are touched, since a rejection can come along with cues that were
    // read.
    if (!rejection.empty()) {
        out.rejection = std::move(rejection);
        return out;
    }
    // Without words there is nothing to hold the cues to, so the parser's own validation was the
    // last word on them.
    if (options.words.empty()) {
        out.cues = std::move(*cues);
        return out;
    }
    // The parsed cues are moved into the hold; from here on held.cues is the set to use.
    HeldCues held = hold_timed_cues(std::move(*cues), options.words, options.kept_from, vocabulary);
    // Logged ahead of the verdict, so that an attempt about to be rejected still shows how many of
    // its words had to be restored.
    if (held.restored_words > 0 || held.dropped_cues > 0) {
        logger::warn(kLogTarget,
                     fmt::format("[Sub:Refine] Multimodal: {} of {} claimed words kept from the "
                                 "first pass, {} cues without words of their own dropped",
                                 held.restored_words, held.claimed_words, held.dropped_cues));
    }
    // Too many failed cues sink the whole answer. The text tells an answer that was replaced
    // altogether from one that strayed from the words.
    if (held.failed_attempt()) {
        out.rejection = std::string(held.replaced_answer() ? kForeignAnswer : kUnfaithfulAnswer);
        return out;
    }
    // The counts are copied together with the cues and not earlier, so a rejected attempt hands
    // none of them to the caller.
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
    utils::Json parts =
        utils::Json::array({commands::gemini_files::file_data_part(audio_file_uri, audio_mime_type),
                            utils::Json{{"text", prompt}}});
    utils::Json generation = utils::Json::object();
    // When the preset leaves the temperature to the service, the key is left out altogether rather
    // than sent with a placeholder value.
    if (!config.service_temperature)
        generation["temperature"] = static_cast<double>(config.temperature);
    generation["topP"] = static_cast<double>(config.top_p);
    generation["topK"] = config.top_k;
    generation["maxOutputTokens"] = config.max_output_tokens;
    // Gemini applies a response schema to a matching response type, so this line and the schema
    // belong together.
    generation["responseMimeType"] = "application/json";
    generation["responseSchema"] = schema;
    return utils::Json{{"contents", utils::Json::array({utils::Json{{"parts", std::move(parts)}}})},
                       {"generationConfig", std::move(generation)},
                       {"safetySettings", streaming_gemini::gemini_safety_settings()}};
}

Result<std::vector<SubtitleSegment>> refine_subtitles_with_audio(
    std::vector<SubtitleSegment> segments, MultiModalRefinementOptions options,
    RefineContext context) {
    // Returned ahead of the key lookup, so an empty chunk succeeds even where no API key can be
    // had.
    if (segments.empty())
        return segments;
    logger::info(kLogTarget, fmt::format("[Sub:Refine] Processing {} segments with audio URI",
                                         segments.size()));
    auto key = get_gemini_api_key();
    if (!key)
        return std::unexpected(std::move(key.error()));

    // One prompt serves every model; what differs between requests is the model id and the
    // sampling settings from its preset.
    const std::string prompt = build_multimodal_refinement_prompt(segments, options);
    // A vocabulary already in the context is shared; otherwise one is looked up from the glossary.
    // The shared pointer keeps it alive until the last model has been judged.
    const std::shared_ptr<const TokenVocabulary> vocabulary =
        context.vocabulary ? context.vocabulary : vocabulary_for("auto", options.glossary);
    const utils::Json schema = build_refinement_response_schema();

    namespace gemini = services::gemini;
    const auto& chain = models::refine::MODEL_CHAIN;
    // Taken from the chain in its own order, so a position in names is also a position in chain.
    const std::vector<std::string> names = models::model_ids(chain);
    const gemini::ChainPolicy policy = refine_chain_policy();
    const gemini::ChainContext chain_context = refine_chain_context(context);
    using ChainAttempt = gemini::Attempt<std::vector<SubtitleSegment>>;
    // Both places that notice a stop build the same error, and the check after the chain
    // recognises it by its kind.
    const auto cancelled = [] {
        return ChainAttempt::failed(Error(std::string(kCancelled), ErrorKind::cancelled));
    };
    auto refined = gemini::run_model_chain<std::vector<SubtitleSegment>>(
        names, policy, chain_context, [&](const std::string& model, std::uint32_t) {
            // Looked at before the client is built, so a stop that falls between two models sends
            // nothing more.
            if (context.cancelled())
                return cancelled();
            const models::ModelPreset& preset = models::preset_in(chain, model);
            // The position serves the breaker and the log. In a chain of three, the second model
            // has i = 1: the breaker is given (1, 3) and the log shows 2/3.
            const std::size_t i = static_cast<std::size_t>(
                std::find(names.begin(), names.end(), model) - names.begin());
            // Has to be a named local created before the request: it covers the failures of this
            // model until the step returns.
            gemini_circuit_breaker::FailureScope scope(
                gemini_circuit_breaker::counting_for_chain(i, chain.size()));
            logger::info(kLogTarget,
                         fmt::format("[Sub:Refine] Multimodal: Trying refine model ({}/{})", i + 1,
                                     chain.size()));
            // The body carries the real generation settings; the client's own stay empty.
            auto client = streaming_gemini::StreamingGeminiClient::with_generation_config(
                *key, std::string(preset.id), utils::Json::object(),
                streaming_gemini::StreamingClientOptions{.cancelled = context.is_cancelled});
            auto stream = client.stream_generate_raw(build_audio_refinement_body(
                preset, options.audio_file_uri, options.audio_mime_type, prompt, schema));
            // A stream that never opened and one that broke off midway end up in the same
            // variable, so the handling below is written once for both.
            std::expected<streaming_gemini::CollectedText, streaming_gemini::StreamError>
                collected = stream ? streaming_gemini::collect_answer_text(std::move(*stream))
                                   : std::unexpected(stream.error());
            if (!collected) {
                // Either sign is enough: the context may have been cancelled while the transfer
                // reported some other error.
                if (context.cancelled() || collected.error().error_kind() == ErrorKind::cancelled)
                    return cancelled();
                const bool blocked =
                    collected.error().kind() == streaming_gemini::StreamError::Kind::Blocked;
                // Recorded in the context as well, because the returned error alone goes through
                // the chain before the caller sees it.
                if (blocked)
                    context.note_blocked();
                const Error failed = collected.error().to_error();
                // Withheld content is withheld again: no other model is asked.
                if (blocked)
                    return ChainAttempt::failed(failed, gemini::Step::stop);
                logger::warn(kLogTarget,
                             fmt::format("[Sub:Refine] Multimodal: Model {} failed: {}. Trying "
                                         "fallback...",
                                         preset.display_name, failed.message));
                return ChainAttempt::failed(failed);
            }
            // A cut-off answer is not failed here. It goes on to judge_answer and stands or falls
            // there like any other.
            if (collected->finish_reason && collected->finish_reason->is_max_tokens()) {
                logger::warn(kLogTarget,
                             fmt::format("[Sub:Refine] Multimodal streaming response hit "
                                         "MAX_TOKENS (length: {})",
                                         collected->text.size()));
            }
            // Judged against the original segments, which no attempt changes, so a later model is
            // measured by the same first pass as an earlier one.
            auto judged = judge_answer(collected->text, segments, options, *vocabulary);
            if (!judged)
                return ChainAttempt::failed(std::move(judged.error()), gemini::Step::stop);
            if (judged->rejection) {
                // A model whose answer cannot stand is a failed attempt: the next one is asked.
                logger::warn(kLogTarget,
                             fmt::format("[Sub:Refine] Multimodal: Model {} answer rejected: {}",
                                         preset.display_name, *judged->rejection));
                return ChainAttempt::failed(
                    Error(std::move(*judged->rejection), ErrorKind::bad_answer));
            }
            // Reached by an accepted answer alone, so the run's totals leave out the words of
            // rejected attempts.
            context.add_held(judged->restored_words, judged->left_out_words, judged->retimed_cues);
            // Logged before the cues are moved out below, while their number can still be read.
            logger::info(kLogTarget,
                         fmt::format("[Sub:Refine] Multimodal: Refine model succeeded ({} "
                                     "segments)",
                                     judged->cues.size()));
            return ChainAttempt::ok(std::move(judged->cues));
        });
    if (refined)
        return std::move(*refined);
    gemini::ChainFailure& failure = refined.error();
    // Replaced by the plain cancel text, so the caller sees the same message wherever in the chain
    // the stop was noticed.
    if (failure.last.is(ErrorKind::cancelled))
        return fail(std::string(kCancelled), ErrorKind::cancelled);
    // Ended by a refusal every model would meet, or by what no model can mend: that error.
    if (failure.stopped || gemini::unavailable_models_error(failure.failures))
        return std::unexpected(std::move(failure.last));
    const std::vector<gemini::ModelFailure> asked = failure.asked();
    // With no entry in the asked list, the chain's own last failure supplies the text.
    const Error& last = asked.empty() ? failure.last : asked.back().error;
    // The message is wrapped but kind and service are carried over, so a caller can still decide
    // by them. A last message of "timeout" ends up behind "Last error: ".
    Error error("All models in refine chain failed (multimodal). Last error: " + last.message,
                last.kind, last.service);
    return std::unexpected(std::move(error));
}

}  // namespace tarnwick::commands::subtitle_refine
