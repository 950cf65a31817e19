#pragma once

// A transaction guard: rolls back when it goes away uncommitted, so an early return or a
// failed statement never leaves half a change behind.
//
//   auto tx = pool.begin(TransactionMode::Immediate);
//   if (!tx) return ...;
//   if (auto r = (*tx)->execute("UPDATE ...", id); !r) return ...;   // rolled back
//   return tx->commit();

#include <memory>

#include "database/connection.h"
#include "utils/result.h"

namespace tarnwick::database {

class PooledConnection;

enum class TransactionMode {
    // BEGIN: takes locks as statements need them. A deferred transaction that reads and
    // then writes can fail at once with "database is locked" when another connection wrote
    // in between; use Immediate for read-then-write.
    Deferred,
    Immediate,  // BEGIN IMMEDIATE: takes the write lock at once (waits out the busy timeout)
    Exclusive,  // BEGIN EXCLUSIVE
};

class Transaction {
  public:
    // A transaction on a connection the caller keeps.
    static Result<Transaction> begin(Connection& conn,
                                     TransactionMode mode = TransactionMode::Deferred);
    // A transaction that owns its pooled connection and returns it when done.
    static Result<Transaction> begin(PooledConnection lease,
                                     TransactionMode mode = TransactionMode::Deferred);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&& other) noexcept;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    Connection& connection() { return *conn_; }
    Connection* operator->() { return conn_; }
    Connection& operator*() { return *conn_; }

    // After a failed commit the transaction is still open and is rolled back on destruction.
    Result<void> commit();
    Result<void> rollback();
    bool active() const { return active_; }

  private:
    Transaction(Connection* conn, std::unique_ptr<PooledConnection> lease);
    void finish_quietly();

    Connection* conn_ = nullptr;
    std::unique_ptr<PooledConnection> lease_;
    bool active_ = false;
};

}  // namespace tarnwick::database
