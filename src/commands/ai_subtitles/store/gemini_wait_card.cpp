/*
 * Remembers a stage's last plain report and how many of its requests are sitting out a wait, and
 * sends the reporter either that report or the same report worded as a wait. The public methods
 * take mu_, change the state and call forward when the display has to change; forward picks the
 * form from waiting_. begin_wait and forward run with mu_ already held and must not lock it
 * themselves, since a std::mutex cannot be taken twice by one thread.
 */
#include "commands/ai_subtitles/store/gemini_wait_card.h"

#include <fmt/format.h>

#include <utility>

#include "commands/ai_subtitles/model/notice_codes.h"
#include "utils/clock.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

std::string cooldown_wait_message(std::string_view progress_message,
                                  std::chrono::system_clock::time_point resume_at) {
    return fmt::format("{} - Gemini is paused after repeated errors; resuming at {}",
                       progress_message, utils::local_time_of_day(resume_at));
}

utils::Notice cooldown_wait_notice(std::chrono::system_clock::time_point resume_at) {
    utils::Notice notice{std::string(notice_codes::kGeminiCooldownWait)};
    notice.params["time"] = utils::local_time_of_day(resume_at);
    return notice;
}

}  // namespace

void GeminiWaitCard::attach(engine::ProgressReporter* reporter) {
    std::lock_guard lock(mu_);
    reporter_ = reporter;
    // With no wait running, attaching sends nothing; the next show does.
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
    begin_wait(std::chrono::system_clock::now() + wait.delay, std::string(wait.model), false);
    return true;
}

void GeminiWaitCard::cooldown_wait(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    begin_wait(std::chrono::system_clock::now() + delay, {}, true);
}

void GeminiWaitCard::begin_wait(std::chrono::system_clock::time_point resume_at, std::string model,
                                bool cooldown) {
    // The first wait sets the shown values whatever resume_at_ still holds from an earlier round.
    // With a wait until 10:05 on show, a new one until 10:03 only raises the count.
    if (waiting_ == 0 || resume_at > resume_at_) {
        resume_at_ = resume_at;
        model_ = std::move(model);
        cooldown_ = cooldown;
    }
    ++waiting_;
    forward();
}

void GeminiWaitCard::wait_over() {
    std::lock_guard lock(mu_);
    // A surplus call must not take the unsigned count below zero, where it would wrap to a huge
    // number of waits.
    if (waiting_ == 0)
        return;
    --waiting_;
    // While others still wait the card stays as it is, with the latest resume time, even if the
    // request that set it is done. At zero the plain report comes back.
    if (waiting_ == 0)
        forward();
}

void GeminiWaitCard::forward() {
    if (reporter_ == nullptr || !message_)
        return;
    if (waiting_ > 0) {
        // The phase's own words stay beside the wait.
        const std::string text =
            cooldown_ ? cooldown_wait_message(message_->text, resume_at_)
                      : services::gemini::rate_limit_wait_message(message_->text, resume_at_);
        reporter_->report_wait(phase_, engine::ProgressText{text, message_->words}, progress_,
                               phase_label_, step_, total_,
                               cooldown_
                                   ? cooldown_wait_notice(resume_at_)
                                   : services::gemini::rate_limit_wait_notice(model_, resume_at_));
        return;
    }
    reporter_->report_progress(phase_, *message_, progress_, phase_label_, step_, total_);
}

}  // namespace tarnwick::commands::ai_subtitles
