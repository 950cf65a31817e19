// The task-group commands through a real headless host and its database file.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "database/connection.h"
#include "database/database.h"
#include "support/headless_host.h"
#include "support/temp_data_dir.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

using utils::Json;
using utils::OrderedJson;

// The tail of the error that get_ai_task_group gives for an unknown group, after its own prefix.
constexpr std::string_view kNoRows =
    "no rows returned by a query that expected to return at least one row";

// Builds a chain in which the second subtask depends on the first and the third on the second, by
// position in the array. The source is pasted into the JSON in three places without escaping, so
// it must not contain quotes or backslashes. The second subtask has no input and output_dir is
// padded with spaces on purpose: the first test checks what is stored for both.
OrderedJson three_subtask_request(std::string_view source) {
    return OrderedJson::parse(R"({"req":{
        "source_file":")" + std::string(source) +
                              R"(",
        "source_type":"media",
        "metadata":{"language":"en"},
        "output_dir":"  /tmp/tarnwick out  ",
        "selection_count":1,
        "subtasks":[
          {"task_type":"transcribe_with_refine","input":{"type":"media","path":")" +
                              std::string(source) + R"("}},
          {"task_type":"translate","depends_on_index":0,
           "options":{"type":"translate","target_language":"fr"}},
          {"task_type":"burn_in","depends_on_index":1,
           "input":{"type":"subtitle_burn","video_path":")" +
                              std::string(source) + R"(","subtitle_path":""}}
        ]}})");
}

// The host starts together with the fixture, so each test calls wait_for_database before anything
// else. Commands then go through host_, while db and count look at the same database file from
// outside, or change it to set up states that the commands are not asked to produce. data_of
// unwraps successful replies only; tests that expect a failure read the reply directly.
class TaskCommandsTest : public ::testing::Test {
  protected:
    // The start-up task opens the database in the background; ask until it answers.
    void wait_for_database() {
        const auto deadline = std::chrono::steady_clock::now() + must_happen_limit();
        do {
            const Json reply = host_.call("list_ai_task_groups");
            if (reply["ok"] == Json(true))
                return;
            // Only this one error means that start-up is still going on. A different one fails at
            // once instead of being retried until the deadline.
            ASSERT_EQ(reply["error"], Json("Failed to get database: Database not initialized"));
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        } while (std::chrono::steady_clock::now() < deadline);
        FAIL() << "the database never became available";
    }

    // A connection of our own to the host's database file.
    database::Connection db() {
        auto conn = database::Connection::open(
            database::database_connect_options(data_.app_data_dir() / "tarnwick.db"));
        EXPECT_TRUE(conn.has_value()) << conn.error().text();
        return std::move(*conn);
    }

    std::int64_t count(std::string_view sql) {
        auto n = db().query_scalar<std::int64_t>(sql);
        EXPECT_TRUE(n.has_value()) << n.error().text();
        // COUNT(*) is never negative, so a failed query cannot pass for an expected 0.
        return n.value_or(-1);
    }

    // The envelope's data after checking it is a success.
    Json data_of(const Json& reply) {
        // Success is reported on two levels: ok for the command as a whole and success inside the
        // envelope. A create that fails on a subtask has the first without the second, so both are
        // checked.
        EXPECT_EQ(reply["ok"], Json(true)) << reply.dump();
        EXPECT_EQ(reply["value"]["success"], Json(true)) << reply.dump();
        EXPECT_EQ(reply["value"]["error"], Json(nullptr)) << reply.dump();
        return reply["value"]["data"];
    }

    TempDataDir data_;
    HeadlessHost host_{headless_program(), {{"NO_COLOR", "1"}}};
};

TEST_F(TaskCommandsTest, CreatesAGroupAndReadsItBackNewestFirst) {
    wait_for_database();
    const Json created =
        data_of(host_.call("create_ai_task_group", three_subtask_request("/videos/talk one.mp4")));
    const Json& group = created["group"];
    const Json& subs = created["subtasks"];
    EXPECT_EQ(group["status"], "queued");
    EXPECT_EQ(group["source_file"], "/videos/talk one.mp4");
    // The output directory moves into the metadata with its outer spaces trimmed; the space inside
    // "tarnwick out" stays.
    EXPECT_EQ(group["metadata"],
              Json::parse(R"({"language":"en","output_dir":"/tmp/tarnwick out"})"));
    ASSERT_EQ(subs.size(), 3u);
    EXPECT_EQ(subs[0]["depends_on"], Json(nullptr));
    // The positions given in the request have become the ids of the created subtasks.
    EXPECT_EQ(subs[1]["depends_on"], subs[0]["id"]);
    EXPECT_EQ(subs[2]["depends_on"], subs[1]["id"]);
    for (const Json& s : subs) {
        EXPECT_EQ(s["status"], "pending");
        EXPECT_EQ(s["group_id"], group["id"]);
    }
    // The request gave this subtask no input, and the record says so with null instead of
    // borrowing one from the subtask it depends on.
    EXPECT_EQ(subs[1]["input"], Json(nullptr));

    // The events announce exactly the records of the reply, group first.
    const auto created_events = host_.events("ai-subtitles:group-created");
    ASSERT_EQ(created_events.size(), 1u);
    EXPECT_EQ(created_events[0]["payload"], Json({{"group", group}}));
    const auto subtask_events = host_.events("ai-subtitles:subtask-created");
    ASSERT_EQ(subtask_events.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(subtask_events[i]["payload"], Json({{"subtask", subs[i]}}));

    const Json got =
        data_of(host_.call("get_ai_task_group", {{"groupId", group["id"].get<std::string>()}}));
    EXPECT_EQ(got, created);

    // Two more groups: one in the same second as the first (inserted later, so listed before
    // it) and one older.
    const Json second =
        data_of(host_.call("create_ai_task_group", three_subtask_request("/b.mp4")));
    const Json older = data_of(host_.call("create_ai_task_group", three_subtask_request("/c.mp4")));
    {
        // The times are set by hand so that the order does not hang on how fast the groups were
        // created. The first two groups share 1000, so the later insert leads; the third, inserted
        // last of all, has 999 and still comes last, which shows that time counts before insertion
        // order.
        auto conn = db();
        ASSERT_TRUE(conn.execute("UPDATE ai_task_groups SET created_at = 1000 WHERE id IN (?, ?)",
                                 group["id"].get<std::string>(),
                                 second["group"]["id"].get<std::string>()));
        ASSERT_TRUE(conn.execute("UPDATE ai_task_groups SET created_at = 999 WHERE id = ?",
                                 older["group"]["id"].get<std::string>()));
    }
    const Json listed = data_of(host_.call("list_ai_task_groups"));
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["group"]["id"], second["group"]["id"]);
    EXPECT_EQ(listed[1]["group"]["id"], group["id"]);
    EXPECT_EQ(listed[2]["group"]["id"], older["group"]["id"]);
    EXPECT_EQ(listed[1]["subtasks"], subs);
    EXPECT_EQ(host_.wait_exit(), 0);
}

// The trigger counts the rows the group already has: the first insert sees 0, the second 1, and
// the third sees 2 and is aborted. The failure thus comes after the group and two subtasks were
// written, which is the case where leftovers could remain.
TEST_F(TaskCommandsTest, AFailedThirdSubtaskLeavesNoRowsAndAnnouncesNothing) {
    wait_for_database();
    ASSERT_TRUE(db().execute_batch(
        "CREATE TRIGGER fail_third_subtask BEFORE INSERT ON ai_subtasks "
        "WHEN (SELECT COUNT(*) FROM ai_subtasks WHERE group_id = NEW.group_id) >= 2 "
        "BEGIN SELECT RAISE(ABORT, 'forced failure'); END;"));

    const Json reply = host_.call("create_ai_task_group", three_subtask_request("/a.mp4"));
    ASSERT_EQ(reply["ok"], Json(true)) << reply.dump();
    // The command itself still answers ok; the failure is found only in the envelope.
    const Json& envelope = reply["value"];
    EXPECT_EQ(envelope["success"], Json(false));
    EXPECT_EQ(envelope["data"], Json(nullptr));
    EXPECT_EQ(envelope["error"]["code"], "CREATE_SUBTASK_FAILED");
    EXPECT_EQ(envelope["error"]["message"], "Failed to create subtask: forced failure");
    ASSERT_TRUE(envelope["error"]["details"]["group_id"].is_string());
    // The id was made for a group that no longer has a row, so there is nothing to compare it with
    // except its expected length.
    EXPECT_EQ(envelope["error"]["details"]["group_id"].get<std::string>().size(), 36u);

    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_task_groups"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_subtasks"), 0);
    EXPECT_TRUE(host_.events("ai-subtitles:group-created").empty());
    EXPECT_TRUE(host_.events("ai-subtitles:subtask-created").empty());
    // A deletion is not announced either, since the group's creation never was.
    EXPECT_TRUE(host_.events("ai-subtitles:group-deleted").empty());
    EXPECT_EQ(data_of(host_.call("list_ai_task_groups")), Json::array());
    EXPECT_EQ(host_.wait_exit(), 0);
}

TEST_F(TaskCommandsTest, DeleteRemovesEverythingOfTheGroupAndAnUnknownIdSucceeds) {
    wait_for_database();
    const Json created =
        data_of(host_.call("create_ai_task_group", three_subtask_request("/a.mp4")));
    const std::string id = created["group"]["id"];
    // These rows are written directly to give the group something in the two tables that creating
    // it does not fill here. The loop below expects all four tables to be empty after the delete.
    ASSERT_TRUE(
        db().execute("INSERT INTO ai_glossary_terms (id, task_group_id, term, created_at) VALUES "
                     "('t', ?, 'x', 1)",
                     id));
    ASSERT_TRUE(
        db().execute("INSERT INTO ai_speaker_profiles (id, task_group_id, speaker_id, created_at) "
                     "VALUES ('p', ?, 'A', 1)",
                     id));

    const Json ok_empty = Json::parse(R"({"success":true,"data":null,"error":null})");
    Json reply = host_.call("delete_ai_task_group", {{"groupId", id}});
    EXPECT_EQ(reply["ok"], Json(true));
    EXPECT_EQ(reply["value"], ok_empty);
    for (std::string_view table :
         {"ai_task_groups", "ai_subtasks", "ai_glossary_terms", "ai_speaker_profiles"})
        EXPECT_EQ(count("SELECT COUNT(*) FROM " + std::string(table)), 0) << table;

    reply = host_.call("get_ai_task_group", {{"groupId", id}});
    EXPECT_EQ(reply["ok"], Json(false));
    EXPECT_EQ(reply["error"], "Task group not found: " + std::string(kNoRows));

    // An id that matches no group gets the same reply, event and log line as a real one, so
    // deleting twice is no error.
    reply = host_.call("delete_ai_task_group", {{"groupId", "abc"}});
    EXPECT_EQ(reply["value"], ok_empty);
    const auto deleted = host_.events("ai-subtitles:group-deleted");
    ASSERT_EQ(deleted.size(), 2u);
    EXPECT_EQ(deleted[0]["payload"], Json({{"group_id", id}}));
    EXPECT_EQ(deleted[1]["payload"], Json({{"group_id", "abc"}}));

    // The exit comes before the log is read, so that the lines of both deletes are in the file.
    EXPECT_EQ(host_.wait_exit(), 0);
    const auto log = read_log_lines(data_.app_data_dir());
    auto logged = [&](const std::string& text) {
        return std::any_of(log.begin(), log.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    // The log shortens the id to its first eight characters; "abc" is shorter than that and
    // appears whole.
    EXPECT_TRUE(logged("[Sub:Delete] Task group " + id.substr(0, 8) + " deleted"));
    EXPECT_TRUE(logged("[Sub:Delete] Task group abc deleted"));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
