/*
 * Gives each test its own database and resets the process-wide state that subtask code shares: the
 * active subtasks, the unstored ends, the store faults and the retry settings for final writes.
 * The constructor installs the database and then clears that state; the destructor stops the
 * cooldown wake before taking the database away. The row helpers reach the database through the
 * same process-wide handle as the code under test, so both see the same rows.
 */
#pragma once

// A real task database (the shipped schema, in a temporary folder) stored as the process
// database for the fixture's life, with small helpers to write rows directly.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/ai_subtitles/scheduler/scheduler.h"
#include "commands/ai_subtitles/store/active_subtasks.h"
#include "commands/ai_subtitles/store/store_faults.h"
#include "commands/ai_subtitles/store/unstored_ends.h"
#include "database/database.h"
#include "support/fake_clock.h"
#include "support/temp_data_dir.h"

namespace tarnwick::testing {

// The state it resets belongs to the process, so two of these fixtures must not be alive at once.
class TaskDbTest : public ::testing::Test {
  protected:
    TaskDbTest() {
        // ASSERT macros return from the function and cannot be used in a constructor, so a failed
        // open is recorded with ADD_FAILURE and the resets still run.
        auto db = database::Database::open(folder_.path());
        if (!db)
            ADD_FAILURE() << db.error().text();
        else
            database::DB().store(std::move(*db));
        commands::ai_subtitles::active_subtasks().reset();
        reset_final_writes();
        // Retried final writes cost no time; a test reads the waits from the sleeper.
        commands::ai_subtitles::final_write_retry().sleeper = &final_write_sleeper_;
    }
    ~TaskDbTest() override {
        // A wake armed by a cooldown test must not fire into the next test's sink.
        commands::ai_subtitles::stop_cooldown_wake();
        database::DB().reset();
        commands::ai_subtitles::active_subtasks().reset();
        reset_final_writes();
    }

    static void reset_final_writes() {
        commands::ai_subtitles::unstored_ends().reset();
        commands::ai_subtitles::store_faults().reset();
        // Replaces the whole settings object, sleeper included. The constructor therefore sets its
        // sleeper after this call, and the destructor's call drops the pointer before the fake
        // sleeper is destroyed.
        commands::ai_subtitles::final_write_retry() = commands::ai_subtitles::FinalWriteRetry{};
    }

    FakeSleeper final_write_sleeper_;

    database::Pool pool() const { return database::get_db().value(); }

    // A failed ASSERT leaves this helper only, not the calling test, which runs on with the
    // failure recorded. The same holds for the insert helpers.
    void exec(std::string_view sql) {
        auto conn = pool().acquire();
        ASSERT_TRUE(conn.has_value()) << conn.error().text();
        auto done = (*conn)->execute_batch(sql);
        ASSERT_TRUE(done.has_value()) << done.error().text() << "\n" << sql;
    }

    void insert_group(const std::string& id, std::int64_t created_at = 100,
                      std::optional<std::string> metadata = std::nullopt,
                      std::string_view status = "queued") {
        auto done = pool().execute(
            "INSERT INTO ai_task_groups (id, source_file, source_type, status, metadata, "
            "created_at, updated_at) VALUES (?, '/videos/a.mp4', 'media', ?, ?, ?, ?)",
            id, status, metadata, created_at, created_at);
        ASSERT_TRUE(done.has_value()) << done.error().text();
    }

    // Defaults describe a pending transcribe subtask, so a test names just the fields it cares
    // about. An empty optional is stored as NULL.
    struct SubtaskRow {
        std::string id = "";
        std::string group_id = "";
        std::string task_type = "transcribe";
        std::string status = "pending";
        std::optional<std::string> depends_on = std::nullopt;
        std::optional<std::string> input = std::nullopt;
        std::optional<std::string> output = std::nullopt;
        std::optional<std::string> error = std::nullopt;
        std::optional<std::string> phase = std::nullopt;
        std::int64_t created_at = 100;
        std::optional<std::int64_t> started_at = std::nullopt;
        std::optional<std::int64_t> completed_at = std::nullopt;
    };

    void insert_subtask(const SubtaskRow& s) {
        auto done = pool().execute(
            "INSERT INTO ai_subtasks (id, group_id, task_type, status, depends_on, input, output, "
            "error, phase, created_at, started_at, completed_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            s.id, s.group_id, s.task_type, s.status, s.depends_on, s.input, s.output, s.error,
            s.phase, s.created_at, s.started_at, s.completed_at);
        ASSERT_TRUE(done.has_value()) << done.error().text();
    }

    // Table and column names cannot be bound as parameters, so they are joined into the SQL; the
    // id is bound. An empty result means NULL or a failed query, and the latter also fails the
    // test.
    template <typename T>
    std::optional<T> column(std::string_view table, std::string_view col, const std::string& id) {
        const std::string sql =
            "SELECT " + std::string(col) + " FROM " + std::string(table) + " WHERE id = ?";
        auto v = pool().query_scalar<std::optional<T>>(sql, id);
        EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
        return v ? *v : std::nullopt;
    }

    std::int64_t count(std::string_view sql) {
        auto n = pool().query_scalar<std::int64_t>(sql);
        EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().text());
        // A failed query gives -1, which no row count can equal.
        return n.value_or(-1);
    }

  private:
    // Members outlive the destructor's body, so the process handle is released before the folder
    // is removed.
    TempFolder folder_;
};

}  // namespace tarnwick::testing
