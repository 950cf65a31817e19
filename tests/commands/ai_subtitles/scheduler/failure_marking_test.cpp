// Failure and skip marking: the manager path, the direct fallback (forced with triggers), and
// the closing events that go out even when nothing could be stored.

#include <gtest/gtest.h>

#include <functional>

#include "commands/ai_subtitles/model/subtask_error_builder.h"
#include "commands/ai_subtitles/scheduler/failure_marking.h"
#include "commands/ai_subtitles/store/active_subtasks.h"
#include "commands/ai_subtitles/store/manager.h"
#include "commands/ai_subtitles/store/store_faults.h"
#include "commands/ai_subtitles/store/unstored_ends.h"
#include "commands/ai_subtitles/task_db_fixture.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace ai = commands::ai_subtitles;

// Gives a provider failure with its service detail filled in, so the marking code has a provider
// and an HTTP status to work from and not only a message text.
Error answered_with_500() {
    ServiceDetail detail;
    detail.provider = "gemini";
    detail.http_status = 500;
    return Error("API error (500): boom", ErrorKind::unavailable, detail);
}

// The tests pass this one error to the marking call, and the first also derives its expected JSON
// from it, so the two sides cannot drift apart.
const Error kBoom = answered_with_500();

// Starts every test with group g1 holding one processing subtask. Tests add dependants as they
// need them, call mark_subtask_failed, then compare the stored rows with the events in sink_ and
// the captured log.
class MarkingTest : public TaskDbTest {
  protected:
    void SetUp() override {
        insert_group("g1");
        SubtaskRow running;
        running.id = "run-0001-aaaa";
        running.group_id = "g1";
        running.task_type = "transcribe_with_refine";
        running.status = "processing";
        // The phase must not be null: the fallback test's trigger tells the manager's write from
        // the direct one by whether the phase survives.
        running.phase = "transcribing";
        running.started_at = 150;
        insert_subtask(running);
        // Only the two ids are copied from the row, so subtask_ is not a full picture of what is
        // stored.
        subtask_.id = running.id;
        subtask_.group_id = "g1";
    }

    // Fills in an old error and end time whatever the status, even for a pending row, so a marking
    // that overwrote either column would show up in a test.
    void add_dependant(const std::string& id, const std::string& status,
                       const std::string& depends_on) {
        SubtaskRow s;
        s.id = id;
        s.group_id = "g1";
        s.task_type = "translate";
        s.status = status;
        s.depends_on = depends_on;
        s.error = R"({"code":"OLD","message":"old"})";
        s.completed_at = 120;
        s.created_at = 101;
        insert_subtask(s);
    }

    std::string status(const std::string& id) {
        return column<std::string>("ai_subtasks", "status", id).value_or("");
    }

    RecordingSink sink_;
    ai::SubTask subtask_;
};

// The rows form a chain: dep-of-dep waits for dep-pending, which waits for the failing subtask.
// Skipping reaches one level down, so dep-of-dep stays pending.
TEST_F(MarkingTest, FailureThroughTheManagerStoresSkipsDependantsAndTellsTheInterface) {
    add_dependant("dep-pending", "pending", subtask_.id);
    add_dependant("dep-done", "completed", subtask_.id);
    add_dependant("dep-of-dep", "pending", "dep-pending");

    ai::mark_subtask_failed(&sink_, subtask_, kBoom);

    const ai::SubTaskError expected = ai::build_subtask_error(kBoom);
    EXPECT_EQ(status(subtask_.id), "failed");
    EXPECT_EQ(column<std::string>("ai_subtasks", "error", subtask_.id), expected.to_json_text());
    EXPECT_TRUE(column<std::int64_t>("ai_subtasks", "completed_at", subtask_.id).has_value());
    // The manager's write keeps the phase in which the run failed, unlike the fallback, which
    // clears it.
    EXPECT_EQ(column<std::string>("ai_subtasks", "phase", subtask_.id), "transcribing");
    // Only pending direct dependants change, and only their status.
    EXPECT_EQ(status("dep-pending"), "skipped");
    EXPECT_EQ(column<std::string>("ai_subtasks", "error", "dep-pending"),
              R"({"code":"OLD","message":"old"})");
    EXPECT_EQ(column<std::int64_t>("ai_subtasks", "completed_at", "dep-pending"), 120);
    EXPECT_EQ(status("dep-done"), "completed");
    EXPECT_EQ(status("dep-of-dep"), "pending");

    // The whole list is compared, so an extra event or a changed order fails too. The closing
    // ai-subtask:failed comes after the events about the stored change.
    EXPECT_EQ(sink_.names(),
              (std::vector<std::string>{"ai-subtitles:subtask-failed", "ai-subtitles:group-updated",
                                        "ai-subtask:failed"}));
    // The payload is compared as text, so members are added here in the order in which the event
    // writes them.
    utils::OrderedJson failed_event = utils::OrderedJson::object();
    failed_event["error"] = expected.to_json();
    failed_event["subtask_id"] = subtask_.id;
    EXPECT_EQ(sink_.events("ai-subtitles:subtask-failed")[0].payload,
              utils::dump_json(failed_event));
    utils::OrderedJson closing = utils::OrderedJson::object();
    closing["error"] = kBoom.message;
    closing["group_id"] = "g1";
    closing["is_recoverable"] = expected.is_recoverable;
    closing["subtask_id"] = subtask_.id;
    closing["user_actions"] = expected.user_actions;
    // With no user message the event carries an empty string, not null.
    closing["user_message"] = expected.user_message.value_or("");
    EXPECT_EQ(sink_.events("ai-subtask:failed")[0].payload, utils::dump_json(closing));
    // The completed dep-done beside the failure makes the group partial; without a completed
    // subtask it would be failed, as in the fallback test.
    EXPECT_EQ(sink_.events(ai::kGroupUpdatedEvent)[0].json()["status"], "partial");
}

TEST_F(MarkingTest, FailureFallsBackToDirectSqlWhenTheManagerWriteFails) {
    add_dependant("dep-pending", "pending", subtask_.id);
    // Refuses the manager's write, which keeps the phase; the fallback clears it.
    exec(
        "CREATE TRIGGER refuse_failed BEFORE UPDATE ON ai_subtasks "
        "WHEN NEW.status = 'failed' AND NEW.phase IS NOT NULL "
        "BEGIN SELECT RAISE(ABORT, 'forced failure'); END;");
    // Capturing starts after the trigger is in place, so the lines come from the marking itself.
    LogCapture logs;

    ai::mark_subtask_failed(&sink_, subtask_, kBoom);

    EXPECT_EQ(status(subtask_.id), "failed");
    EXPECT_FALSE(column<std::string>("ai_subtasks", "phase", subtask_.id).has_value());
    // The direct path has to skip pending dependants as well; the trigger lets that update through
    // because its new status is not failed.
    EXPECT_EQ(status("dep-pending"), "skipped");
    EXPECT_TRUE(
        logs.has_message("[Sub:Task run-0001] Failed to persist failed status via "
                         "manager: Failed to fail subtask: forced failure"));
    EXPECT_TRUE(logs.has_message("[Sub:Task run-0001] Applied fallback failed-state persistence"));
    // The fallback is the same move (with the phase cleared): the refused tries changed
    // nothing, and the group follows the stored failure in the same transaction.
    const auto groups = sink_.events(ai::kGroupUpdatedEvent);
    ASSERT_EQ(groups.size(), 1u);
    // One subtask failed, one was skipped and none completed, which gives failed and not partial.
    EXPECT_EQ(groups[0].json()["status"], "failed");
    EXPECT_EQ(sink_.events("ai-subtitles:subtask-failed").size(), 1u);
    EXPECT_EQ(sink_.events("ai-subtask:failed").size(), 1u);
}

// A failed state that neither the manager nor the fallback can store (each tried again after
// a wait) is remembered; the row then holds no lane and a later pass stores the failure.
TEST_F(MarkingTest, AFailureThatCannotBeStoredIsRememberedAndStoredLater) {
    add_dependant("dep-pending", "pending", subtask_.id);
    // 100 is far more than the tries one marking makes, so the manager and the fallback both run
    // out of tries.
    ai::store_faults().fail_final_writes(100, "database is locked");

    ai::mark_subtask_failed(&sink_, subtask_, kBoom);

    EXPECT_EQ(status(subtask_.id), "processing");
    // The waits between tries go through the fixture's sleeper, which records them: five for this
    // one marking.
    EXPECT_EQ(final_write_sleeper_.waits().size(), 5u);
    EXPECT_TRUE(ai::unstored_ends().contains(subtask_.id));
    EXPECT_EQ(sink_.events("ai-subtask:failed").size(), 1u);
    ai::AiSubtitlesManager manager(pool(), nullptr);
    // The row still says processing, yet it counts for no resource because its end is remembered.
    // Otherwise a finished run would block its lane until the write succeeded.
    EXPECT_TRUE(manager.processing_resource_usage().value().empty());

    // The faults must go first: part of the 100 is still unused and would refuse the later write
    // too.
    ai::store_faults().reset();
    ai::store_unstored_ends(manager);
    EXPECT_EQ(status(subtask_.id), "failed");
    // Storing the remembered end does the full move, dependants included, and then forgets the
    // entry.
    EXPECT_EQ(status("dep-pending"), "skipped");
    EXPECT_FALSE(ai::unstored_ends().contains(subtask_.id));
}

// With no database neither path can start, so each logs its own error and a third line reports the
// end as kept in memory. The subtask and group events are absent because no row moved; only the
// closing one goes out.
TEST_F(MarkingTest, WithoutADatabaseTheFailureIsStillSent) {
    database::DB().reset();
    LogCapture logs;
    ai::mark_subtask_failed(&sink_, subtask_, kBoom);
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "ERROR [Sub:Task run-0001] Failed to initialize manager while marking failure: "
                  "Failed to get database: Database not initialized",
                  "ERROR [Sub:Task run-0001] Failed to get DB for fallback failed-state "
                  "persistence: Database not initialized",
                  "ERROR [Sub:Task run-0001] Failed to persist failed state; kept in memory until "
                  "it can be stored"}));
    EXPECT_EQ(sink_.names(), std::vector<std::string>{"ai-subtask:failed"});
}

// Each id is marked twice: first with its row present but every update refused, then with the row
// deleted.
TEST_F(MarkingTest, ShortIdsAreWholeCharactersAndMissingRowsStillGetEvents) {
    struct Case {
        std::string id;
        std::string prefix;
    };
    // Eight characters, never a cut inside a multi-byte one.
    const Case cases[] = {{"abc", "[Sub:Task abc] "}, {"ééééééééé-1", "[Sub:Task éééééééé] "}};
    // In UTF-8 each é takes two bytes, so the expected eight characters are 16 bytes; a cut after
    // eight bytes would leave only four of them. The id abc is shorter than eight and appears
    // whole.
    for (const Case& c : cases) {
        sink_.clear();
        SubtaskRow row;
        row.id = c.id;
        row.group_id = "g1";
        row.status = "processing";
        insert_subtask(row);
        ai::SubTask gone;
        gone.id = c.id;
        gone.group_id = "g1";
        // Unlike the trigger in the fallback test, this one has no condition, so the direct write
        // with its cleared phase is refused as well.
        exec(
            "CREATE TRIGGER refuse_all BEFORE UPDATE ON ai_subtasks "
            "BEGIN SELECT RAISE(ABORT, 'forced failure'); END;");
        LogCapture logs;
        ai::mark_subtask_failed(&sink_, gone, kBoom);
        ASSERT_EQ(logs.lines().size(), 3u);  // manager write, fallback write, nothing stored
        for (const std::string& line : logs.lines())
            EXPECT_NE(line.find(c.prefix), std::string::npos) << line;
        // The trigger must be dropped before the next round, which creates it again under the same
        // name.
        exec("DROP TRIGGER refuse_all");
        exec("DELETE FROM ai_subtasks WHERE id = '" + c.id + "'");

        // A row that no longer exists counts as written: no fallback, and the closing event is
        // still sent (the manager announces only a row it moved).
        sink_.clear();
        // A second capture keeps the three lines of the refused marking out of the check for
        // silence.
        LogCapture quiet;
        ai::mark_subtask_failed(&sink_, gone, kBoom);
        EXPECT_TRUE(quiet.lines().empty());
        EXPECT_TRUE(sink_.events("ai-subtitles:subtask-failed").empty());
        EXPECT_EQ(sink_.events("ai-subtask:failed").size(), 1u);
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
