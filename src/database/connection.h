#pragma once

// A thin RAII layer over one SQLite connection and its prepared statements. Every SQL text
// takes its values through "?" placeholders; nothing from outside is ever spliced into SQL.
//
//   auto rows = conn.query_all("SELECT id, status FROM ai_subtasks WHERE group_id = ?", id);
//   auto n = conn.execute("UPDATE ai_subtasks SET phase = ? WHERE id = ?", phase, id);
//
// A Connection is used by one thread at a time (the pool hands each out to one taker).

#include <sqlite3.h>

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/value.h"
#include "utils/result.h"

namespace tarnwick::database {

enum class OpenMode {
    ReadOnly,
    ReadWrite,
    ReadWriteCreate,  // the file is created when missing
};

struct ConnectOptions {
    std::filesystem::path filename;
    OpenMode mode = OpenMode::ReadWriteCreate;
    // Applied in this order to every new connection, as "PRAGMA name = value". Names and
    // values are the program's own constants.
    std::vector<std::pair<std::string, std::string>> pragmas;
};

class Statement;

// Parameters collected at run time, e.g. for an IN list: pass one Params where the
// variadic calls take their values.
using Params = std::vector<Value>;

class Connection {
  public:
    // Opens the file and applies the pragmas; fails with SQLite's text.
    static Result<Connection> open(const ConnectOptions& options);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    sqlite3* handle() const { return db_; }
    // A process-unique number, so callers and tests can tell connections apart.
    std::uint64_t id() const { return id_; }

    // Prepares one statement; SQL holding more than one statement is refused, since the
    // rest would silently never run.
    Result<Statement> prepare(std::string_view sql);

    // Runs one statement to completion; returns the number of rows it changed.
    template <typename... P>
    Result<std::uint64_t> execute(std::string_view sql, const P&... params);
    // Every row of the result.
    template <typename... P>
    Result<std::vector<Row>> query_all(std::string_view sql, const P&... params);
    // The first row, or nothing when there is none.
    template <typename... P>
    Result<std::optional<Row>> query_optional(std::string_view sql, const P&... params);
    // The first row; no row is an error.
    template <typename... P>
    Result<Row> query_one(std::string_view sql, const P&... params);
    // The first column of the first row as T; no row is an error.
    template <Decodable T, typename... P>
    Result<T> query_scalar(std::string_view sql, const P&... params);

    // Runs a script of statements that take no parameters.
    Result<void> execute_batch(std::string_view sql);

    // Cheap liveness check: runs "SELECT 1".
    Result<void> ping();
    bool in_transaction() const;
    std::int64_t last_insert_rowid() const;
    // SQLite's text for the last failure on this connection.
    std::string last_error() const;

  private:
    explicit Connection(sqlite3* db);
    sqlite3* db_ = nullptr;
    std::uint64_t id_ = 0;
};

// One prepared statement. Parameters are numbered from 1, as in SQLite.
class Statement {
  public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    int parameter_count() const;

    Result<void> bind_null(int index);
    Result<void> bind_int64(int index, std::int64_t value);
    Result<void> bind_double(int index, double value);
    Result<void> bind_text(int index, std::string_view value);
    Result<void> bind_blob(int index, std::span<const std::uint8_t> value);
    Result<void> bind_value(int index, const Value& value);

    // Binds one C++ value: integers, bool, double, text (std::string, std::string_view,
    // const char*), Blob, Value, Null, std::nullopt, nullptr, or a std::optional of any of
    // these (empty binds NULL).
    template <typename T>
    Result<void> bind(int index, const T& value);

    // Binds the values to ?1..?N; the count must match the statement's placeholders, since
    // SQLite would quietly take a missing one as NULL. A single Params argument binds its
    // values in order (for SQL whose placeholders are counted at run time).
    template <typename... P>
    Result<void> bind_all(const P&... values);
    Result<void> bind_values(std::span<const Value> values);

    // Steps once: true when a row is ready, false when the statement has finished.
    Result<bool> step();
    // A copy of the current row (after step() returned true).
    Row current_row();
    Result<std::vector<Row>> fetch_all();
    Result<std::optional<Row>> fetch_optional();
    // Steps to the end, ignoring rows; returns the rows changed.
    Result<std::uint64_t> run();
    // Ready to run again with the same bindings.
    void reset();

  private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Result<void> check_bind(int rc);
    Result<void> check_count(int given);
    std::shared_ptr<const std::vector<std::string>> column_names();

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::shared_ptr<const std::vector<std::string>> columns_;
};

// ---- templates ------------------------------------------------------------------------

namespace detail {
template <typename T>
struct is_std_optional : std::false_type {};
template <typename T>
struct is_std_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <typename T>
Result<void> Statement::bind(int index, const T& value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (detail::is_std_optional<U>::value) {
        if (!value) {
            return bind_null(index);
        }
        return bind(index, *value);
    } else if constexpr (std::same_as<U, Null> || std::same_as<U, std::nullopt_t> ||
                         std::same_as<U, std::nullptr_t>) {
        return bind_null(index);
    } else if constexpr (std::same_as<U, bool>) {
        return bind_int64(index, value ? 1 : 0);
    } else if constexpr (std::signed_integral<U>) {
        return bind_int64(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::unsigned_integral<U>) {
        if constexpr (sizeof(U) >= sizeof(std::int64_t)) {
            if (value > static_cast<U>(INT64_MAX)) {
                return fail("integer parameter out of range for SQLite: " + std::to_string(value));
            }
        }
        return bind_int64(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::floating_point<U>) {
        return bind_double(index, static_cast<double>(value));
    } else if constexpr (std::same_as<U, Blob>) {
        return bind_blob(index, std::span<const std::uint8_t>(value));
    } else if constexpr (std::same_as<U, Value>) {
        return bind_value(index, value);
    } else if constexpr (std::convertible_to<const U&, std::string_view>) {
        return bind_text(index, std::string_view(value));
    } else {
        static_assert(sizeof(U) == 0, "no SQLite binding for this type");
    }
}

template <typename... P>
Result<void> Statement::bind_all(const P&... values) {
    if constexpr (sizeof...(P) == 1 && (std::same_as<P, Params> && ...)) {
        return bind_values(values...);
    } else {
        if (auto ok = check_count(static_cast<int>(sizeof...(P))); !ok) {
            return ok;
        }
        Result<void> result;
        int index = 0;
        // Stops at the first failure.
        (void)((result = bind(++index, values), result.has_value()) && ...);
        return result;
    }
}

template <typename... P>
Result<std::uint64_t> Connection::execute(std::string_view sql, const P&... params) {
    auto stmt = prepare(sql);
    if (!stmt) {
        return std::unexpected(std::move(stmt.error()));
    }
    if (auto bound = stmt->bind_all(params...); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    return stmt->run();
}

template <typename... P>
Result<std::vector<Row>> Connection::query_all(std::string_view sql, const P&... params) {
    auto stmt = prepare(sql);
    if (!stmt) {
        return std::unexpected(std::move(stmt.error()));
    }
    if (auto bound = stmt->bind_all(params...); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    return stmt->fetch_all();
}

template <typename... P>
Result<std::optional<Row>> Connection::query_optional(std::string_view sql, const P&... params) {
    auto stmt = prepare(sql);
    if (!stmt) {
        return std::unexpected(std::move(stmt.error()));
    }
    if (auto bound = stmt->bind_all(params...); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    return stmt->fetch_optional();
}

inline constexpr std::string_view kNoRowsError =
    "no rows returned by a query that expected to return at least one row";

template <typename... P>
Result<Row> Connection::query_one(std::string_view sql, const P&... params) {
    auto row = query_optional(sql, params...);
    if (!row) {
        return std::unexpected(std::move(row.error()));
    }
    if (!*row) {
        return fail(std::string(kNoRowsError));
    }
    return std::move(**row);
}

template <Decodable T, typename... P>
Result<T> Connection::query_scalar(std::string_view sql, const P&... params) {
    auto row = query_one(sql, params...);
    if (!row) {
        return std::unexpected(std::move(row.error()));
    }
    return row->template get<T>(0);
}

}  // namespace tarnwick::database
