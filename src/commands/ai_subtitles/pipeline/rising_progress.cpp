/*
 * Rewrites the progress number of each report on its way to the wrapped reporter. The three report
 * methods share one path: take the lock, pass a present number through the virtual adjust, then
 * forward the rest unchanged. A report without a number skips adjust and stays without one.
 * Wrappers can be stacked, so a transcription value is first squeezed into its part of the scale
 * and then held to the highest one seen.
 */
#include "commands/ai_subtitles/pipeline/rising_progress.h"

#include <algorithm>

namespace tarnwick::commands::ai_subtitles {

void AdjustedProgressReporter::report_phase(std::string_view phase, std::string_view message,
                                            std::optional<float> progress,
                                            std::optional<std::string_view> phase_label,
                                            std::optional<std::uint32_t> current_step,
                                            std::optional<std::uint32_t> total_steps) {
    // Covers adjust as well as the forwarding, since adjust may change state such as highest_. The
    // mutex is not recursive, so the inner reporter must not report back through this object.
    std::lock_guard lock(mu_);
    if (progress)
        progress = adjust(*progress);
    inner_.report_phase(phase, message, progress, phase_label, current_step, total_steps);
}

void AdjustedProgressReporter::report_wait(
    std::string_view phase, const engine::ProgressText& message, std::optional<float> progress,
    std::optional<std::string_view> phase_label, std::optional<std::uint32_t> current_step,
    std::optional<std::uint32_t> total_steps, const utils::Notice& notice) {
    std::lock_guard lock(mu_);
    if (progress)
        progress = adjust(*progress);
    inner_.report_wait(phase, message, progress, phase_label, current_step, total_steps, notice);
}

void AdjustedProgressReporter::report_progress(std::string_view phase,
                                               const engine::ProgressText& message,
                                               std::optional<float> progress,
                                               std::optional<std::string_view> phase_label,
                                               std::optional<std::uint32_t> current_step,
                                               std::optional<std::uint32_t> total_steps) {
    std::lock_guard lock(mu_);
    if (progress)
        progress = adjust(*progress);
    inner_.report_progress(phase, message, progress, phase_label, current_step, total_steps);
}

float RisingProgressReporter::adjust(float progress) {
    // Starts from 0; a report of 0.3 after 0.45 goes out as 0.45. The caller already holds the
    // lock.
    highest_ = std::max(highest_, progress);
    return highest_;
}

float TranscribingProgressReporter::adjust(float progress) {
    constexpr float kFrom = 0.2f;
    constexpr float kOwnSpan = 0.7f;       // 0.2..0.9 of a plain run
    constexpr float kPipelineSpan = 0.3f;  // 0.2..0.5 of the pipeline
    if (progress <= kFrom)
        return progress;
    // Capped at 0.9 before scaling: 0.55 becomes 0.2 + 0.35 * 0.3 / 0.7 = 0.35, and 0.9 or more
    // becomes 0.5.
    return kFrom + (std::min(progress, kFrom + kOwnSpan) - kFrom) * kPipelineSpan / kOwnSpan;
}

}  // namespace tarnwick::commands::ai_subtitles
