/*
 * Wraps SQLite's BEGIN, COMMIT and ROLLBACK in a movable guard. Both begin() forms run the opening
 * statement first and build a guard only if it succeeded. From then on active_ tells whether a
 * rollback may still be owed: commit() and rollback() settle it, while the destructor and move
 * assignment clean up through finish_quietly().
 */
#include "database/transaction.h"

#include "database/pool.h"

namespace tarnwick::database {

namespace {

const char* begin_sql(TransactionMode mode) {
    switch (mode) {
        case TransactionMode::Immediate:
            return "BEGIN IMMEDIATE";
        case TransactionMode::Exclusive:
            return "BEGIN EXCLUSIVE";
        case TransactionMode::Deferred:
            break;
    }
    return "BEGIN";
}

}  // namespace

Transaction::Transaction(Connection* conn, std::unique_ptr<PooledConnection> lease)
    : conn_(conn), lease_(std::move(lease)), active_(true) {}

Result<Transaction> Transaction::begin(Connection& conn, TransactionMode mode) {
    if (auto started = conn.execute_batch(begin_sql(mode)); !started) {
        return std::unexpected(std::move(started.error()));
    }
    return Transaction(&conn, nullptr);
}

Result<Transaction> Transaction::begin(PooledConnection lease, TransactionMode mode) {
    auto owned = std::make_unique<PooledConnection>(std::move(lease));
    Connection* conn = &owned->get();
    // On failure owned goes out of scope, which hands the connection back to the pool.
    if (auto started = conn->execute_batch(begin_sql(mode)); !started) {
        return std::unexpected(std::move(started.error()));
    }
    return Transaction(conn, std::move(owned));
}

// Leaves the source inactive with a null connection, so its destructor cannot roll back the
// transaction that moved here.
Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      lease_(std::move(other.lease_)),
      active_(std::exchange(other.active_, false)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
    if (this != &other) {
        // The old transaction must end before its lease is dropped, because conn_ may point into
        // that lease.
        finish_quietly();
        lease_.reset();
        conn_ = std::exchange(other.conn_, nullptr);
        lease_ = std::move(other.lease_);
        active_ = std::exchange(other.active_, false);
    }
    return *this;
}

Transaction::~Transaction() {
    // lease_ is destroyed after this body, so a pooled connection is still held during the
    // rollback.
    finish_quietly();
}

void Transaction::finish_quietly() {
    // SQLite is asked too, since a failed statement may already have ended the transaction while
    // active_ is still true.
    if (active_ && conn_ != nullptr && conn_->in_transaction()) {
        (void)conn_->execute_batch("ROLLBACK");
    }
    active_ = false;
}

Result<void> Transaction::commit() {
    if (!active_ || conn_ == nullptr) {
        return fail("cannot commit: the transaction is no longer open");
    }
    auto done = conn_->execute_batch("COMMIT");
    // SQLite ends the transaction itself after some failures; only an open one needs the
    // rollback on destruction.
    active_ = !done.has_value() && conn_->in_transaction();
    return done;
}

Result<void> Transaction::rollback() {
    if (!active_ || conn_ == nullptr) {
        return fail("cannot roll back: the transaction is no longer open");
    }
    auto done = conn_->execute_batch("ROLLBACK");
    active_ = !done.has_value() && conn_->in_transaction();
    return done;
}

}  // namespace tarnwick::database
