/*
 * Gathers what the code under test reports, so that a test can compare it afterwards or wait for
 * it while the work still runs. The phase, progress and wait methods all end in record(), which
 * appends one entry and wakes any waiting thread. The reading methods hand out copies made under
 * the same mutex that record() and the cancel script take, so a test may read from one thread
 * while another reports.
 */
#pragma once

// A progress reporter that records every report and answers is_cancelled from a script:
// false until its call number `cancel_from_call` (counting from 1), then true once, as the
// executor's reporter does for one signal.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_types.h"
#include "support/time_scale.h"

namespace tarnwick::commands::transcription_core {

// Owns its strings: the reporter methods receive views, which may not outlive the call.
struct RecordedReport {
    std::string phase;
    std::string message;
    std::optional<float> progress;
    std::optional<std::string> label;
    std::optional<std::uint32_t> current;
    std::optional<std::uint32_t> total;
    std::optional<utils::Notice> notice{};  // what a wait report said it waits for
    std::optional<utils::Notice> words{};   // the message (a wait's phase message) as a code
};

class RecordingReporter final : public engine::ProgressReporter {
  public:
    // Without a number the reporter never cancels. Since calls are counted before the comparison,
    // 0 or a negative number acts like 1 and cancels at the first check.
    explicit RecordingReporter(std::optional<int> cancel_from_call = std::nullopt)
        : cancel_from_call_(cancel_from_call) {}

    void report_phase(std::string_view phase, std::string_view message,
                      std::optional<float> progress, std::optional<std::string_view> label,
                      std::optional<std::uint32_t> current,
                      std::optional<std::uint32_t> total) override {
        // A phase report brings plain text only, so both notice and words stay empty in its entry.
        record(phase, message, progress, label, current, total, std::nullopt);
    }
    void report_progress(std::string_view phase, const engine::ProgressText& message,
                         std::optional<float> progress, std::optional<std::string_view> label,
                         std::optional<std::uint32_t> current,
                         std::optional<std::uint32_t> total) override {
        // An empty code means the message has no coded form; it is stored as nullopt so that a
        // test can tell this from a real code.
        record(phase, message.text, progress, label, current, total, std::nullopt,
               message.words.code.empty() ? std::nullopt : std::optional(message.words));
    }
    using engine::ProgressReporter::report_wait;
    // The one method that fills notice. The using line above it keeps the base class's other
    // report_wait overloads callable, which this override would otherwise hide.
    void report_wait(std::string_view phase, const engine::ProgressText& message,
                     std::optional<float> progress, std::optional<std::string_view> label,
                     std::optional<std::uint32_t> current, std::optional<std::uint32_t> total,
                     const utils::Notice& notice) override {
        record(phase, message.text, progress, label, current, total, notice,
               message.words.code.empty() ? std::nullopt : std::optional(message.words));
    }
    // Errors leave no entry, so they neither show up in reports() nor count for
    // wait_for_reports().
    void report_error(std::string_view) override {}
    bool is_cancelled() override {
        std::lock_guard lock(mu_);
        ++calls_;
        // With cancel_from_call 3, calls 1 and 2 give false, call 3 gives true and sets answered_,
        // and call 4 onwards gives false again.
        if (cancel_from_call_ && calls_ >= *cancel_from_call_ && !answered_) {
            answered_ = true;
            return true;
        }
        return false;
    }

    std::vector<RecordedReport> reports() const {
        std::lock_guard lock(mu_);
        return reports_;
    }
    // The order of phases with repeats in a row folded into one: reports in a, a, b, a give a, b,
    // a. A phase that is returned to is therefore listed again.
    std::vector<std::string> phases() const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const RecordedReport& r : reports_) {
            if (out.empty() || out.back() != r.phase)
                out.push_back(r.phase);
        }
        return out;
    }
    // Counts each is_cancelled call, including those after the one true answer.
    int cancel_checks() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    // Waits (bounded) until at least `n` reports have arrived.
    bool wait_for_reports(std::size_t n) {
        std::unique_lock lock(mu_);
        // The condition is tested before sleeping, so reports that came earlier count and the call
        // returns at once. The result is false if the limit passes with fewer than n reports.
        return cv_.wait_for(lock, tarnwick::testing::must_happen_limit(),
                            [&] { return reports_.size() >= n; });
    }

  private:
    void record(std::string_view phase, std::string_view message, std::optional<float> progress,
                std::optional<std::string_view> label, std::optional<std::uint32_t> current,
                std::optional<std::uint32_t> total, std::optional<utils::Notice> notice,
                std::optional<utils::Notice> words = std::nullopt) {
        {
            // The inner block releases the mutex before the notify below, so a woken waiter need
            // not block on it again.
            std::lock_guard lock(mu_);
            reports_.push_back(RecordedReport{
                std::string(phase), std::string(message), progress,
                label ? std::optional<std::string>(std::string(*label)) : std::nullopt, current,
                total, std::move(notice), std::move(words)});
        }
        cv_.notify_all();
    }

    // Mutable so that the const reading methods can lock it.
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<RecordedReport> reports_;
    std::optional<int> cancel_from_call_;
    int calls_ = 0;
    bool answered_ = false;
};

}  // namespace tarnwick::commands::transcription_core
