/*
 * Lends a bounded number of SQLite connections and takes them back for reuse. A taker gets an idle
 * connection, opens one in a free slot, or queues; destroying a PooledConnection returns its
 * entry, which goes to the first waiter or else to the idle list. One mutex guards the idle list,
 * slot count and queue, while opening, pinging, rolling back and closing run outside it. A
 * background thread owned by the shared handle closes expired idle connections, and Pool forwards
 * its calls to the shared state.
 */
#include "database/pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace tarnwick::database {

namespace detail {

using TimePoint = std::chrono::system_clock::time_point;

// `created` stays fixed across loans and so limits total age; `idle_since` is renewed each time
// the connection is returned and kept.
struct PoolEntry {
    Connection conn;
    TimePoint created;
    TimePoint idle_since;
};

// A taker waiting its turn. It is served either a connection or, when a connection was
// closed instead of returned, the right to open a new one.
struct Waiter {
    // A Waiter lives on its taker's stack and the queue holds a bare pointer to it. The pointer is
    // removed under mu_ by whoever serves it, or by the taker itself on timeout, so it never
    // outlives the frame.
    std::condition_variable cv;
    std::unique_ptr<PoolEntry> entry;
    bool permit = false;
    bool served() const { return entry != nullptr || permit; }
};

// The shared pool. Every open connection counts as one slot of max_connections: idle, lent,
// or being opened. A waiter is served by a returned connection before any new taker, so
// the queue is first come, first served (std::counting_semaphore makes no such promise).
class PoolState : public std::enable_shared_from_this<PoolState> {
  public:
    PoolState(ConnectOptions connect, PoolOptions options)
        : connect_(std::move(connect)), options_(options) {}

    Result<void> open_first() {
        auto entry = open_entry();
        if (!entry) {
            return std::unexpected(std::move(entry.error()));
        }
        std::lock_guard lock(mu_);
        ++size_;
        idle_.push_back(std::move(*entry));
        return {};
    }

    Result<PooledConnection> acquire() {
        // The deadline limits only the time spent in the queue, not a later ping or open.
        const auto deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;
        std::unique_ptr<PoolEntry> entry;
        bool may_open = false;
        {
            std::unique_lock lock(mu_);
            if (waiters_.empty()) {
                if (!idle_.empty()) {
                    // Reusing the latest return lets the others age towards the idle limit, so the
                    // pool shrinks when load falls.
                    entry = std::move(idle_.back());
                    idle_.pop_back();
                } else if (size_ < options_.max_connections) {
                    // The slot is reserved before the lock is released. With a limit of 5, size_
                    // at 4 and nothing idle, the first of two takers makes it 5 and the second
                    // queues, even though the new connection is not open yet.
                    ++size_;
                    may_open = true;
                }
            }
            if (!entry && !may_open) {
                Waiter waiter;
                waiters_.push_back(&waiter);
                // The loop absorbs spurious wake-ups. served() is checked again after a timeout
                // because a connection or permit may arrive just at the deadline; failing then
                // would lose its slot.
                while (!waiter.served()) {
                    if (waiter.cv.wait_until(lock, deadline) == std::cv_status::timeout &&
                        !waiter.served()) {
                        std::erase(waiters_, &waiter);
                        return fail(std::string(kPoolTimeoutError));
                    }
                }
                entry = std::move(waiter.entry);
                may_open = waiter.permit;
            }
        }

        // From here on this taker holds one slot: a connection, or the right to open one.
        if (entry) {
            const auto t = now();
            // Expiry is checked here too, since the reaper runs only at intervals or not at all.
            // The ping comes last because it is the only check that runs SQL.
            bool usable = !too_old(*entry, t) && !idle_too_long(*entry, t);
            if (usable && options_.test_before_acquire) {
                usable = entry->conn.ping().has_value();
            }
            if (usable) {
                return PooledConnection(shared_from_this(), std::move(entry));
            }
            entry.reset();  // closed; its slot goes to a fresh connection
        }
        auto fresh = open_entry();
        if (!fresh) {
            std::lock_guard lock(mu_);
            // The slot must be given up on failure, or the pool would shrink for good; the next
            // waiter then gets its own try at opening.
            release_slot_locked();
            return std::unexpected(std::move(fresh.error()));
        }
        return PooledConnection(shared_from_this(), std::move(*fresh));
    }

    void give_back(std::unique_ptr<PoolEntry> entry) {
        bool keep = true;
        if (entry->conn.in_transaction()) {
            // Never hand the next taker a connection in the middle of someone's transaction.
            keep =
                entry->conn.execute_batch("ROLLBACK").has_value() && !entry->conn.in_transaction();
        }
        const auto t = now();
        // Only total age matters here, as a connection that was just in use has not been idle.
        if (keep && too_old(*entry, t)) {
            keep = false;
        }
        std::unique_ptr<PoolEntry> doomed;
        {
            std::lock_guard lock(mu_);
            if (!keep) {
                doomed = std::move(entry);
                release_slot_locked();
            } else {
                entry->idle_since = t;
                if (!waiters_.empty()) {
                    Waiter* next = waiters_.front();
                    waiters_.pop_front();
                    next->entry = std::move(entry);
                    // Notifying under mu_ keeps the woken taker from returning and destroying the
                    // Waiter, and its cv, during this call.
                    next->cv.notify_one();
                } else {
                    idle_.push_back(std::move(entry));
                }
            }
        }
        // `doomed` closes here, outside the lock: closing the last connection checkpoints.
    }

    void reap() {
        std::vector<std::unique_ptr<PoolEntry>> doomed;
        {
            std::lock_guard lock(mu_);
            const auto t = now();
            // Survivors keep their order, so the back remains the most recent return. With a 600 s
            // limit and idle times of 700, 650 and 100 s, the third moves to the front and the
            // first two are closed after the lock is released. Lent connections are not in idle_
            // and are checked when returned.
            auto keep_end = std::stable_partition(idle_.begin(), idle_.end(), [&](const auto& e) {
                return !too_old(*e, t) && !idle_too_long(*e, t);
            });
            for (auto it = keep_end; it != idle_.end(); ++it) {
                doomed.push_back(std::move(*it));
                release_slot_locked();
            }
            idle_.erase(keep_end, idle_.end());
        }
    }

    PoolStatus status() {
        std::lock_guard lock(mu_);
        return PoolStatus{size_, idle_.size(), waiters_.size()};
    }

    const ConnectOptions& connect_options() const { return connect_; }

  private:
    TimePoint now() const {
        return options_.clock != nullptr ? options_.clock->now() : std::chrono::system_clock::now();
    }

    bool too_old(const PoolEntry& e, TimePoint t) const {
        // The limit itself counts as expired: at 1800 s, a connection aged exactly 1800 s is too
        // old. An unset limit never expires anything.
        return options_.max_lifetime && t - e.created >= *options_.max_lifetime;
    }

    bool idle_too_long(const PoolEntry& e, TimePoint t) const {
        return options_.idle_timeout && t - e.idle_since >= *options_.idle_timeout;
    }

    // Leaves size_ alone: the caller accounts for the slot, and calls this without holding mu_.
    Result<std::unique_ptr<PoolEntry>> open_entry() {
        auto conn = Connection::open(connect_);
        if (!conn) {
            return std::unexpected(std::move(conn.error()));
        }
        const auto t = now();
        return std::make_unique<PoolEntry>(PoolEntry{std::move(*conn), t, t});
    }

    // A slot was given up: the first waiter may open a connection in its place.
    void release_slot_locked() {
        // The caller holds mu_. With a waiter the slot changes hands and size_ stays, say, 5; with
        // none it drops to 4.
        if (!waiters_.empty()) {
            Waiter* next = waiters_.front();
            waiters_.pop_front();
            next->permit = true;
            next->cv.notify_one();
        } else {
            --size_;
        }
    }

    const ConnectOptions connect_;
    const PoolOptions options_;
    std::mutex mu_;
    std::vector<std::unique_ptr<PoolEntry>> idle_;  // back: most recently returned
    std::size_t size_ = 0;
    // While this is non-empty, idle_ is empty and size_ is at the limit, because returns and freed
    // slots go to waiters first.
    std::deque<Waiter*> waiters_;
};

// What Pool copies share: the state and the reaper thread, which stops when the last
// handle goes (lent connections keep only the state alive).
class PoolHandle {
  public:
    PoolHandle(std::shared_ptr<PoolState> state, std::chrono::milliseconds interval)
        : state_(std::move(state)) {
        if (interval.count() > 0) {
            // The thread captures the state, not the handle; holding the handle would keep it
            // alive and the thread would never be told to stop.
            reaper_ = std::jthread([state = state_, interval](std::stop_token stop) {
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock lock(m);
                while (!stop.stop_requested()) {
                    // The predicate is always false, so the wait ends only after the interval or
                    // at once on a stop request.
                    cv.wait_for(lock, stop, interval, [] { return false; });
                    if (stop.stop_requested()) {
                        break;
                    }
                    try {
                        state->reap();
                    } catch (...) {
                        // Reaping is housekeeping; the next round tries again.
                    }
                }
            });
        }
    }

    PoolState& state() const { return *state_; }

  private:
    std::shared_ptr<PoolState> state_;
    // Declared last, so destroyed first: the jthread destructor requests a stop and joins, waiting
    // for a reap already in progress.
    std::jthread reaper_;
};

}  // namespace detail

// ---- PooledConnection -----------------------------------------------------------------

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolState> pool,
                                   std::unique_ptr<detail::PoolEntry> entry)
    : pool_(std::move(pool)), entry_(std::move(entry)) {}

// Moving leaves both pointers of the source null, so its destructor returns nothing.
PooledConnection::PooledConnection(PooledConnection&& other) noexcept = default;

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        // The connection held so far goes back to its own pool before the new one replaces it.
        give_back();
        pool_ = std::move(other.pool_);
        entry_ = std::move(other.entry_);
    }
    return *this;
}

PooledConnection::~PooledConnection() {
    give_back();
}

void PooledConnection::give_back() {
    if (entry_ && pool_) {
        pool_->give_back(std::move(entry_));
    }
    entry_.reset();
    pool_.reset();
}

// Requires a held connection; a moved-from object has none.
Connection& PooledConnection::get() const {
    return entry_->conn;
}

// ---- Pool -----------------------------------------------------------------------------

Result<Pool> Pool::connect(ConnectOptions connect, PoolOptions options) {
    if (options.max_connections == 0) {
        return fail("a connection pool needs room for at least one connection");
    }
    auto state = std::make_shared<detail::PoolState>(std::move(connect), options);
    if (auto first = state->open_first(); !first) {
        return std::unexpected(std::move(first.error()));
    }
    try {
        // Starting the thread can throw, which becomes an error Result here.
        return Pool(std::make_shared<detail::PoolHandle>(std::move(state), options.reap_interval));
    } catch (const std::exception& e) {
        return fail(std::string("could not start the pool's reaper thread: ") + e.what());
    }
}

Result<PooledConnection> Pool::acquire() const {
    return handle_->state().acquire();
}

Result<Transaction> Pool::begin(TransactionMode mode) const {
    auto conn = acquire();
    if (!conn) {
        return std::unexpected(std::move(conn.error()));
    }
    return Transaction::begin(std::move(*conn), mode);
}

PoolStatus Pool::status() const {
    return handle_->state().status();
}

void Pool::reap_expired() const {
    handle_->state().reap();
}

const ConnectOptions& Pool::connect_options() const {
    return handle_->state().connect_options();
}

}  // namespace tarnwick::database
