/*
 * Decides, under one mutex, whether a card shows its phase's latest progress or a rate-limit wait.
 * `show` stores the message, `wait` and `wait_over` count overlapping waits, and `forward` reports
 * the result once both a reporter and a message exist. A `wait` that returned true needs one
 * matching `wait_over`; one that returned false was not counted.
 */
#include "commands/ai_subtitles/pipeline/gemini_wait_card.h"

#include <utility>

namespace tarnwick::commands::ai_subtitles {

void GeminiWaitCard::attach(engine::ProgressReporter* reporter) {
    std::lock_guard lock(mu_);
    reporter_ = reporter;
    if (waiting_ > 0)
        forward();
}

void GeminiWaitCard::show(engine::ProgressText message, std::optional<float> progress,
                          std::optional<std::uint32_t> step, std::optional<std::uint32_t> total) {
    std::lock_guard lock(mu_);
    message_ = std::move(message);
    progress_ = progress;
    step_ = step;
    total_ = total;
    forward();
}

bool GeminiWaitCard::wait(const services::gemini::ChainWait& wait) {
    if (!wait.service_asked)
        return false;
    std::lock_guard lock(mu_);
    const auto resume_at = std::chrono::system_clock::now() + wait.delay;
    // Of overlapping waits the one ending last is shown: with ends at 12:00:10 and 12:00:30, the
    // second's model and time stay. The first wait of a new series replaces old values.
    if (waiting_ == 0 || resume_at > resume_at_) {
        resume_at_ = resume_at;
        model_ = std::string(wait.model);
    }
    ++waiting_;
    forward();
    return true;
}

void GeminiWaitCard::wait_over() {
    std::lock_guard lock(mu_);
    if (waiting_ == 0)
        return;
    --waiting_;
    if (waiting_ == 0)
        forward();
}

// Runs with `mu_` already held by the caller.
void GeminiWaitCard::forward() {
    if (reporter_ == nullptr || !message_)
        return;
    if (waiting_ > 0) {
        // The phase's own words stay beside the wait.
        reporter_->report_wait(phase_,
                               engine::ProgressText{services::gemini::rate_limit_wait_message(
                                                        message_->text, resume_at_),
                                                    message_->words},
                               progress_, phase_label_, step_, total_,
                               services::gemini::rate_limit_wait_notice(model_, resume_at_));
        return;
    }
    reporter_->report_progress(phase_, *message_, progress_, phase_label_, step_, total_);
}

}  // namespace tarnwick::commands::ai_subtitles
