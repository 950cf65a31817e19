#pragma once

// One audio pre-analysis run: the first uploaded chunks go to the pre-analysis model chain,
// each model with up to three attempts, and the first answer that reads becomes the result.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "commands/pre_analysis/gemini_call.h"
#include "commands/pre_analysis/pre_analysis_config.h"
#include "commands/pre_analysis/pre_analysis_records.h"
#include "platform/http_client.h"
#include "services/gemini/model_chain.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace tarnwick::commands::pre_analysis {

inline constexpr std::uint32_t kMaxAttempts = 3;
// However many tries and models are left, the analysis gives up once it has run this long:
// it only adds a glossary, and the run waits on it.
inline constexpr std::chrono::milliseconds kStageBound = std::chrono::minutes(10);

// One uploaded chunk: its index, the file URI the upload service returned and the type the
// upload declared (empty when not known).
struct ChunkUri {
    std::uint64_t index = 0;
    std::string uri{};
    std::string mime_type{};

    bool operator==(const ChunkUri&) const = default;
};

// How a run waits between attempts, when it should stop, and its request limits.
struct PreAnalysisContext {
    // Empty: never cancelled. Once true, the request under way is aborted and the run ends
    // with "Cancelled": no further attempt, no further model.
    platform::CancelCheck is_cancelled{};
    utils::Sleeper* sleeper = nullptr;  // null: the real sleeper
    platform::HttpTimeouts timeouts = pre_analysis_timeouts();
    // The whole answer must be in within this from each request's start.
    std::chrono::milliseconds no_progress_limit = services::gemini::no_progress_limit();
    // The longest the whole analysis may take, its tries, waits and models together.
    std::chrono::milliseconds stage_bound = kStageBound;
    // Told of each wait the chain sits out, and when it is over (a card showing the waits
    // Gemini asked for); called on the analysis's own thread.
    std::function<void(const services::gemini::ChainWait&)> on_wait{};
    std::function<void()> on_wait_over{};

    bool cancelled() const { return is_cancelled && is_cancelled(); }
    utils::Sleeper& sleeper_or_real() const {
        return sleeper != nullptr ? *sleeper : utils::real_sleeper();
    }
};

// Disabled or without chunks: no request, an empty result in the config's language. Else
// the analysed result, "Cancelled", "Pre-analysis gave up after 600 s without an answer" once
// the stage bound has passed, or "All 2 models in pre-analysis chain failed:" with one
// "  - {display name}: {last error}" line per model.
Result<PreAnalysisOutput> perform_pre_analysis(PreAnalysisConfig config,
                                               std::span<const ChunkUri> chunks,
                                               const PreAnalysisContext& context = {});

}  // namespace tarnwick::commands::pre_analysis
