#include "store/sqlite.h"

#include <gtest/gtest.h>

#include <thread>

#include "store/testutil.h"

namespace dovira::store::sqlite {
namespace {

using store::testing::TempDir;

std::unique_ptr<Connection> openAt(const std::string& path) {
  auto c = Connection::open(Context::background(), path);
  EXPECT_TRUE(c.ok()) << c.error().text();
  return std::move(*c);
}

TEST(ConnectionTest, RefusesBadPaths) {
  Context ctx = Context::background();
  std::string withNul("a\0b.db", 6);
  for (const std::string& p : {std::string(), withNul, std::string("bad\xff.db")}) {
    auto c = Connection::open(ctx, p);
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(is(c.error(), ErrInvalidDatabasePath)) << c.error().text();
  }
  TempDir dir;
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
  ASSERT_TRUE(c->execute(ctx, "CREATE TABLE t(a, b, c, d, e, f, g)").ok());
  std::optional<int> absent;
  auto w = c->execute(ctx, "INSERT INTO t VALUES (?,?,?,?,?,?,?)",
                      std::vector<Arg>{int64_t{1} << 40, 2.5, "text", true, nullptr, absent, Blob{std::string("\0x", 2)}});
  ASSERT_TRUE(w.ok()) << w.error().text();
  EXPECT_EQ(w->changes, 1);
  EXPECT_EQ(w->lastInsertId, 1);
  auto rows = c->query(ctx, "SELECT a, b, c, d, e, f, g FROM t");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));
  const auto& r = rows->rows[0];
  EXPECT_EQ(r[0], Value(int64_t{1} << 40));
  EXPECT_EQ(r[1], Value(2.5));
  EXPECT_EQ(r[2], Value(std::string("text")));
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
  const auto* e = as<SqliteError>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->primaryCode, 19);
  EXPECT_EQ(e->extendedCode, 1299);
  EXPECT_EQ(r.error().text(), "sqlite: NOT NULL constraint failed: t.v (code 1299)");
}

TEST(ConnectionTest, TransactionRollsBackAtFailingStatement) {
  TempDir dir;
  auto c = openAt(dir / "t.db");
  Context ctx = Context::background();
  ASSERT_TRUE(c->execute(ctx, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL)").ok());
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
  EXPECT_EQ(se->position, 3);
  EXPECT_EQ(err.text().rfind("sqlite: statement 3: sqlite: NOT NULL constraint failed: t.v", 0), 0u) << err.text();
  auto n = c->query(ctx, "SELECT count(*) FROM t");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->rows[0][0], Value(int64_t{0}));

  // The connection is usable afterwards and a good list commits with its results.
  auto res = c->transactionResults(ctx, std::span<const Statement>(list, 2));
  ASSERT_TRUE(res.ok()) << res.error().text();
  ASSERT_EQ(res->size(), 2u);
  EXPECT_EQ((*res)[1].lastInsertId, 2);
  EXPECT_FALSE(c->transaction(ctx, {}));
}

TEST(ConnectionTest, CancellationInterruptsARunningStatement) {
  TempDir dir;
  auto c = openAt(dir / "c.db");
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.cancel();
  });
  // Runs for a very long time unless interrupted.
  auto r = c->query(ctx,
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().text();
  // An already cancelled context fails before the statement.
  auto again = c->query(ctx, "SELECT 1");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(is(again.error(), ErrCanceled));
  EXPECT_TRUE(c->query(Context::background(), "SELECT 1").ok());
}

TEST(ConnectionTest, CloseInterruptsWaitsAndIsRepeatable) {
  TempDir dir;
  auto c = openAt(dir / "x.db");
  Error running;
  std::thread t([&] {
    auto r = c->query(Context::background(),
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
    running = r.ok() ? Error() : r.error();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(c->close());
  t.join();
  EXPECT_TRUE(is(running, ErrDatabaseClosed)) << running.text();
  auto r = c->query(Context::background(), "SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrDatabaseClosed));
  EXPECT_TRUE(is(c->transaction(Context::background(), std::vector<Statement>{{"SELECT 1", {}}}), ErrDatabaseClosed));
  EXPECT_FALSE(c->close());
}

TEST(ConnectionTest, CloseDuringATransactionRollsItBack) {
  TempDir dir;
  const std::string path = dir / "r.db";
  auto c = openAt(path);
  ASSERT_TRUE(c->execute(Context::background(), "CREATE TABLE t(x)").ok());
  Error err;
  std::thread t([&] {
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
  EXPECT_FALSE(Connection::open(Context::background(), dir / "folder/real.db").ok());
}

}  // namespace
}  // namespace dovira::store::sqlite
