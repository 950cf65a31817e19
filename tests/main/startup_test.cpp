#include "main/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "main/data_folder_lock.h"
#include "platform/output_ledger.h"
#include "platform/run_temp_dir.h"
#include "support/fake_update_server.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"
#include "support/time_scale.h"

namespace tarnwick::main {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StartupTest : public ::testing::Test {
  protected:
    // Start-up sweeps the temporary directory: a private one keeps other runs' leftovers
    // out of what these tests see.
    void SetUp() override {
        env_.set("TMPDIR", tmp_.path().string());
        database::DB().reset();
    }
    void TearDown() override { database::DB().reset(); }

    StartupHooks hooks() {
        StartupHooks h;
        h.error_stream = &err_;
        h.recover_orphans = [this](const database::Pool& pool) {
            recovered_.push_back(pool);
            return true;
        };
        return h;
    }

    std::vector<std::pair<std::string, std::string>> app_lines() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& r : logs_.records()) {
            if (r.target == "tarnwick") {
                out.emplace_back(r.line, r.target);
            }
        }
        return out;
    }

    testing::TempDataDir data_;
    testing::TempFolder tmp_;
    testing::ScopedEnvironment env_;
    testing::LogCapture logs_;
    std::ostringstream err_;
    std::vector<database::Pool> recovered_;
};

TEST_F(StartupTest, OpensTheDatabaseThenRecoversWithItsPool) {
    run_startup_task(hooks());

    auto pool = database::get_db();
    ASSERT_TRUE(pool) << pool.error().text();
    ASSERT_EQ(recovered_.size(), 1u);
    EXPECT_TRUE(recovered_[0] == *pool);
    EXPECT_EQ(err_.str(), "");
    EXPECT_TRUE(fs::is_regular_file(data_.app_data_dir() / "tarnwick.db"));

    using Line = std::pair<std::string, std::string>;
    EXPECT_EQ(app_lines(),
              (std::vector<Line>{
                  {"INFO [App:Init] Starting async database initialization...", "tarnwick"},
                  {"INFO [App:Init] Database initialization completed successfully", "tarnwick"},
              }));
}

// One data folder, one owner: while another process holds the folder's lock, start-up opens
// no database and recovers nothing (the other one's running work is not an orphan).
TEST_F(StartupTest, ADataFolderLockedByAnotherProcessIsRefusedAndNothingRecovered) {
    fs::create_directories(data_.app_data_dir());
    // An open file of its own conflicts with this process's lock as another process's would.
    const int other = ::open((data_.app_data_dir() / "tarnwick.db.lock").c_str(),
                             O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

    run_startup_task(hooks());
    EXPECT_EQ(err_.str(), "Tarnwick is already running with this data folder\n");
    EXPECT_TRUE(logs_.has_message("[App:Init] Tarnwick is already running with this data folder"));
    EXPECT_TRUE(recovered_.empty());
    EXPECT_FALSE(database::get_db());

    // Once the other one has gone, the folder is this process's; asking again keeps it.
    ::close(other);
    err_.str("");
    run_startup_task(hooks());
    EXPECT_EQ(err_.str(), "");
    EXPECT_TRUE(database::get_db());
    EXPECT_EQ(recovered_.size(), 1u);
    EXPECT_TRUE(lock_data_folder(data_.app_data_dir()).has_value());
    const int again = ::open((data_.app_data_dir() / "tarnwick.db.lock").c_str(), O_RDWR);
    ASSERT_GE(again, 0);
    EXPECT_NE(::flock(again, LOCK_EX | LOCK_NB), 0);
    ::close(again);
    release_data_folder_lock();
}

// What the run folders in `tmp` note for a later start to sweep.
std::vector<platform::NotedOutput> notes_in_run_folders(const fs::path& tmp) {
    std::vector<platform::NotedOutput> out;
    for (const auto& e : fs::directory_iterator(tmp)) {
        if (!platform::parse_run_temp_dir_name(e.path().filename().string()))
            continue;
        const auto noted = platform::unfinished_outputs(e.path());
        out.insert(out.end(), noted.begin(), noted.end());
    }
    return out;
}

// A run killed after it published `video`, before its row said so: its folder in `tmp` holds
// the note of it. Returns that folder.
fs::path dead_run_that_published(const fs::path& tmp, const fs::path& video) {
    std::ofstream(video, std::ios::binary) << "video";
    const fs::path dead = tmp / platform::run_temp_dir_name(2147483646, 1);
    fs::create_directory(dead);
    const platform::OutputLedgerScope ledger("subtask-1");
    platform::note_output_created(video);
    for (const auto& e : fs::directory_iterator(platform::run_temp_dir()))
        fs::copy_file(e.path(), dead / e.path().filename());
    return dead;
}

// A dead run's noted output goes at start-up unless a stored result owns it. Its folder goes
// before the database is open, the output only after: until then the notes stay in a run
// folder, so a kill while the database opens leaves them to the next start.
TEST_F(StartupTest, ADeadRunsUnownedOutputGoesAndItsNotesOutliveAKillBeforeTheSweep) {
    for (const bool owned : {false, true}) {
        SCOPED_TRACE(owned ? "owned by a stored result" : "owned by none");
        testing::TempFolder out;
        const fs::path video = out.path() / "clip.burned.mp4";
        const fs::path dead = dead_run_that_published(tmp_.path(), video);
        const std::vector<platform::NotedOutput> noted = {{"subtask-1", video}};
        ASSERT_EQ(notes_in_run_folders(tmp_.path()), noted);

        StartupHooks h = hooks();
        std::vector<platform::NotedOutput> at_open;
        h.resolve_app_data_dir = [&] {
            at_open = notes_in_run_folders(tmp_.path());
            return Result<fs::path>(data_.app_data_dir());
        };
        h.output_is_owned = [&](const database::Pool&, std::string_view owner,
                                const fs::path& path) {
            EXPECT_EQ(owner, "subtask-1");
            EXPECT_EQ(path, video);
            return owned;
        };
        run_startup_task(h);

        EXPECT_EQ(at_open, noted);
        EXPECT_FALSE(fs::exists(dead));
        EXPECT_EQ(fs::exists(video), owned);
        EXPECT_TRUE(notes_in_run_folders(tmp_.path()).empty());
        database::DB().reset();
    }
}

// A dead run that published `video` and noted its end beside its ledger, as a run whose
// completion the database refused does before the quit or kill. Returns its folder.
fs::path dead_run_that_ended(const fs::path& tmp, const fs::path& video) {
    std::ofstream(video, std::ios::binary) << "video";
    const fs::path dead = tmp / platform::run_temp_dir_name(2147483646, 1);
    fs::create_directory(dead);
    const platform::OutputLedgerScope ledger("subtask-1");
    platform::note_output_created(video);
    const fs::path kept = platform::keep_output_ledger();
    EXPECT_TRUE(platform::note_output_end(kept, "the end", {video}));
    fs::copy_file(kept, dead / kept.filename());
    platform::drop_output_ledger(kept);
    return dead;
}

// A run whose end is known finished: its end is offered for storing before the sweep, its
// files stay whatever the database says, and an end the database still refuses keeps its
// notes past the quit for the start after.
TEST_F(StartupTest, ADeadRunsNotedEndIsStoredBeforeTheSweepAndItsFilesStay) {
    for (const bool stored : {true, false}) {
        SCOPED_TRACE(stored ? "stored" : "refused");
        testing::TempFolder out;
        const fs::path video = out.path() / "clip.burned.mp4";
        dead_run_that_ended(tmp_.path(), video);

        StartupHooks h = hooks();
        std::vector<std::string> offered;
        h.store_noted_ends = [&](const database::Pool&,
                                 const std::vector<platform::NotedEnd>& ends) {
            for (const platform::NotedEnd& end : ends) {
                EXPECT_TRUE(end.intact);
                EXPECT_EQ(end.files, std::vector<fs::path>{video});
                offered.push_back(end.owner + ": " + end.text);
            }
            return stored;
        };
        // Owned by no stored row: only its noted end keeps the file.
        h.output_is_owned = [](const database::Pool&, std::string_view, const fs::path&) {
            return false;
        };
        run_startup_task(h);
        platform::remove_run_temp_dir();  // the quit

        EXPECT_EQ(offered, std::vector<std::string>{"subtask-1: the end"});
        EXPECT_TRUE(fs::exists(video));
        EXPECT_EQ(notes_in_run_folders(tmp_.path()).empty(), stored);
        platform::drop_adopted_output_ledgers();
        platform::remove_run_temp_dir();
        database::DB().reset();
    }
}

// A start that never opens its database never sweeps: a dead run's notes it took over stay
// past its quit for the next start.
TEST_F(StartupTest, AStartThatCannotOpenTheDatabaseLeavesADeadRunsNotesPastItsQuit) {
    testing::TempFolder out;
    const fs::path video = out.path() / "clip.burned.mp4";
    const fs::path dead = dead_run_that_published(tmp_.path(), video);
    StartupHooks h = hooks();
    h.resolve_app_data_dir = [] { return Result<fs::path>(fail("no data folder")); };
    run_startup_task(h);
    platform::remove_run_temp_dir();  // the quit

    const std::vector<platform::NotedOutput> noted = {{"subtask-1", video}};
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_EQ(notes_in_run_folders(tmp_.path()), noted);
    EXPECT_TRUE(fs::exists(video));
    platform::drop_adopted_output_ledgers();
    platform::remove_run_temp_dir();
}

// A finished run noted its end in the data folder too; a reboot emptied the temporary folder.
// The database is held at first: storing the end and the recovery wait for it, the end
// before the recovery (which would mark its run interrupted), and once stored the notes go;
// the note of a run killed before its end (room reserved, no end) goes with them.
TEST_F(StartupTest, EndsNotedInTheDataFolderAreStoredOnceTheDatabaseTakesThemThenRecovered) {
    testing::TempFolder out;
    const fs::path srt = out.path() / "talk.origin.srt";
    std::ofstream(srt, std::ios::binary) << "1\n";
    const fs::path notes = data_.app_data_dir() / "unstored_ends";
    ASSERT_TRUE(platform::reserve_output_end(notes / "outputs-finished", "finished"));
    ASSERT_TRUE(platform::note_output_end_in(notes / "outputs-finished", "finished", "the end",
                                             {srt}));
    ASSERT_TRUE(platform::reserve_output_end(notes / "outputs-killed", "killed"));

    StartupHooks h = hooks();
    h.noted_ends_folder = [](const fs::path& dir) { return dir / "unstored_ends"; };
    h.busy_retry_waits = {1ms};
    std::vector<std::string> steps;
    int refusals = 2;
    h.store_noted_ends = [&](const database::Pool&, const std::vector<platform::NotedEnd>& ends) {
        EXPECT_EQ(ends.size(), 1u);
        for (const platform::NotedEnd& end : ends) {
            EXPECT_TRUE(end.intact);
            steps.push_back("store " + end.owner + ": " + end.text);
        }
        return refusals-- <= 0;
    };
    int recovery_refusals = 1;
    h.recover_orphans = [&](const database::Pool&) {
        steps.push_back("recover");
        return recovery_refusals-- <= 0;
    };
    h.output_is_owned = [](const database::Pool&, std::string_view, const fs::path&) {
        return false;
    };
    run_startup_task(h);

    const std::vector<std::string> expected = {
        "store finished: the end", "store finished: the end", "store finished: the end",
        "recover", "recover"};
    EXPECT_EQ(steps, expected);
    EXPECT_TRUE(fs::exists(srt));
    EXPECT_TRUE(fs::is_empty(notes));
    EXPECT_TRUE(logs_.has_message(
        "[App:Init] The database is busy; storing the ends of finished runs waits for it and is "
        "tried again"));

    // A quit ends the waiting: nothing is recovered, the notes stay for the next start.
    database::DB().reset();
    ASSERT_TRUE(platform::reserve_output_end(notes / "outputs-finished", "finished"));
    ASSERT_TRUE(platform::note_output_end_in(notes / "outputs-finished", "finished", "the end",
                                             {srt}));
    steps.clear();
    refusals = 1000;
    h.stopping = [&] { return steps.size() >= 3; };
    run_startup_task(h);
    EXPECT_EQ(steps.size(), 3u);
    EXPECT_TRUE(fs::exists(notes / "outputs-finished"));
}

TEST_F(StartupTest, RunningSubtasksMeanNoRecovery) {
    StartupHooks h = hooks();
    int asked = 0;
    h.active_subtask_count = [&] {
        ++asked;
        return std::size_t{1};
    };
    run_startup_task(h);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(recovered_.empty());
    EXPECT_TRUE(database::get_db());
}

// A database that keeps refusing is broken rather than busy: once the waits add up to their
// limit the start-up task ends, so that the work held back for it is let go.
TEST_F(StartupTest, ARecoveryThatKeepsFailingEndsAtTheWaitLimit) {
    StartupHooks h = hooks();
    h.busy_retry_waits = {1ms};
    h.busy_retry_limit = 5ms;
    int tries = 0;
    h.recover_orphans = [&](const database::Pool&) {
        ++tries;
        return false;
    };
    bool finished = false;
    h.finished = [&] { finished = true; };
    run_startup_task(h);
    EXPECT_TRUE(finished);
    EXPECT_EQ(tries, 6);
    EXPECT_TRUE(logs_.has_message("[App:Init] The database still refuses the clean-up of tasks "
                                  "an ended run left; it is left for the next start"));
}

TEST_F(StartupTest, EmptyHooksStillOpenTheDatabase) {
    StartupHooks h;
    h.error_stream = &err_;
    run_startup_task(h);
    EXPECT_TRUE(database::get_db());
    EXPECT_EQ(err_.str(), "");
}

TEST_F(StartupTest, ADatabaseFailureIsReportedAndTheRunGoesOn) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> prepare;
        database::AppDataDirResolver resolver;
        std::string reason;
    };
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
        testing::TempDataDir data;
        c.prepare(data.app_data_dir());
        logs_.clear();
        err_.str("");
        recovered_.clear();

        StartupHooks h = hooks();
        h.resolve_app_data_dir = c.resolver;
        run_startup_task(h);

        EXPECT_EQ(err_.str(), "Failed to initialize database: " + c.reason + "\n");
        EXPECT_TRUE(logs_.has_message("[App:Init] Failed to initialize database: " + c.reason));
        bool logged_as_error = false;
        for (const auto& r : logs_.records()) {
            logged_as_error |= r.level == logger::Level::Error && r.target == "tarnwick";
        }
        EXPECT_TRUE(logged_as_error);
        EXPECT_FALSE(
            logs_.has_message("[App:Init] Database initialization completed successfully"));
        EXPECT_TRUE(recovered_.empty());
        auto pool = database::get_db();
        ASSERT_FALSE(pool);
        EXPECT_EQ(pool.error().text(), "Database not initialized");
    }
}

TEST_F(StartupTest, SpawnedTaskDoesNotHoldUpTheCaller) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::thread::id> ran_on;

    StartupHooks h = hooks();
    h.recover_orphans = [&](const database::Pool&) {
        ran_on.set_value(std::this_thread::get_id());
        // Bounded, in case the test fails before releasing; longer than the test's waits.
        released.wait_for(2 * testing::must_happen_limit());
        return true;
    };
    StartupTask task = spawn_startup_task(h);

    auto worker = ran_on.get_future();
    ASSERT_EQ(worker.wait_for(testing::must_happen_limit()), std::future_status::ready);
    EXPECT_NE(worker.get(), std::this_thread::get_id());
    EXPECT_FALSE(task.finished());

    release.set_value();
    EXPECT_TRUE(task.wait_for(testing::must_happen_limit()));
    EXPECT_TRUE(database::get_db());
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::main
