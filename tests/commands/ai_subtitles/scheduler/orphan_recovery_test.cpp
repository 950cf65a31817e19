// Start-up recovery of subtasks a previous run left processing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/ai_subtitles/scheduler/orphan_recovery.h"
#include "commands/ai_subtitles/store/active_subtasks.h"
#include "commands/ai_subtitles/store/manager.h"
#include "commands/ai_subtitles/store/subtask_paths.h"
#include "commands/ai_subtitles/task_db_fixture.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace ai = commands::ai_subtitles;

class OrphanRecoveryTest : public TaskDbTest {
  protected:
    void add(const std::string& id, const std::string& group, const std::string& status,
             std::optional<std::string> depends_on = std::nullopt) {
        SubtaskRow s;
        s.id = id;
        s.group_id = group;
        s.status = status;
        s.depends_on = depends_on;
        s.phase = "transcribing";
        s.started_at = 150;
        insert_subtask(s);
    }
    std::string status(std::string_view table, const std::string& id) {
        return column<std::string>(table, "status", id).value_or("");
    }

    FakeClock clock_ = FakeClock::at_unix(1'700'000'000);
};

TEST_F(OrphanRecoveryTest, ProcessingRowsBecomeCancelledAsInterrupted) {
    insert_group("ga", 100, std::nullopt, "processing");
    insert_group("gb", 100, std::nullopt, "processing");
    insert_group("gq", 100, std::nullopt, "queued");
    add("a1", "ga", "processing");
    add("a2", "ga", "completed");
    add("a3", "ga", "pending", "a1");
    add("b1", "gb", "processing");
    add("q1", "gq", "processing");
    LogCapture logs;

    ai::recover_orphan_processing_tasks(pool(), clock_);

    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "WARN [Sub:Recovery] Found 3 orphan task(s) from previous session - marking as "
                  "cancelled",
                  "INFO [Sub:Recovery] Successfully recovered 3 orphan task(s)"}));
    auto manager = ai::AiSubtitlesManager::from_db(nullptr);
    ASSERT_TRUE(manager.has_value());
    for (const char* id : {"a1", "b1", "q1"}) {
        auto s = manager->get_subtask(id);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->status, ai::SubTaskStatus::Cancelled) << id;
        ASSERT_TRUE(s->error.has_value());
        EXPECT_EQ(s->error->code, "INTERRUPTED");
        EXPECT_EQ(s->error->message, "Task was interrupted when the app closed previously");
        EXPECT_EQ(s->completed_at, 1'700'000'000);
        EXPECT_EQ(s->phase, "transcribing");
        EXPECT_EQ(s->started_at, 150);
    }
    EXPECT_EQ(
        column<std::string>("ai_subtasks", "error", "a1"),
        R"({"code":"INTERRUPTED","message":"Task was interrupted when the app closed previously"})");
    EXPECT_EQ(status("ai_subtasks", "a2"), "completed");
    // The dependant of an interrupted subtask would wait for ever: skipped with its reason.
    EXPECT_EQ(status("ai_subtasks", "a3"), "skipped");
    EXPECT_EQ(column<std::string>("ai_subtasks", "error", "a3"),
              column<std::string>("ai_subtasks", "error", "a1"));
    // Each touched group is derived from its subtasks: one that kept a completed subtask is
    // partial (and so finished), the others cancelled, also one that read "queued".
    EXPECT_EQ(status("ai_task_groups", "ga"), "partial");
    EXPECT_EQ(column<std::int64_t>("ai_task_groups", "completed_at", "ga"), 1'700'000'000);
    for (const char* g : {"gb", "gq"})
        EXPECT_EQ(status("ai_task_groups", g), "cancelled") << g;
    for (const char* g : {"ga", "gb", "gq"})
        EXPECT_EQ(column<std::int64_t>("ai_task_groups", "updated_at", g), 1'700'000'000) << g;
}

// What a dead run noted stays only when its row is stored completed and names the file.
TEST_F(OrphanRecoveryTest, ANotedOutputIsOwnedOnlyByItsCompletedRow) {
    insert_group("ga", 100, std::nullopt, "processing");
    add("done", "ga", "completed");
    add("cut", "ga", "processing");
    exec(R"(UPDATE ai_subtasks SET output = '{"type":"subtitle_burn","output_video_path":)"
         R"("/out/clip.burned.mp4","video_path":"/out/clip.mp4"}' WHERE id IN ('done', 'cut'))");
    struct Case {
        std::string id;
        std::string path;
        bool owned;
    };
    for (const Case& c : std::vector<Case>{
             {"done", "/out/clip.burned.mp4", true},
             {"done", "/out//./clip.burned.mp4", true},
             {"done", "/out/clip.burned(1).mp4", false},
             {"cut", "/out/clip.burned.mp4", false},
             {"missing", "/out/clip.burned.mp4", false},
         })
        EXPECT_EQ(ai::completed_subtask_owns_output(pool(), c.id, c.path), c.owned)
            << c.id << " " << c.path;
}

// A completion a dead run noted is stored before recovery when its files are still its own,
// so its row reads completed, not interrupted; one whose files changed is left to recovery.
TEST_F(OrphanRecoveryTest, ANotedEndIsStoredOnlyWhileItsFilesAreTheRuns) {
    insert_group("ga", 100, std::nullopt, "processing");
    add("kept", "ga", "processing");
    add("changed", "ga", "processing");
    const std::string output =
        R"({"type":"subtitle_burn","output_video_path":"/out/clip.burned.mp4",)"
        R"("video_path":"/out/clip.mp4","subtitle_path":"/out/clip.srt"})";
    EXPECT_TRUE(ai::store_noted_ends(pool(), {{"kept", output, {"/out/clip.burned.mp4"}, true},
                                              {"changed", output, {"/out/x.mp4"}, false}}));
    EXPECT_EQ(status("ai_subtasks", "kept"), "completed");
    EXPECT_TRUE(ai::completed_subtask_owns_output(pool(), "kept", "/out/clip.burned.mp4"));
    EXPECT_EQ(status("ai_subtasks", "changed"), "processing");
    ai::recover_orphan_processing_tasks(pool(), clock_);
    EXPECT_EQ(status("ai_subtasks", "kept"), "completed");
    EXPECT_EQ(status("ai_subtasks", "changed"), "cancelled");
}

TEST_F(OrphanRecoveryTest, NothingHappensWithoutOrphansOrWhileASubtaskIsRegistered) {
    insert_group("ga", 100, std::nullopt, "processing");
    add("a2", "ga", "pending");
    {
        LogCapture logs;
        ai::recover_orphan_processing_tasks(pool(), clock_);
        EXPECT_TRUE(logs.lines().empty());
        EXPECT_EQ(status("ai_task_groups", "ga"), "processing");
    }
    add("a1", "ga", "processing");
    (void)ai::register_active_subtask("a1", "ga");
    LogCapture logs;
    ai::recover_orphan_processing_tasks(pool(), clock_);
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(status("ai_subtasks", "a1"), "processing");
}

// Rows and groups move together: a group that cannot be written leaves its rows processing
// for the next start to recover, never cancelled rows under a "processing" group.
TEST_F(OrphanRecoveryTest, AFailedGroupUpdateIsLoggedAndLeavesTheRowsForTheNextStart) {
    insert_group("ga", 100, std::nullopt, "processing");
    add("a1", "ga", "processing");
    exec(
        "CREATE TRIGGER refuse BEFORE UPDATE ON ai_task_groups "
        "BEGIN SELECT RAISE(ABORT, 'forced failure'); END;");
    LogCapture logs;
    ai::recover_orphan_processing_tasks(pool(), clock_);
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "WARN [Sub:Recovery] Found 1 orphan task(s) from previous session - marking as "
                  "cancelled",
                  "ERROR [Sub:Recovery] Failed to recover orphan task groups: forced failure"}));
    EXPECT_EQ(status("ai_subtasks", "a1"), "processing");
    EXPECT_EQ(status("ai_task_groups", "ga"), "processing");
}

// Answers a run kept after its group was deleted have no row to serve: start-up removes them,
// and keeps those of subtasks that still exist (with or without a run behind them).
TEST_F(OrphanRecoveryTest, KeptChunksWithoutARowAreRemoved) {
    insert_group("ga", 100, std::nullopt, "failed");
    add("a1", "ga", "failed");
    const auto kept = [](const char* id) { return *ai::kept_chunks_folder_of(id); };
    for (const char* id : {"a1", "deleted-1", "deleted-2"}) {
        std::filesystem::create_directories(kept(id));
        std::ofstream(kept(id) / "chunk_0.json") << "{}";
    }
    const ai::CancelReceiver other = ai::register_active_subtask("running-elsewhere", "gz");
    (void)other;  // recovery itself stands down
    LogCapture logs;

    ai::recover_orphan_processing_tasks(pool(), clock_);

    EXPECT_TRUE(std::filesystem::exists(kept("a1")));
    EXPECT_FALSE(std::filesystem::exists(kept("deleted-1")));
    EXPECT_FALSE(std::filesystem::exists(kept("deleted-2")));
    EXPECT_TRUE(
        logs.has_message("[Sub:Recovery] Removed 2 kept chunk folder(s) of deleted "
                         "subtasks"));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
