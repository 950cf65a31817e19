#include "commands/pre_analysis/perform.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "commands/error_handling/classification.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/models/model_presets.h"
#include "commands/pre_analysis/pre_analysis_prompt.h"
#include "commands/pre_analysis/pre_analysis_schema.h"
#include "commands/pre_analysis/response_parse.h"
#include "logger/log.h"

namespace tarnwick::commands::pre_analysis {

namespace {

using utils::Json;

struct ModelFailure {
    std::string_view display_name;
    std::string error;
};

std::string chain_failed_text(std::size_t models, const std::vector<ModelFailure>& failures) {
    std::string text = fmt::format("All {} models in pre-analysis chain failed:", models);
    for (const ModelFailure& f : failures)
        text += fmt::format("\n  - {}: {}", f.display_name, f.error);
    return text;
}

}  // namespace

Result<PreAnalysisOutput> perform_pre_analysis(PreAnalysisConfig config,
                                               std::span<const ChunkUri> chunks,
                                               const PreAnalysisContext& context) {
    // Optional: its failure only costs the glossary, so it never opens the breaker for the
    // refinement that follows.
    gemini_circuit_breaker::FailureScope not_counted(
        gemini_circuit_breaker::FailureScope::Counting::never);
    if (!config.enabled || chunks.empty()) {
        PreAnalysisOutput skipped;
        skipped.primary_language = std::move(config.primary_language);
        return skipped;
    }

    const auto selected = chunks.first(config.chunk_count(chunks.size()));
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
    parts.push_back(Json{{"text", build_pre_analysis_prompt()}});

    const CallOptions call_options{context.timeouts, context.is_cancelled};
    const auto chain = models::pre_analysis::MODEL_CHAIN;
    std::vector<ModelFailure> failures;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const models::ModelPreset& preset = *chain[i];
        logger::info(kLogTarget, fmt::format("[Sub:Analyze] Trying analysis model ({}/{})", i + 1,
                                             chain.size()));
        std::string last_error;
        for (std::uint32_t attempt = 1; attempt <= kMaxAttempts; ++attempt) {
            if (attempt > 1) {
                const std::chrono::seconds wait{1LL << (attempt - 2)};
                logger::info(kLogTarget,
                             fmt::format("[Sub:Analyze] Retrying analysis model {}/{} after {}s",
                                         attempt, kMaxAttempts, wait.count()));
                context.sleeper_or_real().sleep_for(wait);
            }
            if (context.cancelled())
                return fail(std::string(kCancelled), ErrorKind::cancelled);

            auto answer =
                call_gemini_with_parts(preset, config.api_key, parts, schema, call_options);
            if (context.cancelled() || (!answer && answer.error().kind == CallFailure::Cancelled))
                return fail(std::string(kCancelled), ErrorKind::cancelled);
            if (answer) {
                auto parsed = parse_pre_analysis_response(*answer, indices);
                if (parsed) {
                    logger::info(kLogTarget,
                                 fmt::format("[Sub:Analyze] Extracted {} terms, {} speakers, "
                                             "language: {} (using model: {})",
                                             parsed->glossary.size(), parsed->speakers.size(),
                                             parsed->primary_language, preset.id));
                    return parsed;
                }
                // The model wrote something else than JSON; asking it again rarely helps.
                last_error = std::move(parsed.error().message);
                break;
            }
            last_error = std::move(answer.error().message);
            // A breaker refusal is final; the rest is decided by what kind of failure it was.
            const bool retry = answer.error().kind == CallFailure::Request &&
                               error_handling::is_retryable_kind(answer.error().error_kind);
            if (!retry || attempt == kMaxAttempts)
                break;
            logger::warn(kLogTarget,
                         fmt::format("[Sub:Analyze] Analysis model attempt {} failed and will "
                                     "retry",
                                     attempt));
        }
        logger::warn(kLogTarget, fmt::format("[Sub:Analyze] Analysis model failed after {} retries",
                                             kMaxAttempts));
        failures.push_back({preset.display_name, std::move(last_error)});
    }
    return fail(chain_failed_text(chain.size(), failures));
}

}  // namespace tarnwick::commands::pre_analysis
