/*
 * Exercises the store through its public calls against real files in a temporary folder. The
 * opening tests check which paths are refused, what is created on disk and how the path is
 * resolved. The later ones check the errors that reach a caller after closing, after a change that
 * hits no row and after a failed statement list. The last one drives the process-wide lock
 * directly from several threads. An `Error` converts to true when it holds an error, so
 * `EXPECT_FALSE` on a call means that it succeeded.
 */
#include "store/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "store/testutil.h"

namespace dovira::store {
namespace {

using testing::TempDir;

// A `Store` cannot be copied, since it owns its connection through a `unique_ptr`, so it is moved
// out of the result.
Store openStore(const std::string& path) {
  auto s = Store::Open(Context::background(), path);
  EXPECT_TRUE(s.ok()) << s.error().text();
  return std::move(*s);
}

// Gives the first column of the first row, which must be an integer, because `std::get` throws on
// another type. A failed query or an empty result gives -1, which matches none of the counts
// expected here.
int64_t scalar(Store& s, const std::string& sql, const std::vector<Arg>& args = {}) {
  auto r = s.query(Context::background(), sql, args);
  EXPECT_TRUE(r.ok()) << sql << ": " << r.error().text();
  if (!r.ok() || r->rows.empty()) return -1;
  return std::get<int64_t>(r->rows[0][0]);
}

TEST(StoreOpenTest, RefusesPathsThatAreNoDatabaseFile) {
  TempDir dir;
  Context ctx = Context::background();
  for (const char* p : {"", ":memory:"}) {
    auto s = Store::Open(ctx, p);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(is(s.error(), ErrPathRequired));
    EXPECT_EQ(s.error().text(), "store: a database file path is required");
  }
  // The in-memory name must not end up as an ordinary file in the working directory either.
  EXPECT_FALSE(testing::exists(":memory:"));

  ASSERT_EQ(::mkdir((dir / "folder.db").c_str(), 0700), 0);
  {
    // The inner scope closes this store at once; only the valid file is needed, as the target of
    // the link below.
    Store real = openStore(dir / "real.db");
  }
  ASSERT_EQ(::symlink((dir / "real.db").c_str(), (dir / "link.db").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo.db").c_str(), 0600), 0);
  // `Store::open` looks at the name with `lstat`, so the link is refused even though it leads to a
  // good database, and the fifo is refused before an open could block on it.
  for (const char* name : {"folder.db", "link.db", "fifo.db"}) {
    auto s = Store::Open(ctx, dir / name);
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_TRUE(is(s.error(), ErrNotRegularFile)) << name << ": " << s.error().text();
  }

  Context cancelled = ctx.withCancel();
  cancelled.cancel();
  auto s = Store::Open(cancelled, dir / "sub/never.db");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(is(s.error(), ErrCanceled));
  // Cancellation is checked before the folders are made, so a cancelled open leaves no trace.
  EXPECT_FALSE(testing::exists(dir / "sub"));
}

TEST(StoreOpenTest, CreatesFolderFileAndSchema) {
  TempDir dir;
  const std::string path = dir / "a/b/dovira.db";
  Store s = openStore(path);
  EXPECT_EQ(testing::modeOf(dir / "a"), 0700u);
  EXPECT_EQ(testing::modeOf(dir / "a/b"), 0700u);
  EXPECT_EQ(testing::modeOf(path), 0600u);
  // The version and the row count both follow the built-in migrations, so adding one changes both
  // numbers, and perhaps the schema counts below.
  EXPECT_EQ(scalar(s, "PRAGMA user_version"), 7);
  EXPECT_EQ(scalar(s, "SELECT count(*) FROM schema_migration"), 7);
  // SQLite keeps this setting per connection, so it has to be asked through the store under test.
  EXPECT_EQ(scalar(s, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(scalar(s, "SELECT count(*) FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite_%'"), 14);
  EXPECT_EQ(scalar(s, "SELECT count(*) FROM sqlite_schema WHERE type='index' AND name LIKE 'idx_%'"), 15);
  EXPECT_EQ(scalar(s, "SELECT count(*) FROM sqlite_schema WHERE type='trigger'"), 6);
  // A new empty file is not backed up.
  EXPECT_FALSE(testing::exists(dir / "a/b/backups"));
  auto mode = s.query(Context::background(), "PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ(mode->rows[0][0], Value(std::string("delete")));
}

TEST(StoreOpenTest, RelativePathIsMadeAbsolute) {
  TempDir dir;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto s = Store::Open(Context::background(), "rel/dovira.db");
  // The old directory is restored before any assertion on the result can leave the test, or later
  // tests would run inside a deleted folder.
  EXPECT_EQ(::chdir(old), 0);
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto list = s->query(Context::background(), "PRAGMA database_list");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(std::get<std::string>(list->rows[0][2]).front(), '/');
}

TEST(StoreOpenTest, LinkedFolderOnThePathIsFine) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "home").c_str()), 0);
  auto s = Store::Open(Context::background(), dir / "home/data/dovira.db");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_TRUE(testing::exists(dir / "real/data/dovira.db"));
  auto b = s->Backup(Context::background());
  ASSERT_TRUE(b.ok()) << b.error().text();
  // `rfind` with position 0 tests for a prefix: the backup path names the real folder, not the
  // link `home`.
  EXPECT_EQ(b->rfind(dir / "real/data/backups/", 0), 0u) << *b;
}

TEST(StoreTest, CloseIsFinalAndRepeatable) {
  TempDir dir;
  Store s = openStore(dir / "dovira.db");
  EXPECT_FALSE(s.Close());
  // `Close` keeps the connection object, so this error comes from the closed connection and not
  // from the null check in `Store`.
  auto r = s.query(Context::background(), "SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrDatabaseClosed));
  EXPECT_EQ(r.error().text(), "sqlite: database is closed");
  EXPECT_TRUE(is(s.execute(Context::background(), "SELECT 1").error(), ErrDatabaseClosed));
  // The list needs a statement, because an empty one succeeds before the connection is looked at.
  const Statement one[] = {{"SELECT 1", {}}};
  EXPECT_TRUE(is(s.transaction(Context::background(), one), ErrDatabaseClosed));
  EXPECT_FALSE(s.Close());
}

TEST(StoreTest, ChangeOneReportsNotFound) {
  TempDir dir;
  Store s = openStore(dir / "dovira.db");
  Context ctx = Context::background();
  ASSERT_FALSE(s.changeOne(ctx,
                           "INSERT INTO word_stat(word, errors, seen) VALUES (?, 0, 1)", {"hello"}));
  EXPECT_FALSE(s.changeOne(ctx, "UPDATE word_stat SET seen = seen + 1 WHERE word = ?", {"hello"}));
  Error e = s.changeOne(ctx, "DELETE FROM word_stat WHERE word = ?", {"absent"});
  EXPECT_TRUE(is(e, ErrNotFound)) << e.text();
}

TEST(StoreTest, GuardStatementRollsBackTheList) {
  TempDir dir;
  Store s = openStore(dir / "dovira.db");
  Context ctx = Context::background();
  // The third statement is a guard: source `s2` does not exist, so its SELECT yields one row with
  // a NULL text, which the NOT NULL column rejects. Had `s2` existed, it would have inserted
  // nothing.
  const Statement list[] = {
      {"INSERT INTO source(id,kind,title,duration_ms,audio_path,audio_format,transcript_origin,status,created_at) "
       "VALUES ('s1','local','t',1,'a','wav','file','ready',1)",
       {}},
      {"INSERT INTO word_stat(word) VALUES ('x')", {}},
      {"INSERT INTO segment(id,source_id,idx,start_ms,end_ms,text) SELECT '',?,0,0,0,NULL "
       "WHERE NOT EXISTS(SELECT 1 FROM source WHERE id=?)",
       {"s2", "s2"}},
  };
  Error err = s.transaction(ctx, list);
  ASSERT_TRUE(err);
  EXPECT_TRUE(isGuardFailure(err, "segment.text")) << err.text();
  const auto* se = as<StatementError>(err);
  ASSERT_NE(se, nullptr);
  // Positions count from 1, so the guard is number 3.
  EXPECT_EQ(se->position, 3);
  const auto* sq = as<SqliteError>(err);
  ASSERT_NE(sq, nullptr);
  EXPECT_EQ(sq->message, "NOT NULL constraint failed: segment.text");
  EXPECT_EQ(scalar(s, "SELECT count(*) FROM source"), 0);
  EXPECT_EQ(scalar(s, "SELECT count(*) FROM word_stat"), 0);
}

// Readers share the lock; an exclusive request waits for them and holds back later readers.
TEST(StoreLockTest, BackupWaitsForReadersAndHoldsBackNewOnes) {
  TempDir dir;
  Store s = openStore(dir / "dovira.db");
  RWLock& lock = databaseLock();
  // Two readers in the middle of their statements.
  lock.lock_shared();
  lock.lock_shared();
  // Must run before the backup thread starts. Later, this query would queue behind the exclusive
  // request, which itself waits for the two shared holds of this same thread.
  EXPECT_TRUE(s.query(Context::background(), "SELECT 1").ok()) << "a third reader still proceeds";

  std::atomic<bool> backupDone{false}, readDone{false};
  std::atomic<int> order{0};
  int backupAt = 0, readAt = 0;
  std::thread backup([&] {
    auto r = s.Backup(Context::background());
    EXPECT_TRUE(r.ok()) << r.error().text();
    backupAt = ++order;
    backupDone = true;
  });
  // Gives the backup time to queue for the lock; the reader's check below relies on it waiting
  // there already.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(backupDone.load());
  std::thread reader([&] {
    EXPECT_TRUE(s.query(Context::background(), "SELECT 1").ok());
    readAt = ++order;
    readDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // From the first thread to the joins only non-fatal checks are used: an early return would
  // destroy a joinable `std::thread`, which ends the process.
  EXPECT_FALSE(readDone.load()) << "a reader that came after the backup request must wait";
  // Both holds must go before the joins, or the two threads would never finish.
  lock.unlock_shared();
  lock.unlock_shared();
  backup.join();
  reader.join();
  // The order counters are bumped after each side released the lock, so they may race; the
  // hold-back itself is what the check above proves.
  (void)backupAt;
  (void)readAt;
}

}  // namespace
}  // namespace dovira::store
