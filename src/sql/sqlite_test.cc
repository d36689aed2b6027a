/*
 * Checks the SQLite driver against an in-memory database made fresh for each test, plus one
 * file-backed database for the connection pool and the open failure. Each test goes through the
 * Executor interface (Exec, Query, Begin, ExecBatch) and the shared helpers QueryAll, ReadAll and
 * QueryRow, then compares rows, row counts, error messages and codes. The in-memory database has a
 * single connection. Open rows or a live transaction hold that connection, so several tests must
 * close or end them before the next statement on db_, and the order of their steps matters for
 * that reason.
 */
#include "sql/sqlite.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "sql/postgres.h"
#include "support/sql_rows.h"
#include "support/temp_folder.h"

namespace rv::sql {
namespace {

using test_support::Cells;
using test_support::QueryAll;
using test_support::ReadAll;

// Wraps a string as a text Value, so the case tables can mix text with the integer, bool and null
// Values built inline.
Value Text(std::string s) { return Value{std::move(s)}; }

// Runs one statement with a background context and returns only its rows affected. RV_TRY passes
// the driver's error through unchanged, so callers can check either the count or the message.
Result<int64_t> Exec(Executor& ex, std::string_view query, std::span<const Value> args = {}) {
  ExecResult r = RV_TRY(ex.Exec(Context::Background(), query, args));
  return r.RowsAffected();
}

// An in-memory database with one table of a unique key and a note.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT inside SetUp stops the test before db_ is used when the open fails, and the failure
    // shows the driver's message.
    auto db = OpenSqlite(Context::Background(), ":memory:");
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    // k is the primary key, so inserting the same k twice gives the constraint failure that the
    // error and batch tests rely on; n has INTEGER affinity.
    ASSERT_TRUE(Exec(*db_, "CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, note TEXT)"));
  }

  // The keys of t in order, or the failure's message.
  std::string Keys(Executor& ex) {
    auto rows = QueryAll(ex, "SELECT k FROM t ORDER BY k");
    if (!rows) return "error: " + rows.error().Message();
    std::string keys;
    // Keys are joined with commas, so an empty table gives "" and a NULL key shows as NULL; a
    // failed query returns "error: " and its message, so an EXPECT_EQ on Keys shows the failure
    // instead of hiding it.
    for (const Cells& row : *rows) keys += (keys.empty() ? "" : ",") + row[0].value_or("NULL");
    return keys;
  }

  std::unique_ptr<Database> db_;
};

TEST_F(SqliteTest, ValuesTravelAsTextParameters) {
  struct Case {
    std::string query;
    std::vector<Value> args;
    Cells want;
  };
  // Each case is a single-row query. Every non-null argument reaches SQLite as text, so -5 reports
  // typeof text, true reads back as "true", and the largest uint64, which no int64 binding could
  // hold, reads back intact.
  const Case cases[] = {
      {"SELECT $1", {Value{}}, {std::nullopt}},
      {"SELECT $1", {Text("it's \"quoted\"; --")}, {"it's \"quoted\"; --"}},
      {"SELECT $1", {Text("")}, {""}},
      {"SELECT $1, typeof($1)", {Value{int64_t{-5}}}, {"-5", "text"}},
      {"SELECT $1", {Value{true}}, {"true"}},
      {"SELECT $1", {Value{uint64_t{18446744073709551615u}}}, {"18446744073709551615"}},
      // $N is argument N wherever it first appears, and may repeat.
      {"SELECT $2, $1, $2", {Text("a"), Text("b")}, {"b", "a", "b"}},
      {"SELECT ?, ?", {Text("a"), Text("b")}, {"a", "b"}},
      {"SELECT ?2, ?1", {Text("a"), Text("b")}, {"b", "a"}},
      // Text compares with an integer column by the column's affinity.
      {"SELECT $1 + 1", {Value{int64_t{41}}}, {"42"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto rows = QueryAll(*db_, c.query, c.args);
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0], c.want);
  }

  // A stored NULL and a stored quote read back as such.
  const Value args[] = {Text("o'k"), Value{}, Text("a\"b\\c")};
  // $2 is bound to the null Value, so n is stored as NULL and reads back as nullopt; the one
  // inserted row gives a count of 1.
  ASSERT_EQ(*Exec(*db_, "INSERT INTO t (k, n, note) VALUES ($1, $2, $3)", args), 1);
  // std::span(args, 1) passes only the key, matching the statement's single placeholder; passing
  // all three would fail the argument count check.
  auto rows = QueryAll(*db_, "SELECT k, n, note FROM t WHERE k = $1", std::span(args, 1));
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<Cells>{{"o'k", std::nullopt, "a\"b\\c"}}));
  // An integer key bound as text still finds the row.
  ASSERT_TRUE(Exec(*db_, "UPDATE t SET n = 7"));
  const Value seven[] = {Value{int64_t{7}}};
  // After the UPDATE, n holds the integer 7, and the bound text "7" matches because n's INTEGER
  // affinity converts the text before the comparison.
  EXPECT_EQ(QueryAll(*db_, "SELECT k FROM t WHERE n = $1", seven)->size(), 1u);
}

TEST_F(SqliteTest, StatementTextsThatCannotRunFailBeforeRunning) {
  struct Case {
    std::string query;
    size_t args;
    std::string message;
  };
  // Each text must fail the same way in Exec and in Query. The driver's own checks (argument
  // count, placeholder form, empty, several or NUL-holding text) carry the sql: prefix, while
  // SQLite's compile errors keep SQLite's message. The NUL case is built with an explicit length
  // of 23 so that the NUL and the DROP after it stay in the string.
  const Case cases[] = {
      {"SELECT $1, $2", 1, "sql: expected 2 arguments, got 1"},
      {"SELECT $1", 2, "sql: expected 1 arguments, got 2"},
      {"SELECT 1", 1, "sql: expected 0 arguments, got 1"},
      {"SELECT :name", 1, "sql: placeholder \":name\" is not supported (use ?, ?N or $N)"},
      {"SELECT @a", 1, "sql: placeholder \"@a\" is not supported (use ?, ?N or $N)"},
      {"SELECT $0", 1, "sql: placeholder \"$0\" is not supported (use ?, ?N or $N)"},
      {"SELECT $x", 1, "sql: placeholder \"$x\" is not supported (use ?, ?N or $N)"},
      {"", 0, "sql: the statement text holds no statement"},
      {"  -- only a comment", 0, "sql: the statement text holds no statement"},
      {"INSERT INTO t (k) VALUES ('a'); INSERT INTO t (k) VALUES ('b')", 0,
       "sql: the statement text holds more than one statement"},
      {std::string("SELECT 1\0; DROP TABLE t", 23), 0, "sql: the statement text holds a NUL byte"},
      {"SELEC 1", 0, "near \"SELEC\": syntax error"},
      {"SELECT * FROM missing", 0, "no such table: missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Builds exactly c.args text arguments, so the count checks see the number listed in the case.
    const std::vector<Value> args(c.args, Text("x"));
    auto exec = db_->Exec(Context::Background(), c.query, args);
    ASSERT_FALSE(exec);
    EXPECT_EQ(exec.error().Message(), c.message);
    auto query = db_->Query(Context::Background(), c.query, args);
    ASSERT_FALSE(query);
    EXPECT_EQ(query.error().Message(), c.message);
  }
  // A statement followed by blanks and a comment is one statement.
  EXPECT_EQ(*Exec(*db_, "INSERT INTO t (k) VALUES ('a');  -- done\n"), 1);
  EXPECT_EQ(Keys(*db_), "a");  // nothing of the refused texts ran
}

TEST_F(SqliteTest, RowsStreamWithTheirColumnNames) {
  ASSERT_TRUE(Exec(*db_, "INSERT INTO t (k, n) VALUES ('a', 1), ('b', NULL), ('c', 3)"));
  auto rows = db_->Query(Context::Background(), "SELECT k AS key, n FROM t ORDER BY k", {});
  ASSERT_TRUE(rows);
  Rows& r = **rows;
  // The column name is the AS alias, not the table's column name.
  EXPECT_EQ(*r.ColumnNames(), (std::vector<std::string>{"key", "n"}));
  EXPECT_EQ(r.ColumnCount(), 2);
  EXPECT_EQ(r.Column(0), std::nullopt);  // before the first row
  ASSERT_TRUE(*r.Next());
  EXPECT_EQ(*ScanText(r, 0), "a");
  EXPECT_EQ(*ScanInt64(r, 1), 1);
  ASSERT_TRUE(*r.Next());
  EXPECT_EQ(r.Column(1), std::nullopt);
  EXPECT_EQ(r.Column(2), std::nullopt);  // no such column
  ASSERT_TRUE(*r.Next());
  EXPECT_EQ(*ScanText(r, 0), "c");
  // Next keeps returning false after the last row rather than failing.
  EXPECT_FALSE(*r.Next());
  EXPECT_FALSE(*r.Next());
  r.Close();
  // After Close, ColumnNames fails instead of returning the names.
  EXPECT_FALSE(r.ColumnNames());

  // QueryRow: the first row, and the no-rows error unwrapped.
  auto one = QueryRow(*db_, Context::Background(), "SELECT n FROM t WHERE k = $1",
                      std::vector<Value>{Text("c")});
  ASSERT_TRUE(one);
  EXPECT_EQ(*ScanInt64(**one, 0), 3);
  one->reset();  // the rows hold the one connection
  // A query with no row makes QueryRow fail with the kNoRows kind and the shared kNoRowsMessage.
  auto none = QueryRow(*db_, Context::Background(), "SELECT n FROM t WHERE k = 'z'", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Kind(), ErrorKind::kNoRows);
  EXPECT_EQ(none.error().Message(), kNoRowsMessage);
}

TEST_F(SqliteTest, FailureMidStreamIsAnErrorAfterTheRowsBeforeIt) {
  ASSERT_TRUE(Exec(*db_, "INSERT INTO t (k, n) VALUES ('a', 1), ('b', 2), ('c', 3)"));
  // abs() of the smallest integer overflows: only on the second row.
  auto rows = db_->Query(Context::Background(),
                         "SELECT CASE WHEN n = 2 THEN abs(-9223372036854775807 - 1) ELSE n END "
                         "FROM t ORDER BY k",
                         {});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_TRUE(*(*rows)->Next());
  EXPECT_EQ(*ScanText(**rows, 0), "1");
  // The failure comes from Next, not from Query, because SQLite only evaluates the overflowing
  // abs() when it steps to the second row.
  auto second = (*rows)->Next();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "integer overflow");
  EXPECT_FALSE(*(*rows)->Next());  // the failure ends the rows
  // Resetting the rows releases the single in-memory connection; without this, Keys would fail
  // with the connection-in-use error.
  rows->reset();
  EXPECT_EQ(Keys(*db_), "a,b,c");  // the connection is back
}

TEST_F(SqliteTest, RowsClosedEarlyGiveTheConnectionBack) {
  ASSERT_TRUE(Exec(*db_, "INSERT INTO t (k) VALUES ('a'), ('b')"));
  auto rows = db_->Query(Context::Background(), "SELECT k FROM t", {});
  ASSERT_TRUE(rows);
  // After one row is stepped, the statement stays open with a row still unread, so the rows keep
  // the connection.
  ASSERT_TRUE(*(*rows)->Next());
  // The in-memory database has one connection: held by the open rows.
  auto held = db_->Exec(Context::Background(), "DELETE FROM t", {});
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().Message(),
            "sql: the database has no file, and its one connection is in use by a transaction or "
            "by rows still open");
  (*rows)->Close();
  EXPECT_EQ(*Exec(*db_, "DELETE FROM t"), 2);
}

TEST_F(SqliteTest, RowsAffectedAreTheStatementsOwn) {
  struct Case {
    std::string query;
    int64_t want;
  };
  // In order, on one table: each count is the statement's alone, never the
  // one before it.
  const Case cases[] = {
      {"INSERT INTO t (k, n) VALUES ('a', 1), ('b', 1), ('c', 2)", 3},
      {"UPDATE t SET note = 'x' WHERE n = 1", 2},
      {"UPDATE t SET note = 'y' WHERE n = 99", 0},
      {"INSERT INTO t (k) VALUES ('d')", 1},
      {"CREATE TABLE other (x)", 0},
      {"SELECT * FROM t", 0},
      {"INSERT INTO t (k) VALUES ('a') ON CONFLICT (k) DO NOTHING", 0},
      {"INSERT INTO t (k) VALUES ('a') ON CONFLICT (k) DO UPDATE SET n = 5", 1},
      {"DELETE FROM t", 4},
  };
  // The cases share one table and run in order. The DO UPDATE counts 1 because 'a' exists from the
  // first insert, and DELETE counts a, b, c and d. CREATE, SELECT and DO NOTHING change no row, so
  // each gives 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto n = Exec(*db_, c.query);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, c.want);
  }
}

TEST_F(SqliteTest, FailuresKeepSqlitesMessageAndExtendedCode) {
  ASSERT_TRUE(Exec(*db_, "INSERT INTO t (k) VALUES ('a')"));
  struct Case {
    std::string query;
    std::string message;
    std::string code;
  };
  const Case cases[] = {
      {"INSERT INTO t (k) VALUES ('a')", "UNIQUE constraint failed: t.k", "1555"},  // primary key
      {"CREATE TABLE u (x NOT NULL)", "", ""},
      {"INSERT INTO u (x) VALUES (NULL)", "NOT NULL constraint failed: u.x", "1299"},
      {"SELECT nope FROM t", "no such column: nope", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = db_->Exec(Context::Background(), c.query, {});
    // A case with an empty message is a setup step that must succeed: it creates u for the NOT
    // NULL case that follows.
    if (c.message.empty()) {
      ASSERT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_EQ(r.error().Code(), c.code);
    // Readable after a caller wraps it, as the PostgreSQL client's SQLSTATE.
    EXPECT_EQ(SqlState(Errorf("models: unable to insert: %w", r.error())), c.code);
  }
  // With a unique index on n and every row's n set to 1, the next insert with n = 1 breaks the
  // index rather than the primary key, which reports a different code than the key case.
  ASSERT_TRUE(Exec(*db_, "CREATE UNIQUE INDEX t_n ON t (n)"));
  ASSERT_TRUE(Exec(*db_, "UPDATE t SET n = 1"));
  auto dup = db_->Exec(Context::Background(), "INSERT INTO t (k, n) VALUES ('b', 1)", {});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Code(), "2067");  // SQLITE_CONSTRAINT_UNIQUE
}

TEST_F(SqliteTest, CommitKeepsRollbackAndDropDiscard) {
  // Begins a default transaction. Each block below ends or drops its transaction before the next
  // one begins, because the in-memory database has one connection.
  auto begin = [&] {
    auto tx = db_->Begin(Context::Background(), {});
    EXPECT_TRUE(tx) << tx.error().Message();
    return std::move(*tx);
  };
  {
    auto tx = begin();
    ASSERT_TRUE(Exec(*tx, "INSERT INTO t (k) VALUES ('committed')"));
    EXPECT_EQ(Keys(*tx), "committed");
    // The in-memory database's one connection is the transaction's.
    EXPECT_FALSE(db_->Exec(Context::Background(), "SELECT 1", {}));
    ASSERT_TRUE(tx->Commit());
    // A second Commit, and any statement after the commit, fail with the same already-ended
    // message.
    EXPECT_EQ(tx->Commit().error().Message(),
              "sql: transaction has already been committed or rolled back");
    EXPECT_EQ(Exec(*tx, "SELECT 1").error().Message(),
              "sql: transaction has already been committed or rolled back");
  }
  {
    auto tx = begin();
    ASSERT_TRUE(Exec(*tx, "INSERT INTO t (k) VALUES ('rolled back')"));
    ASSERT_TRUE(tx->Rollback());
    // A second Rollback fails the same way as a second Commit.
    EXPECT_FALSE(tx->Rollback());
  }
  {
    auto tx = begin();
    // Leaving the block drops the transaction without a Commit, so this insert is discarded.
    ASSERT_TRUE(Exec(*tx, "INSERT INTO t (k) VALUES ('dropped')"));
  }
  {
    // Dropped while its rows are open: the rows end it when they close.
    auto tx = begin();
    ASSERT_TRUE(Exec(*tx, "INSERT INTO t (k) VALUES ('dropped with rows')"));
    auto rows = tx->Query(Context::Background(), "SELECT k FROM t ORDER BY k", {});
    ASSERT_TRUE(rows);
    // While the transaction's rows are open, its other statements are refused.
    EXPECT_EQ(Exec(*tx, "SELECT 1").error().Message(),
              "sql: the rows of an earlier query of the transaction are still open");
    // Commit is refused as well while the rows are open.
    EXPECT_FALSE(tx->Commit());
    // After the transaction is dropped its rows stay readable: they return 'committed' and
    // 'dropped with rows', and closing them ends the transaction without keeping the insert.
    tx.reset();
    auto read = ReadAll(**rows);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), 2u);
  }
  // Only the committed key is left after the four blocks.
  EXPECT_EQ(Keys(*db_), "committed");
  // Every isolation level is met by SQLite's serializable transactions.
  for (Isolation level : {Isolation::kDefault, Isolation::kReadCommitted,
                          Isolation::kRepeatableRead, Isolation::kSerializable}) {
    auto tx = db_->Begin(Context::Background(), {.isolation = level});
    ASSERT_TRUE(tx);
    EXPECT_TRUE((*tx)->Commit());
  }
}

TEST_F(SqliteTest, ReadOnlyTransactionRefusesWritesUntilItEnds) {
  ASSERT_TRUE(Exec(*db_, "INSERT INTO t (k) VALUES ('a')"));
  // Both endings are tried, to show the query_only switch is cleared after Commit and after
  // Rollback alike.
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    auto tx = db_->Begin(Context::Background(), {.read_only = true});
    ASSERT_TRUE(tx);
    EXPECT_EQ(Keys(**tx), "a");
    auto write = (*tx)->Exec(Context::Background(), "INSERT INTO t (k) VALUES ('b')", {});
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().Message(), "attempt to write a readonly database");
    EXPECT_EQ(write.error().Code(), "8");  // SQLITE_READONLY
    ASSERT_TRUE(commit ? (*tx)->Commit() : (*tx)->Rollback());
    // The connection writes again afterwards.
    EXPECT_EQ(*Exec(*db_, "UPDATE t SET n = 1"), 1);
  }
}

TEST_F(SqliteTest, BatchRunsInOrderAndStopsAtTheFirstFailure) {
  const std::vector<Statement> statements = {
      {"INSERT INTO t (k) VALUES ($1)", {Text("a")}},
      {"INSERT INTO t (k) VALUES ($1), ($2)", {Text("b"), Text("c")}},
      {"INSERT INTO t (k) VALUES ($1)", {Text("a")}},  // duplicate key
      {"INSERT INTO t (k) VALUES ($1)", {Text("d")}},
  };
  std::vector<std::pair<size_t, int64_t>> seen;
  auto record = [&](size_t i, int64_t n) -> Result<void> {
    seen.emplace_back(i, n);
    return {};
  };
  {
    auto tx = *db_->Begin(Context::Background(), {});
    // first(2) runs only the two inserts that succeed; the callback receives each statement's
    // index and its rows affected, 1 and then 2.
    ASSERT_TRUE(tx->ExecBatch(Context::Background(), std::span(statements).first(2), record));
    EXPECT_EQ(seen, (std::vector<std::pair<size_t, int64_t>>{{0, 1}, {1, 2}}));
    ASSERT_TRUE(tx->Commit());
    EXPECT_EQ(Keys(*db_), "a,b,c");
  }
  ASSERT_TRUE(Exec(*db_, "DELETE FROM t"));
  {
    seen.clear();
    auto tx = *db_->Begin(Context::Background(), {});
    // The third statement repeats key 'a', so the batch stops there: the callback saw only the
    // first two statements, and the fourth never ran.
    auto r = tx->ExecBatch(Context::Background(), statements, record);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "UNIQUE constraint failed: t.k");
    EXPECT_EQ(seen, (std::vector<std::pair<size_t, int64_t>>{{0, 1}, {1, 2}}));
    // After the failed batch, every further statement of the transaction is refused.
    EXPECT_EQ(Exec(*tx, "SELECT 1").error().Message(),
              "sql: a statement batch of the transaction failed: it can only be rolled back");
    // Commit rolls back and fails, so none of a, b and c remains.
    EXPECT_EQ(tx->Commit().error().Message(), "commit unexpectedly resulted in rollback");
    EXPECT_EQ(Keys(*db_), "");
  }
  {
    // A failing callback ends the batch as well.
    seen.clear();
    auto tx = *db_->Begin(Context::Background(), {});
    auto r = tx->ExecBatch(Context::Background(), statements, [&](size_t i, int64_t n) {
      seen.emplace_back(i, n);
      // Failing on index 0 stops the batch before the second statement runs.
      return i == 0 ? Result<void>(Fail("stop here")) : Result<void>();
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "stop here");
    EXPECT_EQ(seen.size(), 1u);
    // After a callback failure the transaction can still be rolled back.
    ASSERT_TRUE(tx->Rollback());
    EXPECT_EQ(Keys(*db_), "");
  }
}

TEST_F(SqliteTest, CancelledContextStopsTheStatement) {
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  // An already cancelled context fails both Exec and Begin before they run.
  EXPECT_EQ(db_->Exec(cancelled, "SELECT 1", {}).error().Message(), "context canceled");
  EXPECT_EQ(db_->Begin(cancelled, {}).error().Message(), "context canceled");

  // A statement that never ends by itself ends when its context does.
  Context ctx = Context::Background().WithCancel();
  // The thread gets its own copy of ctx, and its Cancel is expected to stop the query below after
  // about 50 ms.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  // The recursive CTE has no end condition, so count(*) never finishes by itself and the query can
  // only end by being cancelled.
  auto r = db_->Query(ctx,
                      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                      "SELECT count(*) FROM c",
                      {});
  // The thread is joined before the assertions, because destroying a std::thread that is still
  // joinable calls std::terminate.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
  // The interrupted statement leaves the connection usable.
  EXPECT_EQ(*Exec(*db_, "INSERT INTO t (k) VALUES ('after')"), 1);
}

TEST(SqliteFileTest, PoolLendsAnotherConnectionWhileATransactionHoldsOne) {
  const test_support::TempFolder folder("rv-sqlite");
  const std::filesystem::path path = folder.path() / "pool.db";
  {
    auto db = OpenSqlite(Context::Background(), path.string());
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE(Exec(**db, "CREATE TABLE t (k TEXT PRIMARY KEY)"));
    auto tx = *(*db)->Begin(Context::Background(), {});
    ASSERT_TRUE(Exec(*tx, "INSERT INTO t (k) VALUES ('a')"));
    // Another connection reads the committed state meanwhile.
    EXPECT_EQ(QueryAll(**db, "SELECT k FROM t")->size(), 0u);
    // Committing makes the row visible to the other connections of the pool.
    ASSERT_TRUE(tx->Commit());
    EXPECT_EQ(QueryAll(**db, "SELECT k FROM t")->size(), 1u);
  }
  {
    // Reopening the same file sees the committed row, so the data outlived the first Database.
    auto again = OpenSqlite(Context::Background(), path.string());
    ASSERT_TRUE(again);
    EXPECT_EQ(QueryAll(**again, "SELECT k FROM t")->size(), 1u);
  }

  // The folder does not exist. Only a missing file is created, not a missing folder, so the open
  // fails at once.
  auto bad = OpenSqlite(Context::Background(), "/nonexistent-rv-folder/x.db");
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().Message(),
      "sqlite3: failed to open \"/nonexistent-rv-folder/x.db\": unable to open database file");
  // The open failure wraps SQLite's own error, whose code is read through Cause().
  EXPECT_EQ(bad.error().Cause()->Code(), "14");  // SQLITE_CANTOPEN
}

}  // namespace
}  // namespace rv::sql
