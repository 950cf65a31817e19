// Cancelling a group and retrying a subtask: rows, registry, events and the scheduler check.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "commands/ai_subtitles/scheduler/group_cancel.h"
#include "commands/ai_subtitles/scheduler/scheduler_fixture.h"
#include "commands/ai_subtitles/scheduler/subtask_retry.h"
#include "commands/ai_subtitles/store/active_subtasks.h"
#include "commands/ai_subtitles/store/unstored_ends.h"
#include "platform/background_tasks.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

class CancelRetryTest : public SchedulerTest {
  protected:
    void add(const std::string& id, const std::string& group, const std::string& type,
             const std::string& status, std::optional<std::string> depends_on = std::nullopt) {
        SubtaskRow s;
        s.id = id;
        s.group_id = group;
        s.task_type = type;
        s.status = status;
        s.depends_on = depends_on;
        s.started_at = status == "pending" ? std::nullopt : std::optional<std::int64_t>(150);
        s.completed_at = status == "completed" || status == "failed"
                             ? std::optional<std::int64_t>(160)
                             : std::nullopt;
        insert_subtask(s);
    }
    std::string status(const std::string& id) {
        return column<std::string>("ai_subtasks", "status", id).value_or("");
    }

    FakeClock clock_ = FakeClock::at_unix(1'700'000'000);
};

TEST_F(CancelRetryTest, CancelStopsTheRunningAndThePendingSubtask) {
    insert_group("group-0001-x", 100, std::nullopt, "processing");
    add("running", "group-0001-x", "transcribe_with_refine", "processing");
    add("waiting", "group-0001-x", "translate", "pending", "running");
    add("done", "group-0001-x", "burn_in", "completed");
    const ai::CancelReceiver rx = ai::register_active_subtask("running", "group-0001-x");
    LogCapture logs;

    auto reply = ai::cancel_ai_task_group(&sink_, "group-0001-x", clock_);
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_EQ(reply->to_json_text(), R"({"success":true,"data":null,"error":null})");

    EXPECT_TRUE(ai::check_cancelled(rx));
    // The run removes its entry itself once it has unwound.
    EXPECT_TRUE(ai::active_subtasks().contains("running"));
    for (const char* id : {"running", "waiting"}) {
        EXPECT_EQ(status(id), "cancelled") << id;
        EXPECT_EQ(column<std::string>("ai_subtasks", "phase", id), "cancelled_by_user");
        EXPECT_EQ(column<std::string>("ai_subtasks", "error", id),
                  R"({"code":"CANCELLED","message":"Task was cancelled by user"})");
        EXPECT_EQ(column<std::int64_t>("ai_subtasks", "completed_at", id), 1'700'000'000);
    }
    EXPECT_EQ(column<std::int64_t>("ai_subtasks", "started_at", "running"), 150);
    EXPECT_EQ(status("done"), "completed");
    // The group is derived from its subtasks with the cancel: with one completed, partial.
    EXPECT_EQ(column<std::string>("ai_task_groups", "status", "group-0001-x"), "partial");

    EXPECT_EQ(sink_.events(ai::kSubtaskUpdatedEvent).size(), 2u);
    const auto groups = sink_.events(ai::kGroupUpdatedEvent);
    ASSERT_EQ(groups.size(), 2u);
    for (const RecordedEvent& e : groups)
        EXPECT_EQ(e.payload, R"({"group_id":"group-0001-x","status":"partial"})");
    const auto checks = sink_.events(ai::kCheckNextEvent);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].payload, R"({"group_id":"group-0001-x","reason":"group_cancelled"})");
    EXPECT_TRUE(logs.has_message("[Sub:Cancel] Cancelling task group group-00"));
    EXPECT_TRUE(logs.has_message(
        "[Sub:Cancel] Task group group-00 cancelled | 2 subtask(s) stopped, 1 signal(s) sent"));

    // Again: every subtask has ended, so nothing changes and the reply says so.
    sink_.clear();
    exec("UPDATE ai_task_groups SET updated_at = 5");
    auto again = ai::cancel_ai_task_group(&sink_, "group-0001-x", clock_);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->success);
    EXPECT_EQ(again->to_json_text(),
              R"({"success":false,"data":null,"error":{"code":"NOTHING_TO_CANCEL","message":)"
              R"("Every subtask of this task group has already ended; nothing was cancelled",)"
              R"("details":null}})");
    EXPECT_TRUE(sink_.events().empty());
    EXPECT_EQ(column<std::int64_t>("ai_task_groups", "updated_at", "group-0001-x"), 5);
    ai::unregister_active_subtask("running", rx);
}

// A completed group stays completed: the cancel changes nothing.
TEST_F(CancelRetryTest, CancelOfAFinishedGroupChangesNothing) {
    insert_group("gdone", 100, std::nullopt, "completed");
    add("one", "gdone", "transcribe", "completed");
    add("two", "gdone", "translate", "failed", "one");
    auto reply = ai::cancel_ai_task_group(&sink_, "gdone", clock_);
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->success);
    EXPECT_EQ(column<std::string>("ai_task_groups", "status", "gdone"), "completed");
    EXPECT_EQ(status("one"), "completed");
    EXPECT_EQ(status("two"), "failed");
    EXPECT_TRUE(sink_.events().empty());
}

// A cancelled run that is still unwinding holds its subtask: a retry waits for it to end
// before the row is reset, and no pass claims the row while the old run's entry is there.
TEST_F(CancelRetryTest, ARetryWaitsForThePreviousRunAndNoPassClaimsBesideIt) {
    insert_group("g1", 100, std::nullopt, "cancelled");
    add("root", "g1", "transcribe", "cancelled");
    const ai::CancelReceiver old_run = ai::register_active_subtask("root", "g1");
    std::atomic<bool> unwound = false;
    std::thread unwinding([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        unwound = true;
        ai::unregister_active_subtask("root", old_run);
    });
    auto reply = ai::retry_ai_subtask(&sink_, "root");
    EXPECT_TRUE(unwound.load());
    unwinding.join();
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_TRUE(reply->success);
    EXPECT_EQ(reply->data["status"], "pending");

    // A pending row whose id is still registered waits for a later pass. (The retry's own pass
    // has claimed the row: its run ends at once.)
    runner_.release_all();
    platform::background_tasks().wait_idle();
    exec("UPDATE ai_subtasks SET status = 'pending'");
    const ai::CancelReceiver still = ai::register_active_subtask("root", "g1");
    EXPECT_EQ(pass_text(), "No schedulable pending subtasks");
    ai::unregister_active_subtask("root", still);
    EXPECT_NE(pass_text(), "No schedulable pending subtasks");
}

TEST_F(CancelRetryTest, TheFollowUpPassStartsWorkThatWaitedForTheCancelledLanes) {
    insert_group("ga", 100, std::nullopt, "processing");
    insert_group("gb", 101);
    add("a-speech", "ga", "transcribe", "processing");
    add("b-speech", "gb", "transcribe", "pending");
    EXPECT_EQ(pass_text(), "No schedulable pending subtasks");
    ASSERT_TRUE(ai::cancel_ai_task_group(&sink_, "ga", clock_).has_value());
    ASSERT_TRUE(runner_.wait_claims(1));
    EXPECT_EQ(runner_.claims(), std::vector<std::string>{"b-speech"});
}

TEST_F(CancelRetryTest, CancelWithoutADatabaseStillSignals) {
    const ai::CancelReceiver rx = ai::register_active_subtask("running", "g-nodb");
    database::DB().reset();
    auto reply = ai::cancel_ai_task_group(&sink_, "g-nodb", clock_);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().text(), "Failed to get database: Database not initialized");
    EXPECT_TRUE(ai::check_cancelled(rx));
    EXPECT_TRUE(sink_.events().empty());
}

TEST_F(CancelRetryTest, RetryResetsAFailedSubtaskAndLeavesItsDependantsSkipped) {
    insert_group("g1", 100, std::nullopt, "failed");
    // Holds the speech lane so the follow-up pass cannot claim the retried subtask.
    insert_group("busy", 100, std::nullopt, "processing");
    add("busy-speech", "busy", "transcribe", "processing");
    add("root", "g1", "transcribe", "failed");
    add("child", "g1", "translate", "skipped", "root");
    exec(
        "UPDATE ai_subtasks SET phase = 'transcribing', output = '{}', "
        "error = '{\"code\":\"X\",\"message\":\"boom\"}' WHERE id = 'root'");

    auto reply = ai::retry_ai_subtask(&sink_, "root");
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    ASSERT_TRUE(reply->success);
    const utils::OrderedJson& data = reply->data;
    EXPECT_EQ(data["status"], "pending");
    EXPECT_TRUE(data["phase"].is_null());
    EXPECT_TRUE(data["error"].is_null());
    EXPECT_TRUE(data["output"].is_null());
    EXPECT_EQ(data["started_at"], 150);
    EXPECT_EQ(data["completed_at"], 160);

    EXPECT_EQ(status("child"), "skipped");
    EXPECT_EQ(column<std::string>("ai_task_groups", "status", "g1"), "queued");
    EXPECT_EQ(sink_.names(),
              (std::vector<std::string>{"ai-subtitles:subtask-updated",
                                        "ai-subtitles:group-updated", "ai-subtask:check-next"}));
    EXPECT_EQ(sink_.events(ai::kSubtaskUpdatedEvent)[0].json(),
              utils::Json::parse(R"({"subtask_id":"root","status":"pending","phase":null})"));
    EXPECT_EQ(sink_.events(ai::kCheckNextEvent)[0].payload,
              R"({"reason":"subtask_retry","subtask_id":"root"})");
}

TEST_F(CancelRetryTest, RetryRefusesAProcessingSubtaskAndRejectsAMissingOne) {
    insert_group("g1", 100, std::nullopt, "processing");
    add("running", "g1", "transcribe", "processing");
    exec("UPDATE ai_subtasks SET phase = 'transcribing' WHERE id = 'running'");

    auto refused = ai::retry_ai_subtask(&sink_, "running");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "Subtask is still processing: running");
    EXPECT_EQ(status("running"), "processing");
    EXPECT_EQ(column<std::string>("ai_subtasks", "phase", "running"), "transcribing");
    EXPECT_TRUE(sink_.events().empty());

    auto missing = ai::retry_ai_subtask(&sink_, "nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(),
              "Subtask not found: no rows returned by a query that expected to return at least "
              "one row");
    // Nothing moved, so nothing is announced.
    EXPECT_TRUE(sink_.events().empty());
}

// A processing row whose run ended without storing its end is no longer held by anything: the
// retry resets it, and the remembered end is forgotten.
TEST_F(CancelRetryTest, RetryResetsAProcessingRowWhoseRunEndedUnstored) {
    insert_group("g1", 100, std::nullopt, "processing");
    add("orphan", "g1", "transcribe", "processing");
    ai::unstored_ends().remember(
        ai::UnstoredEnd{"orphan", "g1", std::nullopt, Error("boom"), nullptr, {}, {}});

    auto reset = ai::retry_ai_subtask(&sink_, "orphan");
    ASSERT_TRUE(reset.has_value()) << reset.error().text();
    // The reply is the row as the reset left it (the follow-up pass may claim it at once).
    EXPECT_EQ(reset->data["status"], "pending");
    EXPECT_FALSE(ai::unstored_ends().contains("orphan"));
}

// A run that was signalled may store its own cancel before the command reads the rows; the
// group still ends cancelled (not left processing behind a NOTHING_TO_CANCEL).
TEST_F(CancelRetryTest, ACancelThatFindsItsRunAlreadyStoppedStillCancelsTheGroup) {
    insert_group("g1", 100, std::nullopt, "processing");
    add("stopped", "g1", "transcribe", "cancelled");
    const ai::CancelReceiver rx = ai::register_active_subtask("stopped", "g1");

    auto reply = ai::cancel_ai_task_group(&sink_, "g1", clock_);
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_EQ(reply->to_json_text(), R"({"success":true,"data":null,"error":null})");
    EXPECT_EQ(column<std::string>("ai_task_groups", "status", "g1"), "cancelled");
    EXPECT_TRUE(ai::check_cancelled(rx));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
