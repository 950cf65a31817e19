#pragma once

// The start-up task: brings the persistent state up in the background while the window and
// the command bridge are already serving. It opens the database (creating the data
// directory and the schema), then recovers subtasks a previous run left unfinished. Before
// that it removes the temporary run folders of processes that have ended (platform/run_temp_dir.h).
// Failures are reported on standard error and in the log; the application keeps running.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <ostream>
#include <string_view>
#include <vector>

#include "database/database.h"
#include "database/pool.h"
#include "platform/output_ledger.h"

namespace tarnwick::main {

struct StartupHooks {
    // Finds the application data directory; the shell's resolver when empty.
    database::AppDataDirResolver resolve_app_data_dir;
    // How many subtasks are running right now; empty means none can be.
    std::function<std::size_t()> active_subtask_count;
    // Marks the subtasks and groups a previous run left in "processing"; empty skips it.
    // It does its own logging; false when the database refused it (tried again, see below).
    std::function<bool(const database::Pool&)> recover_orphans;
    // Whether a stored result of subtask `owner` holds `path`, an output a dead run noted
    // (platform/output_ledger.h); empty keeps every noted output.
    std::function<bool(const database::Pool&, std::string_view owner,
                       const std::filesystem::path& path)>
        output_is_owned;
    // Stores the ends dead runs noted but could not store (platform/output_ledger.h), before
    // the sweep; true when none is left to try again at a later start. Empty stores none.
    std::function<bool(const database::Pool&, const std::vector<platform::NotedEnd>&)>
        store_noted_ends;
    // The folder in the data folder `data_dir` where finished runs note their ends too (beside
    // their run folder's ledger, which a reboot may empty); its notes are stored with the run
    // folders' ones and removed once stored. Empty: none.
    std::function<std::filesystem::path(const std::filesystem::path& data_dir)> noted_ends_folder;
    // While another program holds the database, storing the noted ends and the recovery are
    // tried again after these waits, the last one repeated, until they succeed or `stopping`
    // says the application quits; work held back until the task ends waits meanwhile. Empty:
    // one try each.
    std::vector<std::chrono::milliseconds> busy_retry_waits;
    // How long those waits may add up to: a database that still refuses after it is broken
    // rather than busy, and the work held back is let go (a row left "processing" holds no
    // lane). Its run's noted ends stay for the next start.
    std::chrono::milliseconds busy_retry_limit{std::chrono::minutes(10)};
    std::function<bool()> stopping;
    // Called once when the task ends, whatever the outcome (work held back until recovery
    // has run waits for this).
    std::function<void()> finished;
    // Where the start-up failure lines go; standard error when null.
    std::ostream* error_stream = nullptr;
};

// Runs every step on the calling thread and returns when done. Never throws.
void run_startup_task(const StartupHooks& hooks);

// The running start-up task. Dropping the handle does not wait for the task.
class StartupTask {
  public:
    StartupTask() = default;
    explicit StartupTask(std::shared_future<void> done) : done_(std::move(done)) {}

    // Blocks until the task has ended.
    void wait() const;
    // True when the task ended within the wait.
    bool wait_for(std::chrono::milliseconds timeout) const;
    bool finished() const { return wait_for(std::chrono::milliseconds(0)); }

  private:
    std::shared_future<void> done_;
};

// Starts run_startup_task on a thread of its own and returns at once.
StartupTask spawn_startup_task(StartupHooks hooks);

}  // namespace tarnwick::main
