#pragma once

// Progress of one pipeline run as the user sees it: the tracks that run side by side
// (transcription, uploads) and the stages after them report on one scale, and the bar never
// moves back within the run.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "engine/engine_types.h"

namespace tarnwick::commands::ai_subtitles {

// Passes every report on with its progress changed by `adjust`; the rest as it is.
class AdjustedProgressReporter : public engine::ProgressReporter {
  public:
    explicit AdjustedProgressReporter(engine::ProgressReporter& inner) : inner_(inner) {}

    void report_phase(std::string_view phase, std::string_view message,
                      std::optional<float> progress, std::optional<std::string_view> phase_label,
                      std::optional<std::uint32_t> current_step,
                      std::optional<std::uint32_t> total_steps) final;
    using engine::ProgressReporter::report_wait;
    void report_wait(std::string_view phase, const engine::ProgressText& message,
                     std::optional<float> progress, std::optional<std::string_view> phase_label,
                     std::optional<std::uint32_t> current_step,
                     std::optional<std::uint32_t> total_steps, const utils::Notice& notice) final;
    void report_progress(std::string_view phase, const engine::ProgressText& message,
                         std::optional<float> progress, std::optional<std::string_view> phase_label,
                         std::optional<std::uint32_t> current_step,
                         std::optional<std::uint32_t> total_steps) final;
    void report_error(std::string_view message) final { inner_.report_error(message); }
    bool is_cancelled() final { return inner_.is_cancelled(); }

  private:
    virtual float adjust(float progress) = 0;

    engine::ProgressReporter& inner_;
    // Held while passing on, so two tracks' reports reach the page in the order they rose.
    std::mutex mu_;
};

// A progress below the highest already passed is raised to it.
class RisingProgressReporter final : public AdjustedProgressReporter {
  public:
    using AdjustedProgressReporter::AdjustedProgressReporter;

  private:
    float adjust(float progress) override;
    float highest_ = 0.0f;
};

// The chunk transcription reports 0.2..0.9 as a run of its own; inside the pipeline that
// span is 0.2..0.5, before the analysis.
class TranscribingProgressReporter final : public AdjustedProgressReporter {
  public:
    using AdjustedProgressReporter::AdjustedProgressReporter;

  private:
    float adjust(float progress) override;
};

}  // namespace tarnwick::commands::ai_subtitles
