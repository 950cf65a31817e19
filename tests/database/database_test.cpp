/*
 * Checks how the application database starts and what its schema guarantees. init_database finds
 * the data folder, creates it if needed, opens tarnwick.db, applies the schema and stores a pool
 * in process-wide state, from which get_db hands out handles. Because that state outlives a single
 * test, the fixture clears it before and after each one and points the data folder at a temporary
 * place. Most of the tests begin with started(), then look at the schema, log lines, connection
 * settings, cascading deletes or parallel writes; others make the start fail and check that no
 * handle is left behind.
 */
#include "database/database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "database/schema.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace tarnwick::database {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;

// What sqlite_master holds after a first start (SQLite drops "IF NOT EXISTS" from the text).
const std::vector<std::vector<std::string>> kExpectedSchema = {
    {"table", "preferences",
     "CREATE TABLE preferences (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER "
     "NOT NULL)"},
    {"table", "ai_task_groups",
     "CREATE TABLE ai_task_groups (id TEXT PRIMARY KEY, source_file TEXT NOT NULL, source_type "
     "TEXT NOT NULL DEFAULT 'media', status TEXT NOT NULL DEFAULT 'queued', metadata TEXT, "
     "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, completed_at INTEGER)"},
    {"table", "ai_subtasks",
     "CREATE TABLE ai_subtasks (id TEXT PRIMARY KEY, group_id TEXT NOT NULL, task_type TEXT NOT "
     "NULL, status TEXT NOT NULL DEFAULT 'pending', depends_on TEXT, input TEXT, output TEXT, "
     "options TEXT, error TEXT, phase TEXT, created_at INTEGER NOT NULL, started_at INTEGER, "
     "completed_at INTEGER, FOREIGN KEY (group_id) REFERENCES ai_task_groups(id) ON DELETE "
     "CASCADE)"},
    {"table", "ai_glossary_terms",
     "CREATE TABLE ai_glossary_terms (id TEXT PRIMARY KEY, task_group_id TEXT NOT NULL, term "
     "TEXT NOT NULL, translation TEXT, keep_original INTEGER NOT NULL DEFAULT 0, notes TEXT, "
     "created_at INTEGER NOT NULL, FOREIGN KEY (task_group_id) REFERENCES ai_task_groups(id) ON "
     "DELETE CASCADE)"},
    {"table", "ai_speaker_profiles",
     "CREATE TABLE ai_speaker_profiles (id TEXT PRIMARY KEY, task_group_id TEXT NOT NULL, "
     "speaker_id TEXT NOT NULL, voice_description TEXT, role TEXT, gender TEXT, name TEXT, "
     "created_at INTEGER NOT NULL, FOREIGN KEY (task_group_id) REFERENCES ai_task_groups(id) ON "
     "DELETE CASCADE)"},
    {"index", "idx_ai_task_groups_status",
     "CREATE INDEX idx_ai_task_groups_status ON ai_task_groups(status)"},
    {"index", "idx_ai_task_groups_created_at",
     "CREATE INDEX idx_ai_task_groups_created_at ON ai_task_groups(created_at DESC)"},
    {"index", "idx_ai_subtasks_group_id",
     "CREATE INDEX idx_ai_subtasks_group_id ON ai_subtasks(group_id)"},
    {"index", "idx_ai_subtasks_status",
     "CREATE INDEX idx_ai_subtasks_status ON ai_subtasks(status)"},
    {"index", "idx_glossary_task_group",
     "CREATE INDEX idx_glossary_task_group ON ai_glossary_terms(task_group_id)"},
    {"index", "idx_speakers_task_group",
     "CREATE INDEX idx_speakers_task_group ON ai_speaker_profiles(task_group_id)"},
};

// Lists the schema in rowid order, here the order of creation, so the comparison also pins the
// order of the statements. The filter drops the indexes SQLite makes itself for the TEXT primary
// keys; their sql is NULL and could not be read as a string.
std::vector<std::vector<std::string>> schema_of(const Pool& pool) {
    std::vector<std::vector<std::string>> out;
    auto rows = pool.query_all(
        "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
    // EXPECT and not ASSERT, because GoogleTest's fatal checks only compile in functions that
    // return void. After a failed query, value_or below supplies an empty list, so the loop does
    // nothing.
    EXPECT_TRUE(rows) << rows.error().text();
    for (const auto& row : rows.value_or(std::vector<Row>{})) {
        out.push_back({row.get<std::string>(0).value(), row.get<std::string>(1).value(),
                       row.get<std::string>(2).value()});
    }
    return out;
}

class DatabaseTest : public ::testing::Test {
  protected:
    // Clears a pool that an earlier test in the same process may have left, so the start under
    // test is a real first one.
    void SetUp() override { DB().reset(); }
    // Runs before the fixture's members are destroyed, so the stored pool is let go before data_
    // cleans up.
    void TearDown() override { DB().reset(); }

    // Returns the pool that get_db hands out, so a test using this helper also passes through the
    // stored handle.
    Pool started() {
        auto init = init_database();
        EXPECT_TRUE(init) << init.error().text();
        auto pool = get_db();
        EXPECT_TRUE(pool) << pool.error().text();
        return std::move(*pool);
    }

    // The table name is joined into the text because SQL placeholders stand for values only, not
    // for identifiers.
    std::int64_t count(const Pool& pool, const std::string& table) {
        return pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM " + table).value();
    }

    testing::TempDataDir data_;
};

TEST_F(DatabaseTest, FirstStartCreatesTheDirectoryTheFileAndTheSchema) {
    // Without this check a folder left by the fixture could hide a start that does not create it.
    ASSERT_FALSE(fs::exists(data_.app_data_dir()));
    Pool pool = started();
    EXPECT_TRUE(fs::is_regular_file(data_.app_data_dir() / "tarnwick.db"));
    // An exact comparison: an extra table, another order or a changed space in the SQL fails it. A
    // deliberate schema change has to be made in kExpectedSchema too.
    EXPECT_EQ(schema_of(pool), kExpectedSchema);
    EXPECT_EQ(get_app_data_dir(), data_.app_data_dir());
}

TEST_F(DatabaseTest, StartIsLoggedWithoutTheRealPath) {
    // Must exist before the start, or the first lines would be missed.
    testing::LogCapture logs;
    started();
    std::vector<std::string> lines;
    for (const auto& r : logs.records()) {
        // Keeps only the lines of the database module, so logging added elsewhere does not disturb
        // the exact list.
        if (r.target == "tarnwick_lib::database") {
            lines.push_back(r.line);
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "INFO [DB:Init] Starting database initialization...",
                         "INFO [DB:Init] Initializing database: tarnwick.db",
                         "INFO [DB:Init] Database path: [PATH]",
                         "INFO [DB:Init] Initializing current schema...",
                         "INFO [DB:Init] Database initialization completed successfully",
                         "INFO [DB:Init] Database instance stored in global state",
                     }));
    // Asks the whole capture and not the filtered lines, since a record with another target could
    // also give the path away.
    EXPECT_FALSE(logs.any_line_contains(data_.root().string()));
}

TEST_F(DatabaseTest, SecondStartChangesNothing) {
    // This handle stays alive across the reset, so its pool can be compared with the one from the
    // second start.
    Pool pool = started();
    ASSERT_TRUE(pool.execute("INSERT INTO preferences VALUES (?, ?, ?)", "ui.lang", "en", 1));
    DB().reset();

    Pool again = started();
    // Different pools show that the second start did its work again and did not just return the
    // stored handle. Its schema statements therefore ran on a filled database and left the row in
    // place.
    EXPECT_FALSE(again == pool);
    EXPECT_EQ(schema_of(again), kExpectedSchema);
    EXPECT_EQ(
        again.query_scalar<std::string>("SELECT value FROM preferences WHERE key = ?", "ui.lang"),
        "en");
}

// SQLite keeps synchronous, foreign_keys and busy_timeout for each connection, not in the file, so
// the pool has to set them on every connection it opens. Checking only the first would miss one
// that lacks them.
TEST_F(DatabaseTest, EveryPooledConnectionHasTheSettings) {
    Pool pool = started();
    // Holding all five at once forces the pool to supply five different connections; returned
    // after each turn, the same one could come back. The pool's default limit must therefore be at
    // least 5, or the loop would wait for a connection nobody returns.
    std::vector<PooledConnection> held;
    for (int i = 0; i < 5; ++i) {
        auto conn = pool.acquire();
        ASSERT_TRUE(conn) << conn.error().text();
        held.push_back(std::move(*conn));
    }
    for (auto& conn : held) {
        SCOPED_TRACE(conn->id());
        EXPECT_EQ(conn->query_scalar<std::string>("PRAGMA journal_mode"), "wal");
        EXPECT_EQ(conn->query_scalar<std::int64_t>("PRAGMA synchronous"), 1);
        EXPECT_EQ(conn->query_scalar<std::int64_t>("PRAGMA foreign_keys"), 1);
        // SQLite counts this in milliseconds, so a blocked statement waits up to 10 seconds for a
        // lock.
        EXPECT_EQ(conn->query_scalar<std::int64_t>("PRAGMA busy_timeout"), 10000);
    }
}

TEST_F(DatabaseTest, HandleIsEmptyUntilTheDatabaseIsStored) {
    auto pool = get_db();
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().text(), "Database not initialized");
    auto dir = get_app_data_dir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().text(), "Database not initialized");

    Pool first = started();
    // Two calls give handles to the same pool, so get_db does not open a new one for each caller.
    EXPECT_TRUE(get_db().value() == first);
    EXPECT_TRUE(get_db().value() == first);
}

// The second group is the control: its rows must survive while those of the first go. The cascade
// also depends on foreign_keys being on for whichever connection runs the DELETE.
TEST_F(DatabaseTest, DeletingAGroupDeletesEverythingOfIt) {
    Pool pool = started();
    ASSERT_TRUE(pool.execute(
        "INSERT INTO ai_task_groups (id, source_file, created_at, updated_at) VALUES (?, ?, 1, 1)",
        "g1", "/m/a.mp4"));
    ASSERT_TRUE(pool.execute(
        "INSERT INTO ai_task_groups (id, source_file, created_at, updated_at) VALUES (?, ?, 1, 1)",
        "g2", "/m/b.mp4"));
    for (const char* group : {"g1", "g2"}) {
        // Each id ends in its group's name, such as "s-g1" or "t-g2", so the check at the end can
        // tell whose row is left.
        const std::string g = group;
        ASSERT_TRUE(pool.execute(
            "INSERT INTO ai_subtasks (id, group_id, task_type, created_at) VALUES (?, ?, ?, 1)",
            "s-" + g, g, "transcribe"));
        ASSERT_TRUE(
            pool.execute("INSERT INTO ai_glossary_terms (id, task_group_id, term, created_at) "
                         "VALUES (?, ?, ?, 1)",
                         "t-" + g, g, "Tarn"));
        ASSERT_TRUE(
            pool.execute("INSERT INTO ai_speaker_profiles (id, task_group_id, speaker_id, "
                         "created_at) VALUES (?, ?, ?, 1)",
                         "p-" + g, g, "S1"));
    }

    // The count is 1 although four rows disappear: SQLite leaves rows removed by a foreign key
    // action out of its change count.
    EXPECT_EQ(pool.execute("DELETE FROM ai_task_groups WHERE id = ?", "g1"), 1u);
    for (const char* table : {"ai_subtasks", "ai_glossary_terms", "ai_speaker_profiles"}) {
        SCOPED_TRACE(table);
        auto left = pool.query_all(std::string("SELECT id FROM ") + table);
        ASSERT_TRUE(left);
        ASSERT_EQ(left->size(), 1u);
        EXPECT_TRUE((*left)[0].get<std::string>(0).value().ends_with("g2"));
    }
}

TEST_F(DatabaseTest, RowsOfAnUnknownGroupAreRefused) {
    Pool pool = started();
    // The foreign key is not declared deferrable, so it is checked when the statement ends and the
    // INSERT itself fails, not a later commit.
    auto r = pool.execute(
        "INSERT INTO ai_subtasks (id, group_id, task_type, created_at) VALUES (?, ?, ?, 1)", "s1",
        "no-such-group", "transcribe");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "FOREIGN KEY constraint failed");
    EXPECT_EQ(count(pool, "ai_subtasks"), 0);
}

TEST_F(DatabaseTest, ExistingTableIsKeptAndAMissingIndexedColumnFailsTheStart) {
    // No start has run yet, so the folder for the hand-made database has to be created here.
    fs::create_directories(data_.app_data_dir());
    {
        auto conn =
            Connection::open({data_.app_data_dir() / "tarnwick.db", OpenMode::ReadWriteCreate, {}});
        ASSERT_TRUE(conn);
        // This table has no status column. CREATE TABLE IF NOT EXISTS looks only at the name and
        // skips it, so the gap shows up first when the index on status is created.
        ASSERT_TRUE(conn->execute_batch(
            "CREATE TABLE ai_task_groups (id TEXT PRIMARY KEY, source_file TEXT)"));
    }

    auto init = init_database();
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error().text(), "no such column: status");
    // The pool is stored only after the schema is complete, so a failed start leaves no half-ready
    // handle.
    EXPECT_FALSE(get_db());

    // The statements before the failing one stay applied; the old table is untouched.
    auto conn = Connection::open({data_.app_data_dir() / "tarnwick.db", OpenMode::ReadWrite, {}});
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->query_scalar<std::string>(
                  "SELECT sql FROM sqlite_master WHERE name = 'ai_task_groups'"),
              "CREATE TABLE ai_task_groups (id TEXT PRIMARY KEY, source_file TEXT)");
    // In creation order this is the last table before the first index, which is the statement that
    // fails. Finding it shows that the start does not undo its earlier statements.
    EXPECT_EQ(conn->query_scalar<std::int64_t>(
                  "SELECT COUNT(*) FROM sqlite_master WHERE name = 'ai_speaker_profiles'"),
              1);
}

TEST_F(DatabaseTest, AStartThatCannotOpenTheDatabaseLeavesTheHandleEmpty) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> prepare;
        // Left empty, it selects the default lookup of the data folder in the loop below.
        AppDataDirResolver resolver;
        std::string error;
    };
    // The cases stop the start at different steps: a plain file blocks the data folder, a folder
    // blocks the database file, and a failing resolver ends it before there is a path at all.
    const Case cases[] = {
        {"data dir is a file",
         [](const fs::path& dir) { std::ofstream(dir).put('x'); },
         {},
         "Not a directory"},
        {"a folder where the file should be",
         [](const fs::path& dir) { fs::create_directories(dir / "tarnwick.db"); },
         {},
         "unable to open database file"},
        {"no data dir to be had", [](const fs::path&) {},
         [] { return Result<fs::path>(fail("no home folder")); }, "no home folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so what one prepares cannot affect the next. The default
        // lookup has to find this one and not the fixture's data_.
        testing::TempDataDir data;
        c.prepare(data.app_data_dir());
        auto init = c.resolver ? init_database(c.resolver) : init_database();
        ASSERT_FALSE(init);
        EXPECT_EQ(init.error().text(), c.error);
        auto pool = get_db();
        ASSERT_FALSE(pool);
        EXPECT_EQ(pool.error().text(), "Database not initialized");
    }
}

// SQLite allows one writer at a time, even in WAL mode. The threads therefore collide, and the
// busy timeout must turn each collision into a wait instead of a "database is locked" error.
TEST_F(DatabaseTest, ConcurrentWritersWaitForTheLockInsteadOfFailing) {
    Pool pool = started();
    ASSERT_TRUE(
        pool.execute("INSERT INTO ai_task_groups (id, source_file, created_at, updated_at) VALUES "
                     "('g', 'f', 1, 1)"));
    constexpr int kThreads = 12;
    constexpr int kEach = 25;
    // Sized up front with one slot per thread. Each thread touches only its own string, so no
    // mutex is needed.
    std::vector<std::string> errors(kThreads);
    {
        // The jthreads join when this block ends, so errors is read only after all of them have
        // finished. They also capture pool and errors by reference, and both outlive the block.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop changes it while earlier threads are still
            // running.
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach && errors[t].empty(); ++i) {
                    // The id joins thread and step, such as "3-7", so no two inserts share a
                    // primary key and any error comes from something else.
                    auto r = pool.execute(
                        "INSERT INTO ai_subtasks (id, group_id, task_type, created_at) "
                        "VALUES (?, 'g', 'transcribe', ?)",
                        std::to_string(t) + "-" + std::to_string(i), i);
                    if (!r) {
                        errors[t] = r.error().text();
                    }
                    auto n = pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM ai_subtasks");
                    if (!n) {
                        errors[t] = n.error().text();
                    }
                }
            });
        }
    }
    for (const auto& e : errors) {
        EXPECT_EQ(e, "");
    }
    // 12 threads with 25 rows each make 300; a lower count would mean a lost insert.
    EXPECT_EQ(count(pool, "ai_subtasks"), kThreads * kEach);
}

}  // namespace
}  // namespace tarnwick::database
