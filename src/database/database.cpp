/*
 * At start-up init_database resolves and creates the data directory, has Database::open prepare
 * the files, connect the pool and create the schema, and stores the result in the process-wide
 * holder. Until that store, get_db() and get_app_data_dir() return an error instead of waiting. A
 * failing step returns its error at once, so the holder is filled only after all the earlier steps
 * have succeeded.
 */
#include "database/database.h"

#include <system_error>

#include "core/app_paths.h"
#include "database/schema.h"
#include "logger/log.h"
#include "logger/redaction.h"
#include "utils/private_files.h"

namespace tarnwick::database {

namespace fs = std::filesystem;
using logger::targets::kDatabase;

ConnectOptions database_connect_options(const fs::path& db_path) {
    ConnectOptions options;
    options.filename = db_path;
    options.mode = OpenMode::ReadWriteCreate;
    // SQLite records WAL mode in the file, but busy_timeout, synchronous and foreign_keys belong
    // to a connection and must be set on each one.
    options.pragmas = {
        {"busy_timeout", "10000"},
        {"journal_mode", "WAL"},
        {"synchronous", "NORMAL"},
        {"foreign_keys", "ON"},
    };
    return options;
}

// With these limits a connection left unused is closed once it has idled for 600 s, while one in
// steady use is replaced 1800 s after it was opened.
PoolOptions database_pool_options() {
    PoolOptions options;
    options.max_connections = 5;
    options.acquire_timeout = std::chrono::seconds(30);
    options.idle_timeout = std::chrono::seconds(600);
    options.max_lifetime = std::chrono::seconds(1800);
    options.test_before_acquire = true;
    return options;
}

Result<Database> Database::open(const fs::path& app_data_dir, const PoolOptions& options) {
    const fs::path db_path = app_data_dir / kDatabaseFileName;
    logger::info(kDatabase,
                 std::string("[DB:Init] Initializing database: ") + std::string(kDatabaseFileName));
    logger::info(kDatabase, "[DB:Init] Database path: " + logger::sanitize_path_for_log(db_path));

    // SQLite gives the -wal and -shm files the database file's mode, so an owner-only file
    // made before the first open keeps all three private.
    if (auto made = utils::ensure_private_file(db_path); !made)
        return std::unexpected(made.error());
    // Side files that already exist keep the mode they have, so they are handled separately,
    // before SQLite opens them.
    for (const char* suffix : {"-wal", "-shm"}) {
        if (auto narrowed = utils::narrow_private_file(db_path.string() + suffix); !narrowed)
            return std::unexpected(narrowed.error());
    }

    auto pool = Pool::connect(database_connect_options(db_path), options);
    if (!pool) {
        return std::unexpected(std::move(pool.error()));
    }

    logger::info(kDatabase, "[DB:Init] Initializing current schema...");
    // A failure returns before a Database exists, so no caller receives a pool whose schema setup
    // failed.
    if (auto schema = initialize_schema(*pool); !schema) {
        return std::unexpected(std::move(schema.error()));
    }
    logger::info(kDatabase, "[DB:Init] Database initialization completed successfully");
    return Database{app_data_dir, db_path, std::move(*pool)};
}

void DatabaseHolder::store(Database db) {
    std::lock_guard lock(mu_);
    db_ = std::move(db);
}

std::optional<Database> DatabaseHolder::get() const {
    std::lock_guard lock(mu_);
    return db_;
}

Result<Pool> DatabaseHolder::pool() const {
    std::lock_guard lock(mu_);
    if (!db_) {
        return fail(std::string(kNotInitializedError));
    }
    // The copy shares the pool's handle, so it stays usable after reset() empties the holder.
    return db_->pool;
}

Result<fs::path> DatabaseHolder::app_data_dir() const {
    std::lock_guard lock(mu_);
    if (!db_) {
        return fail(std::string(kNotInitializedError));
    }
    return db_->app_data_dir;
}

void DatabaseHolder::reset() {
    std::optional<Database> old;
    {
        std::lock_guard lock(mu_);
        // Dropping the last handle joins the reaper thread and may close connections; under mu_
        // that would block callers of get() and pool().
        old.swap(db_);
    }
    // The pool handle is released outside the lock.
}

DatabaseHolder& DB() {
    static DatabaseHolder* holder = new DatabaseHolder();
    return *holder;
}

Result<Pool> get_db() {
    return DB().pool();
}

Result<fs::path> get_app_data_dir() {
    return DB().app_data_dir();
}

Result<void> init_database(const AppDataDirResolver& resolve_app_data_dir) {
    logger::info(kDatabase, "[DB:Init] Starting database initialization...");

    // Calling an empty std::function throws, so an unset resolver falls back to the core one.
    auto dir = resolve_app_data_dir ? resolve_app_data_dir()
                                    : Result<fs::path>(core::resolve_app_data_dir());
    if (!dir) {
        return std::unexpected(std::move(dir.error()));
    }

    if (auto made = utils::ensure_private_directory(*dir); !made) {
        return std::unexpected(made.error());
    }

    auto db = Database::open(*dir);
    if (!db) {
        return std::unexpected(std::move(db.error()));
    }

    DB().store(std::move(*db));
    logger::info(kDatabase, "[DB:Init] Database instance stored in global state");
    return {};
}

Result<void> init_database() {
    return init_database(core::resolve_app_data_dir);
}

}  // namespace tarnwick::database
