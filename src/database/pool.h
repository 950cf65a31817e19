#pragma once

// A small pool of SQLite connections. The Pool is a cheap shared handle: copies use the one
// pool, which lives as long as any copy or any lent connection.
//
//   auto n = pool.execute("DELETE FROM ai_task_groups WHERE id = ?", id);
//   auto row = pool.query_optional("SELECT value FROM preferences WHERE key = ?", key);
//   auto conn = pool.acquire();   // for several statements on one connection
//
// Takers that find every connection in use wait in order of arrival. A thread that holds a
// connection must not wait for a second one: with every connection held that way, all of
// them wait out the acquire timeout.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "database/connection.h"
#include "database/transaction.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace tarnwick::database {

inline constexpr std::string_view kPoolTimeoutError =
    "pool timed out while waiting for an open connection";

struct PoolOptions {
    std::size_t max_connections = 5;
    // How long a taker waits for a connection before giving up.
    std::chrono::milliseconds acquire_timeout{30000};
    // A connection idle this long is closed; none is kept open as a minimum.
    std::optional<std::chrono::seconds> idle_timeout = std::chrono::seconds(600);
    // A connection this old is closed instead of being handed out again.
    std::optional<std::chrono::seconds> max_lifetime = std::chrono::seconds(1800);
    // Check each connection with a trivial query before handing it out.
    bool test_before_acquire = true;
    // How often a background thread closes idle and expired connections; zero runs no
    // thread (reap_expired() can still be called).
    std::chrono::milliseconds reap_interval{60000};
    // Idle time and age are measured on this clock (the system clock when null).
    const utils::Clock* clock = nullptr;
};

struct PoolStatus {
    std::size_t size = 0;     // open connections, lent or idle
    std::size_t idle = 0;     // open and waiting in the pool
    std::size_t waiting = 0;  // takers waiting for a connection
};

namespace detail {
class PoolState;
struct PoolEntry;
class PoolHandle;
}  // namespace detail

// A connection lent by the pool; goes back when destroyed. A connection returned inside an
// open transaction is rolled back first.
class PooledConnection {
  public:
    PooledConnection(PooledConnection&& other) noexcept;
    PooledConnection& operator=(PooledConnection&& other) noexcept;
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    ~PooledConnection();

    Connection& get() const;
    Connection& operator*() const { return get(); }
    Connection* operator->() const { return &get(); }

  private:
    friend class detail::PoolState;
    PooledConnection(std::shared_ptr<detail::PoolState> pool,
                     std::unique_ptr<detail::PoolEntry> entry);
    void give_back();

    std::shared_ptr<detail::PoolState> pool_;
    std::unique_ptr<detail::PoolEntry> entry_;
};

class Pool {
  public:
    // Creates the pool and opens its first connection, so a file that cannot be opened
    // fails here rather than at the first query.
    static Result<Pool> connect(ConnectOptions connect, PoolOptions options = {});

    // Waits up to the acquire timeout; fails with kPoolTimeoutError, or with SQLite's text
    // when a new connection cannot be opened.
    Result<PooledConnection> acquire() const;
    // A transaction on a connection of its own.
    Result<Transaction> begin(TransactionMode mode = TransactionMode::Deferred) const;

    template <typename... P>
    Result<std::uint64_t> execute(std::string_view sql, const P&... params) const {
        auto conn = acquire();
        if (!conn) {
            return std::unexpected(std::move(conn.error()));
        }
        return (*conn)->execute(sql, params...);
    }
    template <typename... P>
    Result<std::vector<Row>> query_all(std::string_view sql, const P&... params) const {
        auto conn = acquire();
        if (!conn) {
            return std::unexpected(std::move(conn.error()));
        }
        return (*conn)->query_all(sql, params...);
    }
    template <typename... P>
    Result<std::optional<Row>> query_optional(std::string_view sql, const P&... params) const {
        auto conn = acquire();
        if (!conn) {
            return std::unexpected(std::move(conn.error()));
        }
        return (*conn)->query_optional(sql, params...);
    }
    template <typename... P>
    Result<Row> query_one(std::string_view sql, const P&... params) const {
        auto conn = acquire();
        if (!conn) {
            return std::unexpected(std::move(conn.error()));
        }
        return (*conn)->query_one(sql, params...);
    }
    template <Decodable T, typename... P>
    Result<T> query_scalar(std::string_view sql, const P&... params) const {
        auto conn = acquire();
        if (!conn) {
            return std::unexpected(std::move(conn.error()));
        }
        return (*conn)->template query_scalar<T>(sql, params...);
    }

    PoolStatus status() const;
    // Closes idle connections past the idle timeout or their lifetime.
    void reap_expired() const;
    const ConnectOptions& connect_options() const;

    // True when both handles share one pool.
    friend bool operator==(const Pool& a, const Pool& b) { return a.handle_ == b.handle_; }

  private:
    explicit Pool(std::shared_ptr<detail::PoolHandle> handle) : handle_(std::move(handle)) {}
    std::shared_ptr<detail::PoolHandle> handle_;
};

}  // namespace tarnwick::database
