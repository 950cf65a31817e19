#include "commands/ai_subtitles/translation/batch_translation.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "commands/ai_subtitles/log_names.h"
#include "commands/ai_subtitles/translation/answer_matching.h"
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
using streaming_gemini::FinishReason;
using streaming_gemini::StreamError;

constexpr std::uint32_t kAttemptsPerModel = 3;

// How one attempt ended.
enum class Next : std::uint8_t { Done, NextAttempt, NextModel, Fail, Cancelled };

struct Attempt {
    Next next = Next::NextAttempt;
    Error error;
    std::vector<SubtitleSegment> cues;
    bool blocked = false;  // refused by the service's filters
};

// What a failed request means for the next step, read from the client's error (its text is
// for people).
ErrorKind kind_of(const StreamError& error) {
    switch (error.kind()) {
        case StreamError::Kind::ApiStatus: {
            const std::uint16_t status = error.status();
            if (status == 401 || status == 403)
                return ErrorKind::invalid_key;
            if (status == 429)
                return ErrorKind::rate_limited;
            if (status == 408 || status == 498 || status >= 500)
                return ErrorKind::unavailable;
            return ErrorKind::other;
        }
        case StreamError::Kind::Message:  // the circuit breaker's refusal
        case StreamError::Kind::ConnectionFailed:
        case StreamError::Kind::StreamInterrupted:
            return ErrorKind::unavailable;
        case StreamError::Kind::ParseError:
        case StreamError::Kind::Blocked:
            return ErrorKind::bad_answer;
    }
    return ErrorKind::other;
}

Attempt request_failed(const StreamError& error, std::uint32_t attempt,
                       const platform::CancelCheck& cancelled) {
    // A cancel aborts the transfer, which then fails as a connection or stream error.
    if (cancelled && cancelled())
        return {Next::Cancelled, Error(std::string(kCancelled), ErrorKind::cancelled), {}};
    Error failure(error.display_text(), kind_of(error));
    // The breaker refuses every request while it is open: asking again would only wait.
    const bool refused = error.kind() == StreamError::Kind::Message;
    if (refused || !(failure.is(ErrorKind::unavailable) || failure.is(ErrorKind::rate_limited))) {
        logger::error(kTarget, fmt::format("[Sub:Translate] Permanent error: {}", failure.text()));
        return {Next::Fail, std::move(failure), {}};
    }
    if (attempt < kAttemptsPerModel)
        logger::warn(
            kTarget,
            fmt::format("[Sub:Translate] Translation model attempt {} failed and will retry",
                        attempt));
    return {Next::NextAttempt, std::move(failure), {}};
}

// The block a refused answer names: the prompt's block reason, or a finish by the safety or
// recitation filter.
std::optional<std::string> block_of(const streaming_gemini::CollectedText& collected) {
    if (collected.block_reason)
        return collected.block_reason;
    if (collected.finish_reason) {
        const FinishReason::Kind kind = collected.finish_reason->kind();
        if (kind == FinishReason::Kind::Safety || kind == FinishReason::Kind::Recitation)
            return std::string(collected.finish_reason->text());
    }
    return std::nullopt;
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

    // The same request would be refused again; another model may take it.
    if (auto block = block_of(*collected)) {
        logger::warn(kTarget, fmt::format("[Sub:Translate] Model {} blocked the request: {}",
                                          preset.display_name, *block));
        return {Next::NextModel, Error("Gemini blocked the request: " + *block), {}, true};
    }
    if (collected->finish_reason && collected->finish_reason->is_max_tokens())
        logger::warn(kTarget, fmt::format("[Sub:Translate] Model {} hit MAX_TOKENS (length: {})",
                                          preset.display_name, collected->text.size()));
    // Only trailing commas are forgiven: a fence or words around the array mean the model
    // is not following the format, and the next model is asked instead.
    auto cues = segmentation::parse_subtitle_segments(
        subtitle_refine::cleanup_json_trailing_commas(collected->text));
    if (!cues)
        return {Next::NextModel,
                Error("JSON parse error: " + cues.error().message, ErrorKind::bad_answer),
                {}};
    if (cues->size() != batch.size())
        logger::warn(kTarget, fmt::format("[Sub:Translate] Translation model returned unexpected "
                                          "segment count (attempt {}/{})",
                                          attempt, kAttemptsPerModel));
    auto matched = match_answer_to_batch(batch, *cues, checks);
    // At this temperature a model that echoed the source does so again: the next one is asked.
    if (!matched && matched.error().text() == kNotTranslated) {
        logger::warn(kTarget, fmt::format("[Sub:Translate] Model {} answered with the source texts",
                                          preset.display_name));
        return {Next::NextModel, std::move(matched.error()), {}};
    }
    if (!matched) {
        if (cues->size() == batch.size())
            logger::warn(kTarget,
                         fmt::format("[Sub:Translate] Translation model answer does not fit the "
                                     "batch (attempt {}/{}): {}",
                                     attempt, kAttemptsPerModel, matched.error().text()));
        return {Next::NextAttempt, std::move(matched.error()), {}};
    }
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
    return {Next::Done, {}, std::move(out)};
}

}  // namespace

Result<std::vector<SubtitleSegment>> translate_subtitles_with_gemini_and_glossary(
    const std::vector<SubtitleSegment>& segments, std::string_view target_language,
    const std::vector<GlossaryItem>& glossary, const std::vector<std::string>& previous_context,
    utils::Sleeper* sleeper, const platform::CancelCheck& cancelled, bool echo_may_be_right) {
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
    std::string failures;
    ErrorKind last_kind = ErrorKind::other;
    bool blocked = false;
    // Of kind bad_answer only when every model answered unusably: then asking the chain again
    // costs as much and ends the same. A model that was unavailable may answer later.
    bool all_bad_answers = true;
    bool all_echoes = true;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const models::ModelPreset& preset = *chain[i];
        logger::info(kTarget, fmt::format("[Sub:Translate] Trying translation model ({}/{})", i + 1,
                                          chain.size()));
        const auto client = streaming_gemini::StreamingGeminiClient::with_generation_config(
            *key, std::string(preset.id),
            preset.llm_config.to_gemini_json_with_mime("application/json"),
            streaming_gemini::StreamingClientOptions{.cancelled = cancelled});

        Error last_error;
        for (std::uint32_t a = 1; a <= kAttemptsPerModel; ++a) {
            if (a >= 2) {
                const std::chrono::seconds wait{1LL << (a - 2)};
                logger::info(
                    kTarget,
                    fmt::format("[Sub:Translate] Retrying translation model {}/{} after {}s", a,
                                kAttemptsPerModel, wait.count()));
                waits.sleep_for(wait);
            }
            if (stop())
                return fail(std::string(kCancelled), ErrorKind::cancelled);
            Attempt outcome =
                attempt_once(client, preset, contents, segments, a, cancelled, checks);
            if (outcome.next == Next::Done)
                return std::move(outcome.cues);
            if (outcome.next == Next::Fail || outcome.next == Next::Cancelled)
                return std::unexpected(std::move(outcome.error));
            last_error = std::move(outcome.error);
            blocked = blocked || outcome.blocked;
            if (outcome.next == Next::NextModel)
                break;
        }
        logger::warn(kTarget,
                     fmt::format("[Sub:Translate] Translation model failed after {} retries",
                                 kAttemptsPerModel));
        failures += fmt::format("\n  - {}: {}", preset.display_name, last_error.text());
        if (!last_error.is(ErrorKind::bad_answer)) {
            all_bad_answers = false;
            last_kind = last_error.kind;
        }
        all_echoes = all_echoes && last_error.text() == kNotTranslated;
    }
    if (all_echoes)
        return fail(std::string(kNotTranslated), ErrorKind::bad_answer);
    if (all_bad_answers)
        last_kind = ErrorKind::bad_answer;
    // A blocked request is not sent again; any other failure may be worth another round.
    return fail(
        fmt::format("Translation failed after trying all {} models:{}", chain.size(), failures),
        blocked ? ErrorKind::other : last_kind);
}

}  // namespace tarnwick::commands::ai_subtitles
