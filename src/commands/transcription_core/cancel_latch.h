#pragma once

// A reporter that remembers a cancellation once seen. The interface lets a reporter answer
// true only once per signal, yet a run asks from many places (its own checks, launching
// loops, every request under way, the side tracks); wrapped in a latch they all agree.
// Safe to ask from several threads; a reporter that throws from is_cancelled has not asked
// to stop.

#include <atomic>
#include <mutex>
#include <utility>

#include "engine/engine_types.h"
#include "platform/http_client.h"

namespace tarnwick::commands::transcription_core {

class CancelLatchReporter final : public engine::ProgressReporter {
  public:
    // `also` is asked first at each check when given (an engine's own flag, say).
    explicit CancelLatchReporter(engine::ProgressReporter& inner, platform::CancelCheck also = {})
        : inner_(inner), also_(std::move(also)) {}

    void report_phase(std::string_view phase, std::string_view message,
                      std::optional<float> progress, std::optional<std::string_view> phase_label,
                      std::optional<std::uint32_t> current_step,
                      std::optional<std::uint32_t> total_steps) override {
        inner_.report_phase(phase, message, progress, phase_label, current_step, total_steps);
    }
    using engine::ProgressReporter::report_wait;
    void report_wait(std::string_view phase, const engine::ProgressText& message,
                     std::optional<float> progress, std::optional<std::string_view> phase_label,
                     std::optional<std::uint32_t> current_step,
                     std::optional<std::uint32_t> total_steps,
                     const utils::Notice& notice) override {
        inner_.report_wait(phase, message, progress, phase_label, current_step, total_steps,
                           notice);
    }
    void report_progress(std::string_view phase, const engine::ProgressText& message,
                         std::optional<float> progress, std::optional<std::string_view> phase_label,
                         std::optional<std::uint32_t> current_step,
                         std::optional<std::uint32_t> total_steps) override {
        inner_.report_progress(phase, message, progress, phase_label, current_step, total_steps);
    }
    void report_error(std::string_view message) override { inner_.report_error(message); }
    bool is_cancelled() override;

    // A check for code that takes a callable; it borrows this latch.
    platform::CancelCheck check() {
        return [this] { return is_cancelled(); };
    }

  private:
    engine::ProgressReporter& inner_;
    platform::CancelCheck also_;
    std::mutex mu_;
    std::atomic<bool> seen_{false};
};

}  // namespace tarnwick::commands::transcription_core
