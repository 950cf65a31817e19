#pragma once

// A stage's card that also shows the waits Gemini asked for (a per-minute quota's retryDelay)
// while a request of the stage sits one out: the stage's own report with "Gemini asked to
// wait; resuming at ..." and the GEMINI_RATE_LIMIT_WAIT notice the page words. The requests
// that wait may run on threads of their own (refinement's chunks, the pre-analysis track), so
// the card is safe to tell from several threads; it reports under its own lock. A request
// that sits out Gemini's cooldown shows the same way, with its own words.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "engine/engine_types.h"
#include "services/gemini/model_chain.h"

namespace tarnwick::commands::ai_subtitles {

class GeminiWaitCard {
  public:
    GeminiWaitCard(std::string phase, std::string phase_label)
        : phase_(std::move(phase)), phase_label_(std::move(phase_label)) {}
    GeminiWaitCard(const GeminiWaitCard&) = delete;
    GeminiWaitCard& operator=(const GeminiWaitCard&) = delete;

    // Where the card is shown from now on (null: nowhere; waits are still remembered and
    // shown once a reporter comes). The reporter must outlive its attachment.
    void attach(engine::ProgressReporter* reporter);
    // The stage's plain report, shown at once (with the current wait, while there is one).
    void show(engine::ProgressText message, std::optional<float> progress,
              std::optional<std::uint32_t> step, std::optional<std::uint32_t> total);
    // A wait of one request began; only the waits the service asked for are shown. True when
    // the wait was taken up, and only then is wait_over owed for it.
    bool wait(const services::gemini::ChainWait& wait);
    // A request sits out Gemini's cooldown for `delay`: "... - Gemini is paused after repeated
    // errors; resuming at ..." and GEMINI_COOLDOWN_WAIT. wait_over is owed for it.
    void cooldown_wait(std::chrono::milliseconds delay);
    void wait_over();

  private:
    void forward();

    const std::string phase_;
    const std::string phase_label_;
    std::mutex mu_;
    engine::ProgressReporter* reporter_ = nullptr;
    std::optional<engine::ProgressText> message_;
    std::optional<float> progress_;
    std::optional<std::uint32_t> step_;
    std::optional<std::uint32_t> total_;
    // Tells of a wait that ends at `resume_at`; the latest end is the one shown.
    void begin_wait(std::chrono::system_clock::time_point resume_at, std::string model,
                    bool cooldown);

    // The requests waiting now, the latest resume time among them, its model and whether it
    // is the cooldown's.
    std::uint32_t waiting_ = 0;
    std::chrono::system_clock::time_point resume_at_{};
    std::string model_;
    bool cooldown_ = false;
};

}  // namespace tarnwick::commands::ai_subtitles
