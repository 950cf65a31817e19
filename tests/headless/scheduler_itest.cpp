// Scheduling commands through a real headless host: recovery before the first pass, cancel and
// the retry refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "database/connection.h"
#include "database/database.h"
#include "support/headless_host.h"
#include "support/temp_data_dir.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

using utils::Json;
using utils::OrderedJson;

// The host is started lazily so that a test can leave rows in the database file before the host
// object exists. Tests call seed first and host afterwards. Its first call builds the HeadlessHost
// and later calls reuse it, while text reads the stored result over a separate connection.
class SchedulerCommandsTest : public ::testing::Test {
  protected:
    // Rows written before the host starts, as a previous run would have left them.
    void seed(std::string_view sql) {
        std::filesystem::create_directories(data_.app_data_dir());
        // The INSERTs passed in name tables that no earlier step here creates, so the schema has
        // to be in place once this open returns.
        auto db = database::Database::open(data_.app_data_dir());
        ASSERT_TRUE(db.has_value()) << db.error().text();
        auto conn = db->pool.acquire();
        ASSERT_TRUE(conn.has_value()) << conn.error().text();
        auto done = (*conn)->execute_batch(sql);
        ASSERT_TRUE(done.has_value()) << done.error().text();
    }

    database::Connection db() {
        auto conn = database::Connection::open(
            database::database_connect_options(data_.app_data_dir() / "tarnwick.db"));
        EXPECT_TRUE(conn.has_value()) << conn.error().text();
        return std::move(*conn);
    }
    std::string text(std::string_view sql) {
        auto v = db().query_scalar<std::string>(sql);
        EXPECT_TRUE(v.has_value()) << v.error().text();
        return v.value_or("");
    }

    HeadlessHost& host() {
        if (!host_)
            host_.emplace(headless_program(), HeadlessHost::Env{{"NO_COLOR", "1"}});
        return *host_;
    }

    // Declared before host_ and therefore destroyed after it, so the directory object outlives the
    // host that works in it.
    TempDataDir data_;
    std::optional<HeadlessHost> host_;
};

TEST_F(SchedulerCommandsTest, TheFirstPassWaitsForRecoveryOfTheLastRunsSubtasks) {
    seed(
        "INSERT INTO ai_task_groups (id, source_file, source_type, status, created_at, "
        "updated_at) VALUES ('g1', '/v/a.mp4', 'media', 'processing', 100, 100);"
        "INSERT INTO ai_subtasks (id, group_id, task_type, status, phase, created_at, "
        "started_at) VALUES ('s1', 'g1', 'transcribe', 'processing', 'transcribing', 100, 150);");

    // Sent at once: without waiting for start-up the pass would find no database, or a
    // processing row that holds the speech lane.
    const Json reply = host().call("start_ai_scheduler");
    EXPECT_EQ(reply["ok"], Json(true)) << reply.dump();
    // s1 is the only subtask, and recovery has cancelled it by the time the pass looks, so the
    // reply is a success with nothing to claim.
    EXPECT_EQ(reply["value"]["data"], "No schedulable pending subtasks");

    EXPECT_EQ(text("SELECT status FROM ai_subtasks WHERE id = 's1'"), "cancelled");
    // The column is compared as text, so key order and spacing of the stored JSON count as well.
    EXPECT_EQ(
        text("SELECT error FROM ai_subtasks WHERE id = 's1'"),
        R"({"code":"INTERRUPTED","message":"Task was interrupted when the app closed previously"})");
    EXPECT_EQ(text("SELECT status FROM ai_task_groups WHERE id = 'g1'"), "cancelled");
    // The log is read only after the process has ended, when no further lines can be added.
    EXPECT_EQ(host().wait_exit(), 0);
    const auto lines = read_log_lines(data_.app_data_dir());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("[Sub:Recovery] Successfully recovered 1 orphan task(s)") !=
               std::string::npos;
    }));
}

// Neither seeded status is pending, so the first pass has nothing to claim and both rows are still
// as seeded when the commands under test run.
TEST_F(SchedulerCommandsTest, CancelAndTheRetryRefusals) {
    seed(
        "INSERT INTO ai_task_groups (id, source_file, source_type, status, created_at, "
        "updated_at) VALUES ('g1', '/v/a.mp4', 'media', 'queued', 100, 100);"
        "INSERT INTO ai_subtasks (id, group_id, task_type, status, created_at) "
        "VALUES ('s1', 'g1', 'transcribe', 'failed', 100);"
        "INSERT INTO ai_subtasks (id, group_id, task_type, status, depends_on, created_at) "
        "VALUES ('s2', 'g1', 'translate', 'skipped', 's1', 101);");
    // The order matters: recovery at start-up cancels a processing row, as the test above shows,
    // so s1 may be set to processing only after this reply.
    ASSERT_EQ(host().call("start_ai_scheduler")["ok"], Json(true));  // start-up has ended

    // A processing row (as a run of this host would hold it) is not reset.
    ASSERT_TRUE(db().execute("UPDATE ai_subtasks SET status = 'processing' WHERE id = 's1'"));
    const Json refused =
        host().call("retry_ai_subtask", OrderedJson::parse(R"({"subtaskId":"s1"})"));
    // A refused retry fails at the outer level, with ok false and a plain text. The cancel below
    // answers ok true with an envelope in value.
    EXPECT_EQ(refused["ok"], Json(false));
    EXPECT_EQ(refused["error"], "Subtask is still processing: s1");
    const Json missing =
        host().call("retry_ai_subtask", OrderedJson::parse(R"({"subtaskId":"nope"})"));
    EXPECT_EQ(missing["error"],
              "Subtask not found: no rows returned by a query that expected to return at least "
              "one row");

    const Json cancelled =
        host().call("cancel_ai_task_group", OrderedJson::parse(R"({"groupId":"g1"})"));
    EXPECT_EQ(cancelled["ok"], Json(true)) << cancelled.dump();
    EXPECT_EQ(cancelled["value"], Json::parse(R"({"success":true,"data":null,"error":null})"));
    // Cancelling changes only what was still open: s1 goes from processing to cancelled, while s2
    // had already ended as skipped and keeps that status.
    EXPECT_EQ(text("SELECT status FROM ai_subtasks WHERE id = 's1'"), "cancelled");
    EXPECT_EQ(text("SELECT status FROM ai_subtasks WHERE id = 's2'"), "skipped");
    EXPECT_EQ(text("SELECT status FROM ai_task_groups WHERE id = 'g1'"), "cancelled");
    EXPECT_EQ(host().wait_exit(), 0);
    const auto checks = host().events("ai-subtask:check-next");
    // Exactly one event for a group of two subtasks: the cancel announces the group once, and
    // neither the earlier pass nor the refused retries add another.
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0]["payload"], Json::parse(R"({"group_id":"g1","reason":"group_cancelled"})"));
}

}  // namespace
}  // namespace tarnwick::testing
