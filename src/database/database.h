#pragma once

// The application's database: "tarnwick.db" in the application data directory, opened once
// at start by the start-up task (init_database) and reached by everything else through
// get_db() and get_app_data_dir().

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "database/pool.h"
#include "utils/result.h"

namespace tarnwick::database {

inline constexpr std::string_view kDatabaseFileName = "tarnwick.db";
inline constexpr std::string_view kNotInitializedError = "Database not initialized";

// Finds the application data directory (the shell's resolver in the app).
using AppDataDirResolver = std::function<Result<std::filesystem::path>()>;

// Connection settings of every pooled connection: read-write-create, and the pragmas
// busy_timeout 10000, journal_mode WAL, synchronous NORMAL, foreign_keys ON. The busy
// timeout comes first so that switching to WAL waits out a busy file instead of failing.
ConnectOptions database_connect_options(const std::filesystem::path& db_path);
// At most 5 connections, 30 s wait, idle 600 s, lifetime 1800 s, tested before use.
PoolOptions database_pool_options();

struct Database {
    std::filesystem::path app_data_dir;
    std::filesystem::path db_path;  // app_data_dir / "tarnwick.db"
    Pool pool;

    // Opens the pool on app_data_dir/tarnwick.db and creates the schema. The directory must
    // exist. `options` is for tests (an injected clock, a short wait).
    static Result<Database> open(const std::filesystem::path& app_data_dir,
                                 const PoolOptions& options = database_pool_options());
};

// The process-wide database handle: empty until the start-up task stores the database.
// The lock is held only to copy out or store, never across a query.
class DatabaseHolder {
  public:
    void store(Database db);
    // A copy of the stored record, if any.
    std::optional<Database> get() const;
    Result<Pool> pool() const;
    Result<std::filesystem::path> app_data_dir() const;
    // Back to empty. Only tests do this; the app never empties it once stored.
    void reset();

  private:
    mutable std::mutex mu_;
    std::optional<Database> db_;
};

// The one holder of the process (created on first use, never destroyed, so threads that
// outlive main() can still reach it).
DatabaseHolder& DB();

// The shared pool, or "Database not initialized".
Result<Pool> get_db();
// The application data directory recorded with the database, or "Database not initialized".
Result<std::filesystem::path> get_app_data_dir();

// Resolves and creates the application data directory, opens the database and stores it
// in DB(). Errors carry the resolver's, the operating system's or SQLite's text.
Result<void> init_database(const AppDataDirResolver& resolve_app_data_dir);
// The same with the shell's resolver.
Result<void> init_database();

}  // namespace tarnwick::database
