/*
 * Sends the first uploaded chunks, one fixed prompt and a response schema to a chain of Gemini
 * models and returns the first answer that parses. The request parts and the schema are built once
 * and shared by the attempts; a callback handed to the chain runner makes one call, judges the
 * outcome and says whether to move on, stop or leave the choice to the policy. The caller's cancel
 * and the stage's time bound are folded into one stop check, so the code after the chain has to
 * ask both again before it can pick the right error.
 */
#include "commands/pre_analysis/perform.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/pre_analysis/pre_analysis_prompt.h"
#include "commands/pre_analysis/pre_analysis_schema.h"
#include "commands/pre_analysis/response_parse.h"
#include "error_handling/classification.h"
#include "logger/log.h"
#include "models/model_presets.h"
#include "services/gemini/gemini_errors.h"
#include "services/gemini/model_chain.h"

namespace tarnwick::commands::pre_analysis {

namespace {

using utils::Json;

namespace gemini = services::gemini;

// `models` goes into the heading as given and is not compared with `failures`, so the caller
// passes the size of the same list.
std::string chain_failed_text(std::size_t models, std::span<const gemini::ModelFailure> failures) {
    std::string text = fmt::format("All {} models in pre-analysis chain failed:", models);
    for (const gemini::ModelFailure& f : failures) {
        // The raw id stays as the name when no preset of the chain carries it, so the failure
        // still gets its line.
        std::string_view name = f.model;
        for (const models::ModelPreset* preset : models::pre_analysis::MODEL_CHAIN)
            if (preset->id == f.model)
                name = preset->display_name;
        text += fmt::format("\n  - {}: {}", name, f.error.text());
    }
    return text;
}

// Three attempts a model while the service is unavailable or rate-limited, 1 s then 2 s
// apart; any other failure goes to the next model at once.
gemini::ChainPolicy analysis_policy() {
    // The callback below asks policy_step with this same policy before it logs a retry, so a
    // change here alters both the chain and its messages.
    gemini::ChainPolicy policy;
    policy.attempts_per_model = kMaxAttempts;
    policy.next_model_kinds = {ErrorKind::other, ErrorKind::invalid_key, ErrorKind::bad_answer};
    return policy;
}

}  // namespace

Result<PreAnalysisOutput> perform_pre_analysis(PreAnalysisConfig config,
                                               std::span<const ChunkUri> chunks,
                                               const PreAnalysisContext& context) {
    // Optional: its failure only costs the glossary, so it never opens the breaker for the
    // refinement that follows.
    gemini_circuit_breaker::FailureScope not_counted(
        gemini_circuit_breaker::FailureScope::Counting::never);
    // Leaves before anything is logged or sent. The result then has empty lists, no summary and no
    // analysed chunk indices.
    if (!config.enabled || chunks.empty()) {
        PreAnalysisOutput skipped;
        skipped.primary_language = std::move(config.primary_language);
        return skipped;
    }

    // chunk_count never returns more than it is given, which `first` requires. With 9 chunks
    // uploaded 6 are taken, with 4 all 4.
    const auto selected = chunks.first(config.chunk_count(chunks.size()));
    // These are the chunks' own indices, not positions in `selected`: chunks numbered 3 and 5 are
    // reported as 3 and 5, not 0 and 1.
    std::vector<std::uint64_t> indices;
    indices.reserve(selected.size());
    for (const ChunkUri& chunk : selected)
        indices.push_back(chunk.index);
    logger::info(kLogTarget, fmt::format("[Sub:Analyze] Analyzing {} chunk(s) for glossary and "
                                         "speakers",
                                         selected.size()));

    const Json schema = build_pre_analysis_schema();
    Json parts = Json::array();
    for (const ChunkUri& chunk : selected) {
        parts.push_back(file_part(chunk.uri, chunk.mime_type));
        logger::debug(kLogTarget, fmt::format("[Sub:Analyze] Added chunk {} (URI: {})",
                                              chunk.index + 1, chunk.uri));
    }
    // The instruction comes after the audio, so six chunks make seven parts. Each attempt sends
    // this same array.
    parts.push_back(Json{{"text", build_pre_analysis_prompt()}});

    // The stage's bound ends the request under way and every wait as a cancel would; what
    // ended it is told apart afterwards.
    const auto deadline = std::chrono::steady_clock::now() + context.stage_bound;
    // Reads the clock on each call. The steady clock never runs backwards, so once this is true it
    // stays true, and the check after the chain cannot contradict an earlier one.
    const auto past_bound = [deadline] { return std::chrono::steady_clock::now() >= deadline; };
    // Given to the single request and to the chain alike, so a stop is noticed both during a call
    // and during a wait between calls.
    const platform::CancelCheck stop = [&context, past_bound] {
        return context.cancelled() || past_bound();
    };
    const CallOptions call_options{.timeouts = context.timeouts,
                                   .no_progress_limit = context.no_progress_limit,
                                   .cancelled = stop};
    const auto chain = models::pre_analysis::MODEL_CHAIN;
    const std::vector<std::string> names = models::model_ids(chain);
    // Counts models, not attempts: it rises only on a model's first attempt, so the second model
    // logs as 2 even after three tries of the first.
    std::size_t tried = 0;
    const gemini::ChainContext chain_context =
        gemini::make_chain_context({.log_target = kLogTarget,
                                    .log_label = "[Sub:Analyze]",
                                    .model_role = "analysis",
                                    .attempts_per_model = kMaxAttempts,
                                    .sleeper = &context.sleeper_or_real(),
                                    .cancelled = stop,
                                    .on_wait = context.on_wait,
                                    .on_wait_over = context.on_wait_over});
    using Attempt = gemini::Attempt<PreAnalysisOutput>;
    auto analysed = gemini::run_model_chain<PreAnalysisOutput>(
        names, analysis_policy(), chain_context,
        [&](const std::string& model, std::uint32_t attempt) -> Attempt {
            // The runner hands over only the id, so the preset is looked up again. The ids were
            // taken from this same chain, which makes the front entry a mere start value; it does
            // need a chain that is not empty.
            const models::ModelPreset* preset = chain.front();
            for (const models::ModelPreset* p : chain)
                if (p->id == model)
                    preset = p;
            if (attempt == 1)
                logger::info(kLogTarget, fmt::format("[Sub:Analyze] Trying analysis model ({}/{})",
                                                     ++tried, chain.size()));
            auto answer =
                call_gemini_with_parts(*preset, config.api_key, parts, schema, call_options);
            // Comes before any look at the answer: one that arrives after the stop is dropped, and
            // a request broken off by the stop counts as cancelled, not as a service failure worth
            // another try. A passed time bound is also reported as cancelled here.
            if (stop() || (!answer && answer.error().kind == CallFailure::Cancelled))
                return Attempt::failed(Error(std::string(kCancelled), ErrorKind::cancelled));
            if (!answer) {
                // A breaker refusal is final for this model.
                const bool refused = answer.error().kind == CallFailure::CooldownRefused;
                const Error error = answer.error().to_error();
                // Decides only about the log line; the chain makes its own choice from the
                // returned Attempt. With three attempts the first and second can warn, the third
                // cannot.
                if (!refused && attempt < kMaxAttempts &&
                    gemini::policy_step(analysis_policy(), error) == gemini::Step::retry)
                    logger::warn(kLogTarget,
                                 fmt::format("[Sub:Analyze] Analysis model attempt {} failed and "
                                             "will retry",
                                             attempt));
                // A refused key ends the chain: keys are the service's, not a model's, so
                // the next model meets the same refusal.
                if (gemini::is_refused_key(error))
                    return Attempt::failed(error, gemini::Step::stop);
                // A breaker refusal names its step outright. Other failures name none, which
                // leaves the choice to the policy.
                return Attempt::failed(error, refused ? std::optional(gemini::Step::next_model)
                                                      : std::nullopt);
            }
            // `indices` is copied, not moved, because a later model may need it again. An answer
            // that parses ends the chain even if it holds no terms and no speakers.
            auto parsed = parse_pre_analysis_response(*answer, indices);
            if (!parsed) {
                // The model wrote something else than JSON; asking it again rarely helps.
                return Attempt::failed(Error(std::move(parsed.error().message), ErrorKind::bad_answer),
                                       gemini::Step::next_model);
            }
            logger::info(kLogTarget,
                         fmt::format("[Sub:Analyze] Extracted {} terms, {} speakers, "
                                     "language: {} (using model: {})",
                                     parsed->glossary.size(), parsed->speakers.size(),
                                     parsed->primary_language, preset->id));
            return Attempt::ok(std::move(*parsed));
        });
    if (analysed)
        return std::move(*analysed);
    gemini::ChainFailure& failure = analysed.error();
    // Must come before the plain cancel check, since both causes arrive here as `cancelled`. If
    // the caller has cancelled as well, the cancel wins and the time bound is not mentioned.
    if (failure.last.is(ErrorKind::cancelled) && !context.cancelled() && past_bound()) {
        Error gave_up(fmt::format("Pre-analysis gave up after {} without an answer",
                                  services::gemini::limit_text(context.stage_bound)),
                      ErrorKind::unavailable);
        gave_up.service.provider = std::string(services::gemini::kProvider);
        return std::unexpected(std::move(gave_up));
    }
    if (failure.last.is(ErrorKind::cancelled))
        return fail(std::string(kCancelled), ErrorKind::cancelled);
    // Goes ahead of the general text below whenever it yields an error; otherwise the run falls
    // through to the list of failures.
    if (auto gone = gemini::unavailable_models_error(failure.failures))
        return std::unexpected(std::move(*gone));
    // The number in the heading and the lines under it both come from this list, so they agree.
    const std::vector<gemini::ModelFailure> asked = failure.asked();
    // A refused key keeps its own kind and the last failure's service details, so a caller can
    // tell it from a chain that failed for other reasons.
    if (gemini::is_refused_key(failure.last))
        return std::unexpected(Error(chain_failed_text(asked.size(), asked), ErrorKind::invalid_key,
                                     failure.last.service));
    return fail(chain_failed_text(asked.size(), asked));
}

}  // namespace tarnwick::commands::pre_analysis
