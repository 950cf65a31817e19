#pragma once

// A task database plus a fake subtask runner in place of the executor. The runner records each
// claim, checks that no lane holds two processing subtasks, holds the run until the test
// releases it (or runs it at once in auto mode), then ends it as the executor does: completed
// (dependants skipped earlier back to pending, group refreshed) or failed through failure
// marking, followed by a scheduler check.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "commands/ai_subtitles/scheduler/failure_marking.h"
#include "commands/ai_subtitles/scheduler/orphan_recovery.h"
#include "commands/ai_subtitles/scheduler/scheduler.h"
#include "commands/ai_subtitles/scheduler/subtask_launcher.h"
#include "commands/ai_subtitles/store/manager.h"
#include "commands/ai_subtitles/task_db_fixture.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "platform/background_tasks.h"
#include "support/recording_sink.h"
#include "support/time_scale.h"

namespace tarnwick::testing {

namespace ai = commands::ai_subtitles;

class FakeRunner {
  public:
    // The bound of every wait here: for something that must happen (time_scale.h).
    static std::chrono::milliseconds wait() { return must_happen_limit(); }

    FakeRunner() {
        ai::set_subtask_runner(
            [this](core::EventSink* window, ai::SubTask claimed) { run(window, claimed); });
    }
    ~FakeRunner() {
        release_all();
        auto_mode(true);
        platform::background_tasks().wait_idle_for(wait());
        ai::set_subtask_runner(nullptr);
    }
    FakeRunner(const FakeRunner&) = delete;
    FakeRunner& operator=(const FakeRunner&) = delete;

    // Runs end as soon as they start.
    void auto_mode(bool on) {
        std::lock_guard lock(mu_);
        auto_ = on;
        cv_.notify_all();
    }
    // The run of `id` ends in failure marking with this text instead of completing.
    void fail_with(const std::string& id, std::string text) {
        std::lock_guard lock(mu_);
        failures_[id] = std::move(text);
    }
    // Runs wait again for a release (undoes auto_mode and release_all).
    void hold_all() {
        std::lock_guard lock(mu_);
        auto_ = false;
        all_released_ = false;
    }
    void release(const std::string& id) {
        std::lock_guard lock(mu_);
        released_.insert(id);
        cv_.notify_all();
    }
    void release_all() {
        std::lock_guard lock(mu_);
        all_released_ = true;
        cv_.notify_all();
    }
    // Waits (bounded) until `n` runs have started.
    bool wait_claims(std::size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, wait(), [&] { return claims_.size() >= n; });
    }
    std::vector<std::string> claims() const {
        std::lock_guard lock(mu_);
        return claims_;
    }
    std::vector<std::string> lane_violations() const {
        std::lock_guard lock(mu_);
        return violations_;
    }

  private:
    void run(core::EventSink* window, const ai::SubTask& claimed) {
        check_lanes(claimed.id);
        std::string failure;
        {
            std::unique_lock lock(mu_);
            claims_.push_back(claimed.id);
            cv_.notify_all();
            // Bounded: a test that forgets to release still ends.
            cv_.wait_for(lock, wait(),
                         [&] { return auto_ || all_released_ || released_.contains(claimed.id); });
            if (auto it = failures_.find(claimed.id); it != failures_.end())
                failure = it->second;
        }
        if (!failure.empty()) {
            ai::mark_subtask_failed(window, claimed, Error(failure));
        } else if (auto manager = ai::AiSubtitlesManager::from_db(window); manager) {
            (void)manager->pool().execute(
                "UPDATE ai_subtasks SET status = 'completed', completed_at = 200 WHERE id = ?",
                claimed.id);
            (void)manager->pool().execute(
                "UPDATE ai_subtasks SET status = 'pending' WHERE depends_on = ? AND status = "
                "'skipped'",
                claimed.id);
            (void)manager->refresh_task_group_status(claimed.group_id);
        }
        utils::OrderedJson payload = utils::OrderedJson::object();
        payload["completed_subtask_id"] = claimed.id;
        ai::emit_scheduler_check(window, payload);
    }

    void check_lanes(const std::string& id) {
        auto manager = ai::AiSubtitlesManager::from_db(nullptr);
        if (!manager)
            return;
        // A run waiting for a lane does not use it yet.
        auto usage = manager->processing_resource_usage(false);
        std::lock_guard lock(mu_);
        if (!usage) {
            violations_.push_back(id + ": " + usage.error().message);
            return;
        }
        for (const auto& [lane, n] : *usage)
            if (n > 1)
                violations_.push_back(id + " shares " +
                                      std::string(ai::scheduler_resource_name(lane)));
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool auto_ = false;
    bool all_released_ = false;
    std::set<std::string> released_;
    std::map<std::string, std::string> failures_;
    std::vector<std::string> claims_;
    std::vector<std::string> violations_;
};

class SchedulerTest : public TaskDbTest {
  protected:
    SchedulerTest() {
        commands::gemini_circuit_breaker::gemini_circuit_breaker().reset();
        ai::reset_recovery_gate();
        ai::reset_scheduler_activity();
    }
    ~SchedulerTest() override {
        runner_.release_all();
        runner_.auto_mode(true);
        platform::background_tasks().wait_idle_for(FakeRunner::wait());
        commands::gemini_circuit_breaker::gemini_circuit_breaker().reset();
        commands::gemini_circuit_breaker::gemini_circuit_breaker().set_cooldown(
            commands::gemini_circuit_breaker::kCooldown);
    }

    // Lets every held run end and waits (bounded) for the runs and follow-up passes.
    void drain() {
        runner_.release_all();
        runner_.auto_mode(true);
        EXPECT_TRUE(platform::background_tasks().wait_idle_for(FakeRunner::wait()));
    }

    std::string pass_text() {
        auto reply = ai::run_ai_scheduler(&sink_);
        EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().text());
        if (!reply)
            return "";
        EXPECT_TRUE(reply->success);
        return reply->data.is_string() ? reply->data.get<std::string>() : reply->data.dump();
    }

    std::string status(const std::string& id) {
        return column<std::string>("ai_subtasks", "status", id).value_or("");
    }
    std::string group_status(const std::string& id) {
        return column<std::string>("ai_task_groups", "status", id).value_or("");
    }

    void open_gemini_cooldown() {
        for (int i = 0; i < 3; ++i)
            commands::gemini_circuit_breaker::record_gemini_failure(
                Error("Connection failed: Operation timed out", ErrorKind::unavailable));
        ASSERT_TRUE(commands::gemini_circuit_breaker::is_gemini_cooldown_active());
    }

    RecordingSink sink_;
    FakeRunner runner_;
};

}  // namespace tarnwick::testing
