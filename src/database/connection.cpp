#include "database/connection.h"

#include <fmt/format.h>

#include <atomic>

namespace tarnwick::database {

namespace {

// fetch_add returns the value before the addition, so connections get 1, 2, 3 and so on, also when
// opened from several threads at once.
std::atomic<std::uint64_t> g_next_connection_id{1};

int open_flags(OpenMode mode) {
    // Each connection is used by one thread at a time, so SQLite's per-connection mutex
    // would only cost time.
    int flags = SQLITE_OPEN_NOMUTEX;
    switch (mode) {
        case OpenMode::ReadOnly:
            return flags | SQLITE_OPEN_READONLY;
        case OpenMode::ReadWrite:
            return flags | SQLITE_OPEN_READWRITE;
        // The one mode in which a missing database file is created; the other two fail to open it.
        case OpenMode::ReadWriteCreate:
            return flags | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    }
    // Reached only by a value outside the enumerators; it opens for writing without creating a
    // file.
    return flags | SQLITE_OPEN_READWRITE;
}

bool only_separators(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\f\v;") == std::string_view::npos;
}

}  // namespace

// ---- Connection -----------------------------------------------------------------------

Connection::Connection(sqlite3* db) : db_(db), id_(g_next_connection_id.fetch_add(1)) {}

// The id travels with the handle, so a moved connection keeps its identity. The source is left
// with a null handle, which its destructor skips.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), id_(other.id_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (db_ != nullptr) {
            // sqlite3_close_v2 accepts statements that are still unfinalized: the handle is then
            // released when the last of them is finalized.
            sqlite3_close_v2(db_);
        }
        db_ = std::exchange(other.db_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

Connection::~Connection() {
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
    }
}

Result<Connection> Connection::open(const ConnectOptions& options) {
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(options.filename.c_str(), &raw, open_flags(options.mode), nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually supplies a handle even when opening fails, and the message belongs to it,
        // so the text is copied before the close. The handle is null when memory ran out; then the
        // text comes from the code, and closing null does nothing.
        std::string text = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        sqlite3_close_v2(raw);
        return fail(std::move(text));
    }
    Connection conn(raw);
    sqlite3_extended_result_codes(raw, 1);
    for (const auto& [name, value] : options.pragmas) {
        if (auto applied = conn.execute_batch("PRAGMA " + name + " = " + value); !applied) {
            return std::unexpected(std::move(applied.error()));
        }
    }
    return conn;
}

// Compiles exactly one statement. SQLite stops after the first and reports the remainder through
// tail, which is inspected so that a second statement is refused instead of silently ignored.
Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    if (rc != SQLITE_OK) {
        return fail(last_error());
    }
    // SQLite reports success with no statement for text that is blank or only a comment.
    if (raw == nullptr) {
        return fail("empty SQL statement");
    }
    // Wrapped before the remainder is examined, so refusing it also finalizes this statement.
    Statement stmt(db_, raw);
    const char* end = sql.data() + sql.size();
    if (tail != nullptr && tail < end) {
        std::string_view rest(tail, static_cast<std::size_t>(end - tail));
        // For "SELECT 1; ;" only separators remain and the text is accepted at once. For "SELECT
        // 1; -- done" the remainder is compiled, gives no statement and is accepted too, while
        // "SELECT 1; SELECT 2" is refused.
        if (!only_separators(rest)) {
            // Comments alone prepare to no statement; anything else is a second statement.
            sqlite3_stmt* extra = nullptr;
            rc = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &extra,
                                    nullptr);
            if (extra != nullptr || rc != SQLITE_OK) {
                sqlite3_finalize(extra);
                return fail("more than one SQL statement given to a single-statement call");
            }
        }
    }
    return stmt;
}

// Runs the statements in turn, discarding rows, and stops at the first error. Those that ran
// before it stay in effect unless an enclosing transaction is rolled back.
Result<void> Connection::execute_batch(std::string_view sql) {
    char* message = nullptr;
    // sqlite3_exec reads up to a terminating NUL, which a string_view need not have.
    const std::string text(sql);
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // The message is allocated by SQLite, so it is copied and then released with sqlite3_free.
        std::string error = message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return fail(std::move(error));
    }
    return {};
}

Result<void> Connection::ping() {
    return execute_batch("SELECT 1");
}

bool Connection::in_transaction() const {
    // SQLite leaves autocommit mode at BEGIN and returns to it at COMMIT or ROLLBACK.
    return sqlite3_get_autocommit(db_) == 0;
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

std::string Connection::last_error() const {
    return sqlite3_errmsg(db_);
}

// ---- Statement ------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      columns_(std::move(other.columns_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The old statement is finalized before its pointer is overwritten; finalizing null is
        // harmless.
        sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
        columns_ = std::move(other.columns_);
    }
    return *this;
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

int Statement::parameter_count() const {
    // This is the highest parameter index, not the number of placeholders: a statement whose sole
    // placeholder is "?3" gives 3.
    return sqlite3_bind_parameter_count(stmt_);
}

Result<void> Statement::check_bind(int rc) {
    if (rc != SQLITE_OK) {
        return fail(sqlite3_errstr(rc));
    }
    return {};
}

// SQLite treats an unbound parameter as NULL, so without this check a short list of values would
// run and store or compare NULLs.
Result<void> Statement::check_count(int given) {
    const int expected = parameter_count();
    if (given != expected) {
        return fail(
            fmt::format("the statement takes {} parameters but {} were given", expected, given));
    }
    return {};
}

Result<void> Statement::bind_null(int index) {
    return check_bind(sqlite3_bind_null(stmt_, index));
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
    return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_double(int index, double value) {
    return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Result<void> Statement::bind_text(int index, std::string_view value) {
    // A null data pointer would bind NULL, not the empty text.
    const char* data = value.data() != nullptr ? value.data() : "";
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text may go away before the
    // statement is stepped.
    return check_bind(
        sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
    // An empty span may have a null pointer, which would bind NULL; a zero-length zeroblob keeps
    // the value an empty blob.
    if (value.empty()) {
        return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
    }
    return check_bind(
        sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

// Picks the bind call from the type the variant holds. The last branch takes whatever the others
// leave, which is the blob, so a new alternative in Value needs its own branch above it.
Result<void> Statement::bind_value(int index, const Value& value) {
    return std::visit(
        [&](const auto& v) -> Result<void> {
            using V = std::remove_cvref_t<decltype(v)>;
            if constexpr (std::same_as<V, Null>) {
                return bind_null(index);
            } else if constexpr (std::same_as<V, std::int64_t>) {
                return bind_int64(index, v);
            } else if constexpr (std::same_as<V, double>) {
                return bind_double(index, v);
            } else if constexpr (std::same_as<V, std::string>) {
                return bind_text(index, v);
            } else {
                return bind_blob(index, std::span<const std::uint8_t>(v));
            }
        },
        value);
}

Result<void> Statement::bind_values(std::span<const Value> values) {
    if (auto ok = check_count(static_cast<int>(values.size())); !ok) {
        return ok;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        // SQLite numbers parameters from 1, so values[0] goes to parameter 1.
        if (auto bound = bind_value(static_cast<int>(i + 1), values[i]); !bound) {
            return bound;
        }
    }
    return {};
}

// True means a row is ready to read, false that the statement has finished.
Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    // The text is read before the reset, while it still describes the failed step. The reset ends
    // the execution, so the statement can be run again with its bindings intact.
    std::string text = sqlite3_errmsg(db_);
    sqlite3_reset(stmt_);
    return fail(std::move(text));
}

std::shared_ptr<const std::vector<std::string>> Statement::column_names() {
    // Built once and then shared by the rows of this statement, so a large result does not hold a
    // copy of the names per row.
    if (!columns_) {
        const int n = sqlite3_column_count(stmt_);
        std::vector<std::string> names;
        names.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            const char* name = sqlite3_column_name(stmt_, i);
            names.emplace_back(name != nullptr ? name : "");
        }
        columns_ = std::make_shared<const std::vector<std::string>>(std::move(names));
    }
    return columns_;
}

// Valid only after step() has returned true. Values are copied out, because SQLite's text and blob
// pointers stop being valid at the next step, reset or finalize.
Row Statement::current_row() {
    auto names = column_names();
    std::vector<Value> values;
    values.reserve(names->size());
    for (int i = 0; i < static_cast<int>(names->size()); ++i) {
        // The type is taken from the value in this row, not from the column's declaration, so one
        // column can give different alternatives in different rows.
        switch (sqlite3_column_type(stmt_, i)) {
            case SQLITE_INTEGER:
                values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i)));
                break;
            case SQLITE_FLOAT:
                values.emplace_back(sqlite3_column_double(stmt_, i));
                break;
            case SQLITE_TEXT: {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
                // Asked for after sqlite3_column_text, so it is the length of the UTF-8 form.
                // Using it, not the terminator, keeps text with embedded NULs whole.
                const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
                values.emplace_back(std::string(text != nullptr ? text : "", size));
                break;
            }
            case SQLITE_BLOB: {
                const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
                const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
                // SQLite returns a null pointer for a zero-length blob; this stays an empty Blob
                // and does not turn into Null.
                values.emplace_back(data != nullptr ? Blob(data, data + size) : Blob());
                break;
            }
            default:
                values.emplace_back(Null{});
                break;
        }
    }
    return Row(std::move(names), std::move(values));
}

Result<std::vector<Row>> Statement::fetch_all() {
    std::vector<Row> rows;
    for (;;) {
        auto more = step();
        if (!more) {
            return std::unexpected(std::move(more.error()));
        }
        if (!*more) {
            return rows;
        }
        rows.push_back(current_row());
    }
}

// Gives the first row, or an empty optional when there is none; further rows are not reported as
// an error.
Result<std::optional<Row>> Statement::fetch_optional() {
    auto more = step();
    if (!more) {
        return std::unexpected(std::move(more.error()));
    }
    if (!*more) {
        return std::optional<Row>();
    }
    Row row = current_row();
    // A read can be abandoned after one row, and the reset ends it so that it does not keep its
    // read transaction open. For an UPDATE with RETURNING that yields three rows, the first is
    // returned and the other two are stepped over below.
    if (sqlite3_stmt_readonly(stmt_) != 0) {
        sqlite3_reset(stmt_);
        return std::optional<Row>(std::move(row));
    }
    // A write with RETURNING: step to the end so its errors are seen here.
    for (;;) {
        auto rest = step();
        if (!rest) {
            return std::unexpected(std::move(rest.error()));
        }
        if (!*rest) {
            break;
        }
    }
    return std::optional<Row>(std::move(row));
}

// Runs to completion, dropping any rows, and returns how many rows the statement itself changed.
Result<std::uint64_t> Statement::run() {
    const auto before = sqlite3_total_changes64(db_);
    for (;;) {
        auto more = step();
        if (!more) {
            return std::unexpected(std::move(more.error()));
        }
        if (!*more) {
            break;
        }
    }
    // sqlite3_changes keeps the count of the last INSERT/UPDATE/DELETE, so a statement that
    // changed nothing (a SELECT, a CREATE) would report an older statement's count.
    if (sqlite3_total_changes64(db_) == before) {
        return std::uint64_t{0};
    }
    // Rows changed by triggers count towards the total but not here: an UPDATE of 2 rows whose
    // trigger changes 5 more returns 2.
    return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

void Statement::reset() {
    // Bound values survive a reset, so a repeated run needs to bind only what differs.
    sqlite3_reset(stmt_);
}

}  // namespace tarnwick::database
