/*
 * Exercises the SQLite connection wrapper against a real database file: binding, typed reads,
 * statement checks, row counts, transactions and locks. The fixture opens a new file in its own
 * temporary folder and creates an empty table t, so the tests built on it share no data. Failures
 * come back as results rather than exceptions, and the tests compare the error text exactly, so
 * rewording a message breaks them. The lock test opens a second connection to the same file
 * through the same options helper.
 */
#include "database/connection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "database/transaction.h"
#include "support/temp_data_dir.h"

namespace tarnwick::database {
namespace TARNWICK_UNITY_ID {

class ConnectionTest : public ::testing::Test {
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so conn() is not reached with
    // conn_ still empty.
    void SetUp() override {
        auto opened = Connection::open(options());
        ASSERT_TRUE(opened) << opened.error().text();
        conn_.emplace(std::move(*opened));
        // Column v has no declared type, so SQLite stores each value with the kind it was bound
        // with.
        ASSERT_TRUE(conn().execute_batch("CREATE TABLE t (k TEXT PRIMARY KEY, v)"));
    }

    // A list passed in replaces the default instead of adding to it. A second connection opened
    // without journal_mode still works in WAL, because SQLite records that mode in the file.
    ConnectOptions options(std::vector<std::pair<std::string, std::string>> pragmas = {
                               {"journal_mode", "WAL"}}) const {
        return ConnectOptions{folder_.path() / "layer.db", OpenMode::ReadWriteCreate,
                              std::move(pragmas)};
    }

    Connection& conn() { return *conn_; }

    std::int64_t count() {
        return conn().query_scalar<std::int64_t>("SELECT COUNT(*) FROM t").value();
    }

    // Declared before conn_, so it is destroyed after it: the connection closes before its folder
    // goes away.
    testing::TempFolder folder_;
    std::optional<Connection> conn_;
};

// The values pass through a bare SELECT with no table, so no column affinity can change their kind
// on the way.
TEST_F(ConnectionTest, BoundValuesComeBackWithTheirKind) {
    EXPECT_EQ(
        conn().query_scalar<std::int64_t>("SELECT ?", std::numeric_limits<std::int64_t>::min()),
        std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(conn().query_scalar<std::int32_t>("SELECT ?", -7), -7);
    // 4000000000 is above the signed 32-bit maximum of 2147483647, so it must not be bound as a
    // 32-bit int.
    EXPECT_EQ(conn().query_scalar<std::uint32_t>("SELECT ?", 4000000000u), 4000000000u);
    EXPECT_EQ(conn().query_scalar<bool>("SELECT ?", true), true);
    EXPECT_EQ(conn().query_scalar<double>("SELECT ?", 0.25), 0.25);
    EXPECT_EQ(conn().query_scalar<std::string>("SELECT ?", "héllo"), "héllo");
    // The length 3 is needed: built from the literal alone, the string would stop at the zero byte
    // and be just "a".
    EXPECT_EQ(conn().query_scalar<std::string>("SELECT ?", std::string("a\0b", 3)),
              std::string("a\0b", 3));
    EXPECT_EQ(conn().query_scalar<Blob>("SELECT ?", Blob{0, 255, 7}), (Blob{0, 255, 7}));

    // Empty text and empty blobs are values, not NULL.
    EXPECT_EQ(conn().query_scalar<std::string>("SELECT typeof(?)", std::string_view()), "text");
    // typeof runs inside SQLite and so shows what was bound, not how it is read back. An empty
    // container may have a null data pointer, which SQLite's bind calls take as NULL, so length
    // zero needs care in the binding code.
    EXPECT_EQ(conn().query_scalar<std::string>("SELECT typeof(?)", Blob{}), "blob");

    // Every spelling of "nothing" binds NULL.
    EXPECT_EQ(conn().query_scalar<std::string>("SELECT typeof(?)", std::optional<int>()), "null");
    EXPECT_EQ(conn().query_scalar<std::string>("SELECT typeof(?)", std::nullopt), "null");
    EXPECT_EQ(conn().query_scalar<std::string>("SELECT typeof(?)", Null{}), "null");
    EXPECT_EQ(conn().query_scalar<std::string>("SELECT typeof(?)", std::optional<std::string>("x")),
              "text");
    // This read succeeds only because the requested type is optional; a plain integer read of NULL
    // is an error.
    EXPECT_EQ(conn().query_scalar<std::optional<std::int64_t>>("SELECT NULL"), std::nullopt);
}

// SQLite integers are signed 64-bit and end at 9223372036854775807. The value must be refused
// while binding, before the statement runs, which the row count of 0 confirms.
TEST_F(ConnectionTest, UnsignedValueBeyondSqliteRangeIsRefused) {
    auto r = conn().execute("INSERT INTO t VALUES ('big', ?)",
                            std::numeric_limits<std::uint64_t>::max());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "integer parameter out of range for SQLite: 18446744073709551615");
    EXPECT_EQ(count(), 0);
}

TEST_F(ConnectionTest, ReadingTheWrongKindFailsNamingTheColumn) {
    struct Case {
        const char* sql;
        std::function<Result<void>(const Row&)> read;
        const char* error;
    };
    // Builds a reader for one type and one column. The tag only carries the type T, its value is
    // ignored, and the column may be a name or a zero-based index. The reader keeps the error and
    // drops the value, so readers of different types fit one signature.
    auto as = [](auto tag, auto column) {
        using T = decltype(tag);
        return [column](const Row& row) -> Result<void> {
            auto v = row.get<T>(column);
            if (!v) {
                return std::unexpected(v.error());
            }
            return {};
        };
    };
    // Decoding errors name the column even when it was read by index 0. A kind mismatch is never
    // converted: 2.5 is not rounded to an integer. 3000000000 has the right kind but exceeds
    // 2147483647, so it fails the range check instead.
    const Case cases[] = {
        {"SELECT NULL AS created_at", as(std::int64_t{}, "created_at"),
         "error decoding column \"created_at\": unexpected NULL"},
        {"SELECT 'soon' AS created_at", as(std::int64_t{}, "created_at"),
         "error decoding column \"created_at\": expected INTEGER, found TEXT"},
        {"SELECT 5 AS id", as(std::string{}, "id"),
         "error decoding column \"id\": expected TEXT, found INTEGER"},
        {"SELECT NULL AS id", as(std::string{}, std::size_t{0}),
         "error decoding column \"id\": unexpected NULL"},
        {"SELECT 2.5 AS n", as(std::int64_t{}, "n"),
         "error decoding column \"n\": expected INTEGER, found REAL"},
        {"SELECT 3000000000 AS n", as(std::int32_t{}, "n"),
         "error decoding column \"n\": integer 3000000000 out of range for a 32-bit integer"},
        {"SELECT -1 AS n", as(std::uint64_t{}, "n"),
         "error decoding column \"n\": integer -1 out of range for an unsigned 64-bit integer"},
        // An optional column still refuses a value of the wrong kind.
        {"SELECT 'x' AS started_at", as(std::optional<std::int64_t>{}, "started_at"),
         "error decoding column \"started_at\": expected INTEGER, found TEXT"},
        {"SELECT 1 AS a", as(std::int64_t{}, "b"), "no column found for name: b"},
        {"SELECT 1 AS a", as(std::int64_t{}, std::size_t{1}),
         "column index out of bounds: the row has 1 columns but the index is 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto row = conn().query_one(c.sql);
        // The query itself has to succeed, so that the error checked below can come only from
        // reading the column.
        ASSERT_TRUE(row) << row.error().text();
        auto read = c.read(*row);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text(), c.error);
    }
}

TEST_F(ConnectionTest, RowsOutliveTheirStatement) {
    // Arguments fill the placeholders from left to right across both rows: ("a", 1), then ("b",
    // NULL).
    ASSERT_TRUE(conn().execute("INSERT INTO t VALUES (?, ?), (?, ?)", "a", 1, "b", Null{}));
    auto rows = conn().query_all("SELECT k, v FROM t ORDER BY k");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].get<std::string>("k"), "a");
    EXPECT_EQ((*rows)[0].get<std::int64_t>(1), 1);
    EXPECT_EQ((*rows)[1].get<std::optional<std::int64_t>>("v"), std::nullopt);
    EXPECT_EQ((*rows)[1].column_name(0), "k");

    // A Params list is passed as one argument, yet each of its elements fills a placeholder of its
    // own.
    const Params keys{"b", "zz"};
    auto some = conn().query_all("SELECT k FROM t WHERE k IN (?, ?)", keys);
    ASSERT_TRUE(some) << some.error().text();
    ASSERT_EQ(some->size(), 1u);
    EXPECT_EQ((*some)[0].get<std::string>(0), "b");
    // SQLite treats an unbound placeholder as NULL, so without the count check this query would
    // quietly run with a missing key.
    auto short_list = conn().query_all("SELECT k FROM t WHERE k IN (?, ?, ?)", keys);
    ASSERT_FALSE(short_list);
    EXPECT_EQ(short_list.error().text(), "the statement takes 3 parameters but 2 were given");

    // There are two layers here: the result says whether the query ran, the optional inside
    // whether it found a row. query_one below has no such second layer and turns a missing row
    // into an error.
    auto absent = conn().query_optional("SELECT k FROM t WHERE k = ?", "zz");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
    auto none = conn().query_one("SELECT k FROM t WHERE k = ?", "zz");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), kNoRowsError);
}

// SQLite's change counter keeps the number of the last INSERT, UPDATE or DELETE. After the UPDATE
// of two rows it would still read 2 for the SELECT and the CREATE, so execute must report 0 for
// those itself.
TEST_F(ConnectionTest, ExecuteCountsOnlyTheRowsItsOwnStatementChanged) {
    EXPECT_EQ(conn().execute("INSERT INTO t VALUES ('a', 1), ('b', 2), ('c', 3)"), 3u);
    EXPECT_EQ(conn().execute("UPDATE t SET v = v + 1 WHERE v >= ?", 2), 2u);
    // Neither a SELECT nor a CREATE reports the UPDATE's count.
    EXPECT_EQ(conn().execute("SELECT * FROM t"), 0u);
    EXPECT_EQ(conn().execute("CREATE TABLE u (x)"), 0u);
    EXPECT_EQ(conn().execute("DELETE FROM t WHERE k = ?", "nobody"), 0u);

    // A write with RETURNING runs through query_optional as well.
    auto returned = conn().query_optional("INSERT INTO t VALUES ('d', 4) RETURNING k");
    ASSERT_TRUE(returned && *returned);
    EXPECT_EQ((*returned)->get<std::string>(0), "d");
    EXPECT_EQ(count(), 4);
}

TEST_F(ConnectionTest, MisusedStatementsFailWithoutRunning) {
    struct Case {
        std::function<Result<std::uint64_t>()> run;
        const char* error;
    };
    const Case cases[] = {
        {[&] { return conn().execute("INSERT INTO t VALUES (?, ?)", "only-one"); },
         "the statement takes 2 parameters but 1 were given"},
        {[&] { return conn().execute("INSERT INTO t VALUES (?, 1)", "a", "extra"); },
         "the statement takes 1 parameters but 2 were given"},
        {[&] { return conn().execute("INSERT INTO t VALUES ('a', 1); DELETE FROM t"); },
         "more than one SQL statement given to a single-statement call"},
        {[&] { return conn().execute("INSERT INTO nope VALUES (1)"); }, "no such table: nope"},
        {[&] { return conn().execute("   "); }, "empty SQL statement"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto r = c.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
    }
    // Had the INSERT of the two-statement case run before the refusal, this would be 1.
    EXPECT_EQ(count(), 0);

    // Trailing separators and comments are not a second statement.
    EXPECT_EQ(conn().execute("INSERT INTO t VALUES ('a', 1);  -- done\n"), 1u);
}

TEST_F(ConnectionTest, TransactionRollsBackUnlessCommitted) {
    {
        auto tx = Transaction::begin(conn());
        ASSERT_TRUE(tx);
        ASSERT_TRUE((*tx)->execute("INSERT INTO t VALUES ('dropped', 1)"));
    }
    // Leaving the block destroyed the uncommitted transaction, which rolled it back. The
    // connection must be out of it by now, since SQLite refuses a BEGIN inside an open
    // transaction.
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(count(), 0);

    auto tx = Transaction::begin(conn(), TransactionMode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->execute("INSERT INTO t VALUES ('kept', 1)"));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->active());
    auto again = tx->commit();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "cannot commit: the transaction is no longer open");
    EXPECT_EQ(count(), 1);
}

TEST_F(ConnectionTest, ImmediateTransactionHoldsTheWriteLockFromTheStart) {
    // A second connection that does not wait for locks, so the test needs no clock.
    auto other = Connection::open(options({{"busy_timeout", "0"}}));
    ASSERT_TRUE(other);

    // Nothing is written through tx before the other connection tries, so the lock can come only
    // from the begin. A deferred transaction would let that insert through.
    auto tx = Transaction::begin(conn(), TransactionMode::Immediate);
    ASSERT_TRUE(tx);
    auto blocked = other->execute("INSERT INTO t VALUES ('other', 1)");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().text(), "database is locked");
    // Readers go on in WAL mode.
    EXPECT_EQ(other->query_scalar<std::int64_t>("SELECT COUNT(*) FROM t"), 0);

    ASSERT_TRUE(tx->rollback());
    EXPECT_EQ(other->execute("INSERT INTO t VALUES ('other', 1)"), 1u);
}

TEST(ConnectionOpenTest, UnopenableFileFailsWithSqliteText) {
    testing::TempFolder folder;
    // The create mode makes a missing file but not a missing parent folder. Below, the folder
    // exists, but plain ReadWrite does not create the file.
    auto missing =
        Connection::open({folder.path() / "absent" / "x.db", OpenMode::ReadWriteCreate, {}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "unable to open database file");

    auto not_created = Connection::open({folder.path() / "x.db", OpenMode::ReadWrite, {}});
    ASSERT_FALSE(not_created);
    EXPECT_EQ(not_created.error().text(), "unable to open database file");
}

}  // namespace
}  // namespace tarnwick::database
