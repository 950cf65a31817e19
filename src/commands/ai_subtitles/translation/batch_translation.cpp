#include "commands/ai_subtitles/translation/batch_translation.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "commands/ai_subtitles/log_names.h"
#include "commands/ai_subtitles/translation/answer_language.h"
#include "commands/ai_subtitles/translation/answer_matching.h"
#include "commands/prompts/translation_prompt.h"
#include "commands/streaming_gemini/collect_stream.h"
#include "commands/streaming_gemini/streaming_client.h"
#include "commands/subtitle_refine/answer_parsing.h"
#include "commands/subtitle_refine/single_request.h"
#include "logger/log.h"
#include "models/model_presets.h"
#include "services/gemini/gemini_answers.h"
#include "services/gemini/gemini_errors.h"
#include "services/gemini/model_chain.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

using segmentation::SubtitleSegment;
using streaming_gemini::StreamError;

namespace gemini = services::gemini;

constexpr std::uint32_t kAttemptsPerModel = 3;

using Attempt = gemini::Attempt<std::vector<SubtitleSegment>>;

// Three attempts a model, 1 s then 2 s apart; an unusable answer goes to the next model.
gemini::ChainPolicy translation_policy() {
    gemini::ChainPolicy policy;
    policy.attempts_per_model = kAttemptsPerModel;
    policy.first_backoff = std::chrono::seconds(1);
    policy.backoff_factor = 2.0;
    return policy;
}

Error cut_off_error() {
    ServiceDetail detail;
    detail.provider = std::string(gemini::kProvider);
    detail.http_status = 200;
    detail.reason = "MAX_TOKENS";
    return Error(std::string(kAnswerCutOff), ErrorKind::bad_answer, std::move(detail));
}

Attempt request_failed(const StreamError& error, std::uint32_t attempt,
                       const platform::CancelCheck& cancelled) {
    // A cancel aborts the transfer, which then fails as a connection or stream error.
    if (cancelled && cancelled())
        return Attempt::failed(Error(std::string(kCancelled), ErrorKind::cancelled));
    Error failure = error.to_error();
    // The breaker refuses every request while it is open: asking again would only wait.
    if (error.kind() == StreamError::Kind::Message) {
        logger::error(kTarget, fmt::format("[Sub:Translate] Permanent error: {}", failure.text()));
        return Attempt::failed(std::move(failure), gemini::Step::stop);
    }
    const gemini::Step step = gemini::policy_step(translation_policy(), failure);
    if (step == gemini::Step::stop)
        logger::error(kTarget, fmt::format("[Sub:Translate] Permanent error: {}", failure.text()));
    else if (step == gemini::Step::retry && attempt < kAttemptsPerModel)
        logger::warn(
            kTarget,
            fmt::format("[Sub:Translate] Translation model attempt {} failed and will retry",
                        attempt));
    return Attempt::failed(std::move(failure));
}

Attempt attempt_once(const streaming_gemini::StreamingGeminiClient& client,
                     const models::ModelPreset& preset, const std::vector<utils::Json>& contents,
                     const std::vector<SubtitleSegment>& batch, std::uint32_t attempt,
                     const platform::CancelCheck& cancelled, const AnswerChecks& checks) {
    auto stream = client.stream_generate(contents, std::nullopt);
    if (!stream)
        return request_failed(stream.error(), attempt, cancelled);
    auto collected = streaming_gemini::collect_stream_text(std::move(*stream));
    if (!collected)
        return request_failed(collected.error(), attempt, cancelled);

    // Withheld content is withheld again by the same model: the next one is asked (the caller
    // decides how far the chain goes).
    if (auto withheld = streaming_gemini::withheld_error(*collected)) {
        logger::warn(kTarget, fmt::format("[Sub:Translate] Model {} blocked the request: {}",
                                          preset.display_name, withheld->service.reason));
        return Attempt::failed(std::move(*withheld), gemini::Step::next_model);
    }
    const bool cut_off = collected->finish_reason && collected->finish_reason->is_max_tokens();
    if (cut_off)
        logger::warn(kTarget, fmt::format("[Sub:Translate] Model {} hit MAX_TOKENS (length: {})",
                                          preset.display_name, collected->text.size()));
    // Only trailing commas are forgiven, and only in an answer that does not read as it
    // stands: a fence or words around the array mean the model is not following the format,
    // and the next model is asked instead.
    auto cues = segmentation::parse_subtitle_segments(collected->text);
    if (!cues)
        cues = segmentation::parse_subtitle_segments(
            subtitle_refine::cleanup_json_trailing_commas(collected->text));
    // A cut-off array that does not read whole: another model writes as much, so the batch
    // is what must shrink.
    if (!cues && cut_off)
        return Attempt::failed(cut_off_error(), gemini::Step::stop);
    if (!cues)
        return Attempt::failed(
            Error("JSON parse error: " + cues.error().message, ErrorKind::bad_answer),
            gemini::Step::next_model);
    if (cues->size() != batch.size())
        logger::warn(kTarget, fmt::format("[Sub:Translate] Translation model returned unexpected "
                                          "segment count (attempt {}/{})",
                                          attempt, kAttemptsPerModel));
    auto matched = match_answer_to_batch(batch, *cues, checks);
    if (!matched && cut_off)
        return Attempt::failed(cut_off_error(), gemini::Step::stop);
    // At this temperature a model that echoed the source does so again: the next one is asked.
    if (!matched && is_not_translated(matched.error())) {
        logger::warn(kTarget, fmt::format("[Sub:Translate] Model {} answered with the source texts",
                                          preset.display_name));
        return Attempt::failed(std::move(matched.error()), gemini::Step::next_model);
    }
    // A model that answered beside the batch mostly does so again when asked again: the next
    // model is asked instead, so that such an answer costs one request a model.
    if (!matched) {
        if (cues->size() == batch.size())
            logger::warn(kTarget,
                         fmt::format("[Sub:Translate] Translation model answer does not fit the "
                                     "batch (attempt {}/{}): {}",
                                     attempt, kAttemptsPerModel, matched.error().text()));
        return Attempt::failed(std::move(matched.error()), gemini::Step::next_model);
    }
    // An answer in neither the target language nor the source as it was: the next model is
    // asked, and the batch in halves after it.
    if (auto wrong = wrong_language(batch, matched->texts, checks.target_language)) {
        logger::warn(kTarget,
                     fmt::format("[Sub:Translate] Model {} answered in another language: {}",
                                 preset.display_name, wrong->text()));
        return Attempt::failed(std::move(*wrong), gemini::Step::next_model);
    }
    if (matched->notes_dropped > 0)
        logger::info(kTarget, fmt::format("[Sub:Translate] Dropped {} cues added after the answer "
                                          "inside the last cue's time (a note)",
                                          matched->notes_dropped));
    if (matched->reordered)
        logger::info(kTarget, "[Sub:Translate] Answer cues out of order, placed by their times");
    if (matched->regrouped)
        logger::info(kTarget, "[Sub:Translate] Answer cues merged or split, placed by their times");
    logger::info(kTarget, fmt::format("[Sub:Translate] Translation model succeeded ({} segments)",
                                      batch.size()));
    std::vector<SubtitleSegment> out;
    out.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i)
        out.push_back({batch[i].start, batch[i].end, std::move(matched->texts[i])});
    return Attempt::ok(std::move(out));
}

const models::ModelPreset& preset_of(std::string_view model) {
    for (const models::ModelPreset* preset : models::translate::MODEL_CHAIN)
        if (preset->id == model)
            return *preset;
    return *models::translate::MODEL_CHAIN.front();
}

}  // namespace

bool is_withheld_answer(const Error& error) {
    return error.service.provider == gemini::kProvider &&
           (error.service.status == gemini::kAnswerWithheld ||
            error.service.status == gemini::kPromptBlocked);
}

bool is_prompt_blocked(const Error& error) {
    return error.service.provider == gemini::kProvider &&
           error.service.status == gemini::kPromptBlocked;
}

bool is_cut_off_answer(const Error& error) {
    return error.is(ErrorKind::bad_answer) && error.service.provider == gemini::kProvider &&
           error.service.reason == "MAX_TOKENS";
}

Result<std::vector<SubtitleSegment>> translate_subtitles_with_gemini_and_glossary(
    const std::vector<SubtitleSegment>& segments, std::string_view target_language,
    const std::vector<GlossaryItem>& glossary, const std::vector<std::string>& previous_context,
    utils::Sleeper* sleeper, const platform::CancelCheck& cancelled, bool echo_may_be_right,
    const ChainWaitHooks& told, bool withheld_before) {
    const AnswerChecks checks{echo_may_be_right, target_language};
    auto key = subtitle_refine::get_gemini_api_key();
    if (!key)
        return std::unexpected(std::move(key.error()));
    utils::Sleeper& waits = sleeper != nullptr ? *sleeper : utils::real_sleeper();
    const auto stop = [&cancelled] { return cancelled && cancelled(); };

    const std::string prompt =
        prompts::build_translation_prompt(segments, target_language, glossary, previous_context);
    const std::vector<utils::Json> contents{
        utils::Json{{"role", "user"}, {"parts", utils::Json::array({{{"text", prompt}}})}}};

    const auto& chain = models::translate::MODEL_CHAIN;
    const std::vector<std::string> names = models::model_ids(chain);
    std::size_t tried = 0;
    // Two models withholding the same content is enough to know it: the rest are not asked.
    std::size_t withheld = withheld_before ? 1 : 0;
    const gemini::ChainContext context =
        gemini::make_chain_context({.log_target = kTarget,
                                    .log_label = "[Sub:Translate]",
                                    .model_role = "translation",
                                    .attempts_per_model = kAttemptsPerModel,
                                    .sleeper = &waits,
                                    .cancelled = cancelled,
                                    .on_wait = told.on_wait,
                                    .on_wait_over = told.on_wait_over});
    auto translated = gemini::run_model_chain<std::vector<SubtitleSegment>>(
        names, translation_policy(), context,
        [&](const std::string& model, std::uint32_t attempt) -> Attempt {
            const models::ModelPreset& preset = preset_of(model);
            if (attempt == 1)
                logger::info(kTarget,
                             fmt::format("[Sub:Translate] Trying translation model ({}/{})",
                                         ++tried, chain.size()));
            if (stop())
                return Attempt::failed(Error(std::string(kCancelled), ErrorKind::cancelled));
            const auto client = streaming_gemini::StreamingGeminiClient::with_generation_config(
                *key, std::string(preset.id),
                preset.llm_config.to_gemini_json_with_mime("application/json"),
                streaming_gemini::StreamingClientOptions{.cancelled = cancelled});
            Attempt got =
                attempt_once(client, preset, contents, segments, attempt, cancelled, checks);
            if (!got.result && is_withheld_answer(got.result.error()) && ++withheld >= 2)
                got.step = gemini::Step::stop;
            return got;
        });
    if (translated)
        return std::move(*translated);

    gemini::ChainFailure& failure = translated.error();
    // Cancelled, a stop (a key, a block, the breaker), or every model gone or out of quota:
    // the error as it is.
    if (failure.last.is(ErrorKind::cancelled) || failure.stopped ||
        gemini::unavailable_models_error(failure.failures))
        return std::unexpected(std::move(failure.last));

    std::string failures;
    ErrorKind last_kind = ErrorKind::other;
    ServiceDetail last_detail;
    // Of kind bad_answer only when every model answered unusably: then asking the chain again
    // costs as much and ends the same. A model that was unavailable may answer later.
    bool all_bad_answers = true;
    bool all_echoes = true;
    const std::vector<gemini::ModelFailure> asked = failure.asked();
    // Every model asked withheld it (the others held or gone): withheld it is.
    if (!asked.empty() && std::all_of(asked.begin(), asked.end(),
                                      [](const auto& f) { return is_withheld_answer(f.error); }))
        return std::unexpected(asked.back().error);
    for (const gemini::ModelFailure& f : asked) {
        failures += fmt::format("\n  - {}: {}", preset_of(f.model).display_name, f.error.text());
        if (!f.error.is(ErrorKind::bad_answer) && !f.skipped) {
            all_bad_answers = false;
            last_kind = f.error.kind;
            last_detail = f.error.service;
        }
        all_echoes = all_echoes && (f.skipped || is_not_translated(f.error));
    }
    if (all_echoes)
        return std::unexpected(not_translated_error());
    if (all_bad_answers)
        last_kind = ErrorKind::bad_answer;
    // Every model asked was Gemini's, whatever each answered.
    if (last_detail.provider.empty())
        last_detail.provider = std::string(gemini::kProvider);
    return std::unexpected(Error(
        fmt::format("Translation failed after trying all {} models:{}", asked.size(), failures),
        last_kind, std::move(last_detail)));
}

}  // namespace tarnwick::commands::ai_subtitles
