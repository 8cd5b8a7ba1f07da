/*
 * Drives one SQLite connection against real database files and checks what a caller gets back:
 * values with their types, result counts, and typed errors for bad paths, bad SQL, cancellation
 * and close. Each test works in its own TempDir, and most open the file through openAt. A Result
 * is checked with ok() before it is read, while a plain Error is false when empty, so EXPECT_FALSE
 * on close or transaction means success. The cancel and close tests run a query without an end on
 * one thread and stop it from another. Where the state of the file or of a shared schema matters,
 * a second connection looks at it.
 */
#include "store/sqlite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "store/testutil.h"

namespace dovira::store::sqlite {
namespace {

using store::testing::TempDir;

// Moves the pointer out of the Result, so the test owns the connection. The check is an EXPECT
// because gtest's fatal ASSERT macros return void and cannot be used in a function with a return
// value.
std::unique_ptr<Connection> openAt(const std::string& path) {
  auto c = Connection::open(Context::background(), path);
  EXPECT_TRUE(c.ok()) << c.error().text();
  return std::move(*c);
}

TEST(ConnectionTest, RefusesBadPaths) {
  Context ctx = Context::background();
  // The length of 6 is given because the literal holds a NUL after "a"; built from the literal
  // alone, the string would stop there and be a valid name.
  std::string withNul("a\0b.db", 6);
  // Empty text, a NUL in the middle, and the byte 0xff, which cannot occur in valid UTF-8, must
  // all give the same error.
  for (const std::string& p : {std::string(), withNul, std::string("bad\xff.db")}) {
    auto c = Connection::open(ctx, p);
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(is(c.error(), ErrInvalidDatabasePath)) << c.error().text();
  }
  TempDir dir;
  // The path is valid here, so only the context cancelled beforehand can make open fail. It must
  // do so before the file is created.
  Context done = ctx.withCancel();
  done.cancel();
  auto c = Connection::open(done, dir / "x.db");
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(is(c.error(), ErrCanceled));
  EXPECT_FALSE(store::testing::exists(dir / "x.db"));
}

TEST(ConnectionTest, ValuesRoundTripWithTheirStoredTypes) {
  TempDir dir;
  auto c = openAt(dir / "v.db");
  Context ctx = Context::background();
  // Columns without a declared type get no converting affinity in SQLite, so each value keeps the
  // storage class it was bound with.
  ASSERT_TRUE(c->execute(ctx, "CREATE TABLE t(a, b, c, d, e, f, g)").ok());
  std::optional<int> absent;
  // 1 << 40 does not fit 32 bits, so a narrowed binding would show. The blob starts with a NUL, so
  // its length has to travel with it. nullptr and an empty optional are two ways to bind NULL.
  auto w = c->execute(ctx, "INSERT INTO t VALUES (?,?,?,?,?,?,?)",
                      std::vector<Arg>{int64_t{1} << 40, 2.5, "text", true, nullptr, absent, Blob{std::string("\0x", 2)}});
  ASSERT_TRUE(w.ok()) << w.error().text();
  EXPECT_EQ(w->changes, 1);
  // SQLite numbers the first row of an empty table 1 when the insert gives no rowid.
  EXPECT_EQ(w->lastInsertId, 1);
  auto rows = c->query(ctx, "SELECT a, b, c, d, e, f, g FROM t");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));
  const auto& r = rows->rows[0];
  EXPECT_EQ(r[0], Value(int64_t{1} << 40));
  EXPECT_EQ(r[1], Value(2.5));
  EXPECT_EQ(r[2], Value(std::string("text")));
  // SQLite has no boolean storage class: true is stored, and comes back, as the integer 1.
  EXPECT_EQ(r[3], Value(int64_t{1}));
  EXPECT_EQ(r[4], Value());
  EXPECT_EQ(r[5], Value());
  EXPECT_EQ(r[6], Value(Blob{std::string("\0x", 2)}));
}

TEST(ConnectionTest, ExactlyOneStatementPerText) {
  TempDir dir;
  auto c = openAt(dir / "s.db");
  Context ctx = Context::background();
  struct Case {
    const char* sql;
    Error want;  // empty: success
  };
  // What counts is whether anything but blanks and comments follows the first statement. "garbage"
  // is not valid SQL, yet it is reported as a second statement and not as a syntax error.
  const Case cases[] = {
      {"", ErrNoStatement},
      {"  -- only a comment\n", ErrNoStatement},
      {"SELECT 1; SELECT 2", ErrMultipleStatements},
      {"SELECT 1; garbage", ErrMultipleStatements},
      {"SELECT 1;", {}},
      {"SELECT 1; -- trailing comment", {}},
  };
  for (const auto& tc : cases) {
    auto r = c->query(ctx, tc.sql);
    if (tc.want) {
      ASSERT_FALSE(r.ok()) << tc.sql;
      EXPECT_TRUE(is(r.error(), tc.want)) << tc.sql << ": " << r.error().text();
    } else {
      EXPECT_TRUE(r.ok()) << tc.sql << ": " << r.error().text();
    }
  }
}

TEST(ConnectionTest, SqliteErrorsCarryCodes) {
  TempDir dir;
  auto c = openAt(dir / "e.db");
  Context ctx = Context::background();
  ASSERT_TRUE(c->execute(ctx, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL)").ok());
  auto r = c->execute(ctx, "INSERT INTO t(id, v) VALUES (1, NULL)");
  ASSERT_FALSE(r.ok());
  // The typed error gives the codes, so the pointer is checked before they are read.
  const auto* e = as<SqliteError>(r.error());
  ASSERT_NE(e, nullptr);
  // 19 is SQLITE_CONSTRAINT. An extended code carries the primary one in its low byte: 1299 = 5 *
  // 256 + 19, which is SQLITE_CONSTRAINT_NOTNULL.
  EXPECT_EQ(e->primaryCode, 19);
  EXPECT_EQ(e->extendedCode, 1299);
  EXPECT_EQ(r.error().text(), "sqlite: NOT NULL constraint failed: t.v (code 1299)");
}

TEST(ConnectionTest, TransactionRollsBackAtFailingStatement) {
  TempDir dir;
  auto c = openAt(dir / "t.db");
  Context ctx = Context::background();
  ASSERT_TRUE(c->execute(ctx, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL)").ok());
  // The third statement selects (3, NULL) only if no row has the id 99. That holds, so it runs
  // into NOT NULL on v, and it shows that arguments are bound inside a list. The fourth is valid,
  // so a row from it would reveal that the list went on after the failure.
  const Statement list[] = {
      {"INSERT INTO t VALUES (1, 'a')", {}},
      {"INSERT INTO t VALUES (2, 'b')", {}},
      {"INSERT INTO t SELECT 3, NULL WHERE NOT EXISTS (SELECT 1 FROM t WHERE id = ?)", {99}},
      {"INSERT INTO t VALUES (4, 'd')", {}},
  };
  Error err = c->transaction(ctx, list);
  ASSERT_TRUE(err);
  const auto* se = as<StatementError>(err);
  ASSERT_NE(se, nullptr);
  // Positions count from 1.
  EXPECT_EQ(se->position, 3);
  // rfind with start 0 can match only at index 0, which makes this a prefix test: the statement
  // number comes first, then the wrapped SQLite error.
  EXPECT_EQ(err.text().rfind("sqlite: statement 3: sqlite: NOT NULL constraint failed: t.v", 0), 0u) << err.text();
  // The first two inserts had succeeded, so a count of 0 shows that they were undone too.
  auto n = c->query(ctx, "SELECT count(*) FROM t");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->rows[0][0], Value(int64_t{0}));

  // The connection is usable afterwards and a good list commits with its results.
  auto res = c->transactionResults(ctx, std::span<const Statement>(list, 2));
  ASSERT_TRUE(res.ok()) << res.error().text();
  ASSERT_EQ(res->size(), 2u);
  // This is the id written by the second insert. Ids 1 and 2 could be used again only because the
  // rollback removed them.
  EXPECT_EQ((*res)[1].lastInsertId, 2);
  // An empty list is no error.
  EXPECT_FALSE(c->transaction(ctx, {}));
}

// Statements are kept prepared between calls: each call must still see its own arguments, the
// schema as it is now, and a statement that failed must not poison the next call of the same text.
TEST(ConnectionTest, KeptStatementsFollowArgumentsSchemaAndFailures) {
  TempDir dir;
  auto c = openAt(dir / "k.db");
  Context ctx = Context::background();
  ASSERT_TRUE(c->execute(ctx, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL)").ok());
  const char* insert = "INSERT INTO t(id, v) VALUES (?, ?)";
  ASSERT_TRUE(c->execute(ctx, insert, std::vector<Arg>{1, "one"}).ok());
  // The same text failing halfway (a constraint), then succeeding with other arguments.
  ASSERT_FALSE(c->execute(ctx, insert, std::vector<Arg>{2, nullptr}).ok());
  ASSERT_TRUE(c->execute(ctx, insert, std::vector<Arg>{2, "two"}).ok());
  const char* byId = "SELECT * FROM t WHERE id = ?";
  // Id 1 comes back after id 2, so a binding or row left over from the previous call would give
  // the wrong name.
  for (int64_t id : {1, 2, 1}) {
    auto r = c->query(ctx, byId, std::vector<Arg>{id});
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->rows.size(), 1u);
    EXPECT_EQ(r->rows[0][1], Value(std::string(id == 1 ? "one" : "two")));
  }
  // Too few arguments for a kept statement: refused, not bound from the last call.
  EXPECT_FALSE(c->query(ctx, byId).ok());

  // The table changes shape under a kept "SELECT *", on this connection and then on another:
  // the kept statement is prepared again by its first step, and the columns are those it gives
  // then, whether or not it finds a row. The refusal above threw the kept statement away, so a
  // good call keeps it again first.
  ASSERT_TRUE(c->query(ctx, byId, std::vector<Arg>{1}).ok());
  // A second connection to the same file lets the schema change without c taking part in it.
  auto other = openAt(dir / "k.db");
  using Row = std::vector<Value>;
  struct Change {
    // Borrowed from c or other, which both outlive the array.
    Connection* on;
    const char* alter;
    int64_t id;
    std::vector<std::string> columns;
    std::vector<Row> rows;
  } changes[] = {
      {c.get(), "ALTER TABLE t ADD COLUMN w INTEGER DEFAULT 7", 2, {"id", "v", "w"},
       {Row{int64_t{2}, std::string("two"), int64_t{7}}}},
      {other.get(), "ALTER TABLE t ADD COLUMN x TEXT DEFAULT 'ex'", 99, {"id", "v", "w", "x"}, {}},
      {other.get(), "ALTER TABLE t ADD COLUMN y", 1, {"id", "v", "w", "x", "y"},
       {Row{int64_t{1}, std::string("one"), int64_t{7}, std::string("ex"), Value()}}},
  };
  // The steps build on each other, since each ALTER adds to the columns of the one before. Id 99
  // matches no row, so that step checks the refreshed column names alone. Column y has no default,
  // so the existing row reads NULL there.
  for (const auto& change : changes) {
    SCOPED_TRACE(change.alter);
    ASSERT_TRUE(change.on->execute(ctx, change.alter).ok());
    // The query runs on c with the same text whichever connection altered the table, so it is c's
    // kept statement that must follow the change.
    auto wider = c->query(ctx, byId, std::vector<Arg>{change.id});
    ASSERT_TRUE(wider.ok()) << wider.error().text();
    EXPECT_EQ(wider->columns, change.columns);
    EXPECT_EQ(wider->rows, change.rows);
  }
  // Without the table the kept text must fail. Once a table of that name exists again, the same
  // text must work and find the new table empty, not the old rows.
  ASSERT_TRUE(c->execute(ctx, "DROP TABLE t").ok());
  EXPECT_FALSE(c->query(ctx, byId, std::vector<Arg>{2}).ok());
  ASSERT_TRUE(c->execute(ctx, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL)").ok());
  auto empty = c->query(ctx, byId, std::vector<Arg>{2});
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_TRUE(empty->rows.empty());

  // Far more distinct texts than are kept, then the first ones again: each gives its own answer.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 400; ++i) {
      // The argument is the round, so an answer kept from round 0 would show in round 1: for i = 5
      // the results are 5 and then 6.
      auto r = c->query(ctx, "SELECT " + std::to_string(i) + " + ?", std::vector<Arg>{round});
      ASSERT_TRUE(r.ok()) << r.error().text();
      ASSERT_EQ(r->rows.at(0).at(0), Value(int64_t{i + round}));
    }
  }
  // Nothing kept holds the database open for writing by others or stops a VACUUM.
  ASSERT_TRUE(other->execute(ctx, insert, std::vector<Arg>{5, "five"}).ok());
  // SQLite refuses VACUUM while another statement on the connection is still in progress, so
  // success means that the kept ones were reset after use.
  EXPECT_TRUE(c->execute(ctx, "VACUUM").ok());
}

// Statements kept prepared do not keep the file open past close.
TEST(ConnectionTest, CloseReleasesTheFileWithKeptStatements) {
  TempDir dir;
  const std::string path = dir / "f.db";
  // Counts this process's descriptors that point at the database file, through Linux's /proc. With
  // the error_code overload a descriptor that cannot be read gives an empty path, which does not
  // match, instead of an exception.
  auto openFds = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string() == path) ++n;
    }
    return n;
  };
  auto c = openAt(path);
  Context ctx = Context::background();
  ASSERT_TRUE(c->execute(ctx, "CREATE TABLE t(x)").ok());
  ASSERT_TRUE(c->query(ctx, "SELECT x FROM t").ok());
  // Shows that the helper can see the open file; without this, the zero after close would prove
  // nothing.
  ASSERT_GT(openFds(), 0);
  EXPECT_FALSE(c->close());
  EXPECT_EQ(openFds(), 0);
}

TEST(ConnectionTest, CancellationInterruptsARunningStatement) {
  TempDir dir;
  auto c = openAt(dir / "c.db");
  Context ctx = Context::background().withCancel();
  // The pause lets the query get going, so that the cancel meets it in the middle of its work.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.cancel();
  });
  // Runs for a very long time unless interrupted.
  auto r = c->query(ctx,
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
  // The join comes before any ASSERT: a fatal assertion returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().text();
  // An already cancelled context fails before the statement.
  auto again = c->query(ctx, "SELECT 1");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(is(again.error(), ErrCanceled));
  // The cancellation belongs to the context, not to the connection, which goes on working with
  // another one.
  EXPECT_TRUE(c->query(Context::background(), "SELECT 1").ok());
}

TEST(ConnectionTest, CloseInterruptsWaitsAndIsRepeatable) {
  TempDir dir;
  auto c = openAt(dir / "x.db");
  // Written by the thread and read only after join, so it needs no lock.
  Error running;
  std::thread t([&] {
    auto r = c->query(Context::background(),
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
    running = r.ok() ? Error() : r.error();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The recursion has no end, so close can return only by interrupting the query. No context was
  // cancelled, and the query must therefore report the closed database, not a cancellation.
  EXPECT_FALSE(c->close());
  t.join();
  EXPECT_TRUE(is(running, ErrDatabaseClosed)) << running.text();
  auto r = c->query(Context::background(), "SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrDatabaseClosed));
  EXPECT_TRUE(is(c->transaction(Context::background(), std::vector<Statement>{{"SELECT 1", {}}}), ErrDatabaseClosed));
  // Closing a closed connection succeeds again.
  EXPECT_FALSE(c->close());
}

TEST(ConnectionTest, CloseDuringATransactionRollsItBack) {
  TempDir dir;
  const std::string path = dir / "r.db";
  auto c = openAt(path);
  ASSERT_TRUE(c->execute(Context::background(), "CREATE TABLE t(x)").ok());
  Error err;
  std::thread t([&] {
    // The first insert finishes and the second cannot end by itself, so close arrives while the
    // transaction holds an uncommitted row.
    const std::vector<Statement> list = {
        {"INSERT INTO t VALUES (1)", {}},
        {"INSERT INTO t WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT i FROM n", {}},
    };
    err = c->transaction(Context::background(), list);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(c->close());
  t.join();
  EXPECT_TRUE(is(err, ErrDatabaseClosed)) << err.text();
  // A new connection reads what is really in the file: neither the finished insert nor a part of
  // the interrupted one may be there.
  auto again = openAt(path);
  auto n = again->query(Context::background(), "SELECT count(*) FROM t");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->rows[0][0], Value(int64_t{0}));
}

TEST(ConnectionTest, DoesNotFollowLinks) {
  TempDir dir;
  { auto c = openAt(dir / "real.db"); }
  ASSERT_EQ(::symlink((dir / "real.db").c_str(), (dir / "link.db").c_str()), 0);
  auto c = Connection::open(Context::background(), dir / "link.db");
  EXPECT_FALSE(c.ok());
  // SQLite refuses a link anywhere on the path; the store resolves the folders first.
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "folder").c_str()), 0);
  // "folder" points back at the same directory, so the path leads to an existing database and only
  // the link on the way can be the reason for the refusal.
  EXPECT_FALSE(Connection::open(Context::background(), dir / "folder/real.db").ok());
}

}  // namespace
}  // namespace dovira::store::sqlite
