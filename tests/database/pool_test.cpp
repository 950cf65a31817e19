/*
 * Tests the connection pool: its size limit, the queue of waiting takers, timeouts, closing old
 * connections and cleaning up returned ones. make_pool opens a pool on a file in a temporary
 * folder with background reaping off, so connections expire only at points the test chooses. Tests
 * about age move a fake clock instead of sleeping, and tests with threads poll the pool's status
 * until a taker is really queued. Connection ids show whether a connection was reused or replaced.
 */
#include "database/pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "support/fake_clock.h"
#include "support/temp_data_dir.h"
#include "support/time_scale.h"

namespace tarnwick::database {
namespace TARNWICK_UNITY_ID {

using namespace std::chrono_literals;

// Polls until `done` holds; gives up after a generous bound so a fault fails the test
// instead of hanging it.
bool eventually(const std::function<bool()>& done) {
    // The steady clock is not affected by changes to the system time, which could cut the wait
    // short or stretch it.
    const auto give_up = std::chrono::steady_clock::now() + testing::must_happen_limit();
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class PoolTest : public ::testing::Test {
  protected:
    Pool make_pool(PoolOptions options) {
        options.reap_interval = 0ms;  // the tests reap by hand
        auto pool = Pool::connect(database_connect_options(folder_.path() / "pool.db"), options);
        EXPECT_TRUE(pool) << pool.error().text();
        return std::move(*pool);
    }

    static PoolOptions with_max(std::size_t max) {
        PoolOptions options;
        options.max_connections = max;
        return options;
    }

    testing::TempFolder folder_;
};

TEST_F(PoolTest, CreationOpensOneConnectionAndKeepsIt) {
    Pool pool = make_pool({});
    const PoolStatus status = pool.status();
    EXPECT_EQ(status.size, 1u);
    EXPECT_EQ(status.idle, 1u);

    // Copying a Pool copies a handle, not the connections: the table made through the copy is
    // visible through the original, and the size stays 1.
    Pool copy = pool;
    EXPECT_TRUE(copy == pool);
    ASSERT_TRUE(copy.execute("CREATE TABLE t (x)"));
    EXPECT_EQ(pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM t"), 0);
    EXPECT_EQ(pool.status().size, 1u);
}

TEST_F(PoolTest, UnopenableFileFailsCreation) {
    // A folder where the file should be.
    std::filesystem::create_directory(folder_.path() / "taken.db");
    auto pool = Pool::connect(database_connect_options(folder_.path() / "taken.db"), {});
    ASSERT_FALSE(pool);
    EXPECT_FALSE(pool.error().text().empty());
}

TEST_F(PoolTest, SixthTakerWaitsForAReturnedConnection) {
    Pool pool = make_pool(with_max(5));
    std::vector<PooledConnection> held;
    for (int i = 0; i < 5; ++i) {
        auto conn = pool.acquire();
        ASSERT_TRUE(conn) << conn.error().text();
        held.push_back(std::move(*conn));
    }
    EXPECT_EQ(pool.status().size, 5u);

    // launch::async forces a real thread. A deferred task would start only at get(), and the
    // waiting count would never reach 1.
    auto sixth = std::async(std::launch::async, [&] {
        auto conn = pool.acquire();
        return conn ? conn->get().id() : 0;
    });
    ASSERT_TRUE(eventually([&] { return pool.status().waiting == 1; }));
    EXPECT_EQ(sixth.wait_for(0ms), std::future_status::timeout);

    // Read before the erase, which gives the connection back and ends access to it. The waiter
    // must receive this very id, so it got the returned connection and not a sixth one.
    const auto returned_id = held[2]->id();
    held.erase(held.begin() + 2);
    EXPECT_EQ(sixth.get(), returned_id);
    EXPECT_EQ(pool.status().size, 5u);
}

TEST_F(PoolTest, WaitersAreServedInOrderOfArrival) {
    Pool pool = make_pool(with_max(1));
    auto first = pool.acquire();
    ASSERT_TRUE(first);
    std::optional<PooledConnection> held(std::move(*first));

    std::mutex mu;
    std::vector<int> served;
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.push_back(std::async(std::launch::async, [&, i] {
            auto conn = pool.acquire();
            // The taker still holds the only connection while it records its number, so the next
            // one cannot be served and overtake it in the list.
            std::lock_guard lock(mu);
            served.push_back(conn ? i : -1);
        }));
        // The next taker starts only once this one is counted as waiting, which fixes the order of
        // arrival.
        ASSERT_TRUE(eventually([&] { return pool.status().waiting == std::size_t(i + 1); }));
    }

    held.reset();
    for (auto& w : waiters) {
        w.get();
    }
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(PoolTest, GivingUpAfterTheWaitNamesTheTimeout) {
    PoolOptions options = with_max(1);
    options.acquire_timeout = 0ms;
    Pool pool = make_pool(options);
    auto held = pool.acquire();
    ASSERT_TRUE(held);

    auto second = pool.acquire();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "pool timed out while waiting for an open connection");
    // A taker that gave up must leave the queue, or a returned connection could be handed to
    // nobody.
    EXPECT_EQ(pool.status().waiting, 0u);
}

TEST_F(PoolTest, IdleConnectionsCloseAfterTheIdleTimeout) {
    auto clock = testing::FakeClock::at_unix(1'700'000'000);
    PoolOptions options;
    options.clock = &clock;
    Pool pool = make_pool(options);
    std::uint64_t first_id = 0;
    {
        auto conn = pool.acquire();
        ASSERT_TRUE(conn);
        first_id = conn->get().id();
    }

    // One second short of the 600-second idle limit, so the connection stays. The next second
    // reaches exactly 600, which already counts as expired, and the pool may shrink to zero.
    clock.advance(599s);
    pool.reap_expired();
    EXPECT_EQ(pool.status().size, 1u);

    clock.advance(1s);
    pool.reap_expired();
    EXPECT_EQ(pool.status().size, 0u);

    auto conn = pool.acquire();
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_NE(conn->get().id(), first_id);
}

TEST_F(PoolTest, ConnectionsAreReplacedAtTheEndOfTheirLifetime) {
    auto clock = testing::FakeClock::at_unix(1'700'000'000);
    PoolOptions options;
    options.clock = &clock;
    // With the idle limit off, only the lifetime can close a connection here.
    options.idle_timeout.reset();
    Pool pool = make_pool(options);

    std::uint64_t first_id = 0;
    {
        auto conn = pool.acquire();
        ASSERT_TRUE(conn);
        first_id = conn->get().id();
        // The lifetime is 1800 seconds from opening, and use does not restart it. At 1799 the
        // connection is still handed out again; one more second while it is held makes it too old
        // on return, without any call to reap_expired.
        clock.advance(1799s);
    }
    {
        auto conn = pool.acquire();
        ASSERT_TRUE(conn);
        EXPECT_EQ(conn->get().id(), first_id);
        clock.advance(1s);
    }
    // Too old when it came back: closed instead of kept.
    EXPECT_EQ(pool.status().size, 0u);
    auto conn = pool.acquire();
    ASSERT_TRUE(conn);
    EXPECT_NE(conn->get().id(), first_id);
}

TEST_F(PoolTest, AConnectionReturnedInsideATransactionIsRolledBack) {
    // With a single slot, the second acquire cannot avoid the problem by opening another
    // connection beside the first.
    Pool pool = make_pool(with_max(1));
    ASSERT_TRUE(pool.execute("CREATE TABLE t (x)"));
    {
        auto conn = pool.acquire();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->get().execute_batch("BEGIN; INSERT INTO t VALUES (1);"));
    }
    auto conn = pool.acquire();
    ASSERT_TRUE(conn);
    EXPECT_FALSE(conn->get().in_transaction());
    EXPECT_EQ(conn->get().query_scalar<std::int64_t>("SELECT COUNT(*) FROM t"), 0);
}

TEST_F(PoolTest, PoolTransactionReturnsItsConnection) {
    Pool pool = make_pool(with_max(1));
    ASSERT_TRUE(pool.execute("CREATE TABLE t (x)"));
    {
        auto tx = pool.begin(TransactionMode::Immediate);
        ASSERT_TRUE(tx) << tx.error().text();
        ASSERT_TRUE((*tx)->execute("INSERT INTO t VALUES (?)", 1));
        ASSERT_TRUE(tx->commit());
        // Commit ends the transaction but does not give the connection back; that happens when tx
        // is destroyed at the end of the block.
        EXPECT_EQ(pool.status().idle, 0u);
    }
    EXPECT_EQ(pool.status().idle, 1u);
    EXPECT_EQ(pool.query_scalar<std::int64_t>("SELECT COUNT(*) FROM t"), 1);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::database
