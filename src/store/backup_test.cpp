/*
 * Checks manual backups and exported snapshots on real database files in temporary folders. The
 * backup tests fill a store, back it up and inspect the backups folder for the right copy,
 * rotation to twenty files and no leftovers on failure. Several then use the store or a second
 * connection, since a backup locks the database and must release it on success and failure alike.
 * The snapshot tests redirect TMPDIR, so export folders can be counted without meeting those of
 * other processes.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "store/db.h"
#include "store/testutil.h"

namespace dovira::store {
namespace {

using testing::TempDir;

// Returns bare names in sorted order, because directory iteration has no fixed order and the tests
// compare whole lists. A folder that cannot be opened, such as one not made yet, gives an empty
// list through the error code instead of an exception.
std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Applies the same prefix and suffix test as the rotation does for this database name. A name
// ending in ".db.tmp" does not count, so leftovers need a check of the full listing.
std::vector<std::string> manualBackups(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& n : listDir(dir)) {
    if (n.rfind("dovira.db-manual-v", 0) == 0 && n.size() > 3 && n.substr(n.size() - 3) == ".db") out.push_back(n);
  }
  return out;
}

// The stream is a temporary that closes at the end of its statement. The time is set after that,
// or the write would replace it with the current time.
void touch(const std::string& path, time_t mtime) {
  std::ofstream(path) << "x";
  struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// Uses EXPECT because gtest's fatal assertions return without a value, which a function returning
// a Store does not allow.
Store openStore(const std::string& path) {
  auto s = Store::Open(Context::background(), path);
  EXPECT_TRUE(s.ok()) << s.error().text();
  return std::move(*s);
}

// Adds rows in one transaction, each holding one repeated letter, so the file size can be steered
// by rows times bytes. Keys start again at k0 on every call.
void fill(Store& s, int rows, size_t bytes) {
  std::vector<Statement> list;
  for (int i = 0; i < rows; ++i) {
    list.push_back({"INSERT INTO ai_cache(key, provider, result, created_at) VALUES (?, 'p', ?, 0)",
                    {"k" + std::to_string(i), std::string(bytes, static_cast<char>('a' + i % 26))}});
  }
  // An Error is true on failure, so ASSERT_FALSE here and below means that the call succeeded.
  ASSERT_FALSE(s.transaction(Context::background(), list));
}

TEST(BackupTest, ManualBackupIsAVerifiedCopy) {
  TempDir dir;
  Store s = openStore(dir / "dovira.db");
  fill(s, 10, 1000);
  auto p = s.Backup(Context::background());
  ASSERT_TRUE(p.ok()) << p.error().text();
  const std::string name = std::filesystem::path(*p).filename().string();
  EXPECT_EQ(std::filesystem::path(*p).parent_path().string(), dir / "backups");
  // The number after "v" is the file's user_version, so this expectation changes together with the
  // schema version.
  EXPECT_EQ(name.rfind("dovira.db-manual-v7-", 0), 0u) << name;
  EXPECT_EQ(testing::modeOf(*p), 0600u);
  // The backup copies the file's bytes instead of rebuilding the database through SQL, so the
  // hashes match. This has to be compared before the inserts below change the original.
  EXPECT_EQ(testing::fileHash(*p), testing::fileHash(dir / "dovira.db"));
  // The store is usable afterwards and other connections can write again.
  sqlite::OpenOptions opts;
  // A short wait makes a lock left behind by the backup show up as a quick failure of the insert.
  opts.busyTimeout = std::chrono::milliseconds(200);
  auto other = sqlite::Connection::open(Context::background(), dir / "dovira.db", opts);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE((*other)->execute(Context::background(), "INSERT INTO word_stat(word) VALUES ('w')").ok());
  EXPECT_TRUE(s.execute(Context::background(), "INSERT INTO word_stat(word) VALUES ('v')").ok());
}

TEST(BackupTest, RotationKeepsTwentyAndTouchesNothingElse) {
  TempDir dir;
  Store s = openStore(dir / "dovira.db");
  const std::string b = dir / "backups";
  ASSERT_EQ(::mkdir(b.c_str(), 0700), 0);
  // Each file is one second newer than the one before, and all are far older than the copy about
  // to be made, so the deletion order is known.
  for (int i = 0; i < 25; ++i) touch(b + "/dovira.db-manual-v6-" + std::to_string(1000 + i) + ".db", 1000000 + i);
  // Near misses of the rotated name pattern: a migration backup, an unfinished copy, an unrelated
  // file and another database's backup. Their time of 1 makes them the oldest, so they would go
  // first if rotation counted them.
  const std::vector<std::string> others = {"dovira.db-v5-to-v6-1.db", "dovira.db-manual-v6-7.db.tmp", "notes.txt",
                                           "other.db-manual-v6-1.db"};
  for (const auto& o : others) touch(b + "/" + o, 1);
  auto p = s.Backup(Context::background());
  ASSERT_TRUE(p.ok()) << p.error().text();
  auto kept = manualBackups(b);
  EXPECT_EQ(kept.size(), 20u);
  EXPECT_NE(std::find(kept.begin(), kept.end(), std::filesystem::path(*p).filename().string()), kept.end());
  for (int i = 0; i < 25; ++i) {
    bool present = testing::exists(b + "/dovira.db-manual-v6-" + std::to_string(1000 + i) + ".db");
    // The new copy takes one of the twenty places, leaving 19 for old ones. 25 - 19 = 6 files go,
    // numbers 0 to 5.
    EXPECT_EQ(present, i >= 6) << i;
  }
  for (const auto& o : others) EXPECT_TRUE(testing::exists(b + "/" + o)) << o;
}

TEST(BackupTest, EqualTimesRotateInByteOrder) {
  TempDir dir;
  Store s = openStore(dir / "dovira.db");
  const std::string b = dir / "backups";
  ASSERT_EQ(::mkdir(b.c_str(), 0700), 0);
  // With equal times only the name decides. Twenty old files and 19 places mean one deletion,
  // which falls on the lowest name, the one numbered 50.
  for (int i = 0; i < 20; ++i) touch(b + "/dovira.db-manual-v6-" + std::to_string(50 + i) + ".db", 5000);
  ASSERT_TRUE(s.Backup(Context::background()).ok());
  EXPECT_FALSE(testing::exists(b + "/dovira.db-manual-v6-50.db"));
  EXPECT_TRUE(testing::exists(b + "/dovira.db-manual-v6-51.db"));
  EXPECT_EQ(manualBackups(b).size(), 20u);
}

// A backup whose rotation cannot delete an old copy fails as a whole: the new copy is not left
// behind under its final name.
TEST(BackupTest, FailedRotationLeavesNoNewBackup) {
  TempDir dir;
  Store s = openStore(dir / "dovira.db");
  const std::string b = dir / "backups";
  ASSERT_EQ(::mkdir(b.c_str(), 0700), 0);
  // Twenty old files force exactly one deletion, and number 100 has the earliest time, so rotation
  // must try the file made immutable below.
  for (int i = 0; i < 20; ++i) touch(b + "/dovira.db-manual-v6-" + std::to_string(100 + i) + ".db", 1000 + i);
  const std::string oldest = b + "/dovira.db-manual-v6-100.db";
  // An immutable file cannot be deleted, not even by root; without the capability, skip.
  auto setImmutable = [&](bool on) {
    int fd = ::open(oldest.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // The current flags are read first and only one bit is changed, so the file's other attributes
    // stay as they were.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  };
  if (!setImmutable(true)) GTEST_SKIP() << "cannot make a file immutable here";
  const auto before = listDir(b);
  auto p = s.Backup(Context::background());
  // Cleared before any assertion: a failing ASSERT leaves the test at once, and the temporary
  // folder could not be deleted with an immutable file inside.
  setImmutable(false);
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().text().find("dovira.db-manual-v6-100.db"), std::string::npos) << p.error().text();
  // The copy had already received its final name when rotation failed, so an unchanged listing
  // shows that it was taken away again.
  EXPECT_EQ(listDir(b), before);
  EXPECT_TRUE(s.query(Context::background(), "SELECT 1").ok());
}

TEST(BackupTest, LinkedBackupsFolderIsRefused) {
  TempDir dir;
  Store s = openStore(dir / "dovira.db");
  const std::string elsewhere = dir / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  // More than the limit on purpose. If the link were followed, the backup would add one file and
  // delete three, leaving 20 in place of the 22 expected below.
  for (int i = 0; i < 22; ++i) touch(elsewhere + "/dovira.db-manual-v6-" + std::to_string(i) + ".db", 100 + i);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (dir / "backups").c_str()), 0);
  auto p = s.Backup(Context::background());
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(is(p.error(), ErrUnsafeBackupDir)) << p.error().text();
  EXPECT_EQ(listDir(elsewhere).size(), 22u);
  // A plain file in its place is refused as well.
  ASSERT_EQ(::unlink((dir / "backups").c_str()), 0);
  touch(dir / "backups", 1);
  EXPECT_TRUE(is(s.Backup(Context::background()).error(), ErrUnsafeBackupDir));
  EXPECT_TRUE(s.query(Context::background(), "SELECT 1").ok());
}

// A damaged database makes every backup fail; none of the good backups may be lost to rotation.
TEST(BackupTest, FailingBackupsNeverEraseGoodOnes) {
  // One way to harm a database file, with the text that the resulting backup error must begin
  // with.
  struct Damage {
    const char* name;
    std::function<void(const std::string& path)> apply;
    std::string wantPrefix;
  };
  const std::vector<Damage> damages = {
      {"index out of step with its table",
       [](const std::string& path) {
         auto c = sqlite::Connection::open(Context::background(), path);
         ASSERT_TRUE(c.ok());
         // SQLite refuses direct updates of sqlite_schema unless this is on.
         ASSERT_TRUE((*c)->execute(Context::background(), "PRAGMA writable_schema=ON").ok());
         // The index still holds the values of column a (1, 2, 3), but its definition now names
         // column b (101, 102, 103). The integrity check looks for the b values and reports the
         // rows as missing from the index.
         ASSERT_TRUE((*c)->execute(Context::background(),
                                   "UPDATE sqlite_schema SET sql='CREATE INDEX junk_a ON junk(b)' WHERE name='junk_a'")
                         .ok());
         ASSERT_FALSE((*c)->close());
       },
       "backup failed integrity_check: [[row 1 missing from index junk_a] [row 2 missing from index junk_a]"},
      {"overwritten page",
       [](const std::string& path) {
         // Writes straight to the file, past SQLite. The offset is the middle rounded down to a
         // multiple of 4096: with 100 such blocks, 100 / 2 = 50 and the junk starts at 50 * 4096 =
         // 204800.
         const off_t size = static_cast<off_t>(std::filesystem::file_size(path));
         int fd = ::open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         std::string junk(4096, '\xA5');
         ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), (size / 4096 / 2) * 4096), 4096);
         ::close(fd);
       },
       ""},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    TempDir dir;
    const std::string path = dir / "dovira.db";
    Store s = openStore(path);
    // About 400 KB of row data, so the file has many pages and its middle lies well away from the
    // header.
    fill(s, 200, 2000);
    ASSERT_TRUE(s.execute(Context::background(), "CREATE TABLE junk(a, b)").ok());
    ASSERT_TRUE(s.execute(Context::background(), "CREATE INDEX junk_a ON junk(a)").ok());
    ASSERT_TRUE(s.execute(Context::background(), "INSERT INTO junk VALUES (1, 101), (2, 102), (3, 103)").ok());
    // Fills the limit exactly, so rotating before the new copy is verified would cost one good
    // backup per round.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(s.Backup(Context::background()).ok());
    const std::string b = dir / "backups";
    auto good = manualBackups(b);
    ASSERT_EQ(good.size(), 20u);
    std::vector<std::string> hashes;
    for (auto& g : good) hashes.push_back(testing::fileHash(b + "/" + g));

    damage.apply(path);
    for (int round = 0; round < 3; ++round) {
      auto p = s.Backup(Context::background());
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().text().rfind(damage.wantPrefix, 0), 0u) << p.error().text();
    }
    EXPECT_EQ(manualBackups(b), good);
    // The full listing also sees ".tmp" files, which manualBackups leaves out.
    EXPECT_EQ(listDir(b).size(), 20u) << "no temporary copy is left behind";
    for (size_t i = 0; i < good.size(); ++i) EXPECT_EQ(testing::fileHash(b + "/" + good[i]), hashes[i]);
  }
}

TEST(BackupTest, CancelledCopyLeavesNothingAndUnlocks) {
  TempDir dir;
  const std::string path = dir / "dovira.db";
  Store s = openStore(path);
  // 48 rows of 1 MiB make at least 1536 chunks of 32 KiB. The copy loop looks at the context
  // before each chunk, so the watcher has time to cancel midway.
  fill(s, 48, 1 << 20);
  Context ctx = Context::background().withCancel();
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    // Cancel as soon as the temporary copy appears.
    while (!stop.load()) {
      // The folder may not exist yet when polling starts; listDir then returns nothing and the
      // loop goes on.
      for (auto& n : listDir(dir / "backups")) {
        if (n.size() > 4 && n.substr(n.size() - 4) == ".tmp") {
          ctx.cancel();
          return;
        }
      }
    }
  });
  auto p = s.Backup(ctx);
  // Ends the watcher if it never saw a temporary copy. The join comes before the assertions,
  // because destroying a thread that is still joinable ends the program.
  stop = true;
  watcher.join();
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(is(p.error(), ErrCanceled)) << p.error().text();
  EXPECT_TRUE(listDir(dir / "backups").empty());
  sqlite::OpenOptions opts;
  opts.busyTimeout = std::chrono::milliseconds(200);
  auto other = sqlite::Connection::open(Context::background(), path, opts);
  ASSERT_TRUE(other.ok());
  // The cancelled backup must still have unlocked the file; the release runs under a time limit of
  // its own, not under the cancelled context.
  EXPECT_TRUE((*other)->execute(Context::background(), "INSERT INTO word_stat(word) VALUES ('w')").ok());

  // A context cancelled beforehand is refused before any lock is taken or file made.
  Context done = Context::background().withCancel();
  done.cancel();
  EXPECT_TRUE(is(s.Backup(done).error(), ErrCanceled));
}

TEST(BackupTest, ClosedStore) {
  TempDir dir;
  Store s = openStore(dir / "dovira.db");
  ASSERT_FALSE(s.Close());
  EXPECT_TRUE(is(s.Backup(Context::background()).error(), ErrDatabaseClosed));
}

// Points TMPDIR at a private folder, which is where ExportSnapshot gets its parent folder from.
// The database lives in a second one, so its files never mix with the exports. The environment
// belongs to the whole process, so these tests cannot run on parallel threads within it.
class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    // Copied now, because the setenv below may invalidate the pointer that getenv returned.
    if (old) oldTmp_ = old;
    hadTmp_ = old != nullptr;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    // The flag tells a variable that was unset from one set to an empty string, so either state is
    // restored.
    if (hadTmp_) {
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Matches by name alone, so a plain file with the prefix is listed too.
  std::vector<std::string> exportFolders() {
    std::vector<std::string> out;
    for (auto& n : listDir(tmp_.path())) {
      if (n.rfind("dovira-export-", 0) == 0) out.push_back(n);
    }
    return out;
  }
  TempDir tmp_;
  TempDir data_;
  std::string oldTmp_;
  bool hadTmp_ = false;
};

TEST_F(SnapshotTest, IsAPrivateCopyUntilCleanedUp) {
  Store s = openStore(data_ / "dovira.db");
  fill(s, 3, 10);
  auto snap = s.ExportSnapshot(Context::background());
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  auto folders = exportFolders();
  ASSERT_EQ(folders.size(), 1u);
  // The snapshot keeps its folder's resolved path, so this equality needs a temporary path without
  // links.
  EXPECT_EQ((*snap)->dir(), tmp_ / folders[0]);
  EXPECT_EQ(testing::modeOf((*snap)->dir()), 0700u);
  auto files = listDir((*snap)->dir());
  // The lock file and the database copy, and nothing else while the snapshot is open. The dot
  // sorts before letters, so ".lock" comes first.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], ".lock");
  EXPECT_EQ(files[1].rfind("snapshot-", 0), 0u);

  // Changing the source after the export must not reach the copy, which still counts 3 rows.
  ASSERT_TRUE(s.execute(Context::background(), "DELETE FROM ai_cache").ok());
  auto n = (*snap)->store().query(Context::background(), "SELECT count(*) FROM ai_cache");
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(n->rows[0][0], Value(int64_t{3}));
  EXPECT_FALSE(testing::exists(data_ / "backups")) << "a snapshot is no manual backup";

  EXPECT_FALSE((*snap)->cleanup());
  EXPECT_TRUE(exportFolders().empty());
  // A repeated clean-up returns at once without an error.
  EXPECT_FALSE((*snap)->cleanup());
  EXPECT_TRUE(s.query(Context::background(), "SELECT 1").ok());
}

// Opening sweeps what killed exports and backups left: only what no live process holds.
TEST_F(SnapshotTest, OpenRemovesStaleLeftoversOnly) {
  // All leftovers must be in place before the store is opened, since opening is what sweeps them.
  const std::string backups = data_ / "backups";
  ASSERT_EQ(::mkdir(backups.c_str(), 0700), 0);
  touch(backups + "/dovira.db-manual-v6-1.db.tmp", 100);           // stale: removed
  touch(backups + "/dovira.db-v5-to-v6-2.db.tmp", 100);            // stale: removed
  touch(backups + "/dovira.db-manual-v6-3.db.tmp", 100);           // held below: kept
  touch(backups + "/other.db-manual-v6-4.db.tmp", 100);            // another database's: kept
  touch(data_ / "target", 100);
  ASSERT_EQ(::symlink((data_ / "target").c_str(), (backups + "/dovira.db-x-5.db.tmp").c_str()), 0);  // a link: kept
  int held = ::open((backups + "/dovira.db-manual-v6-3.db.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A flock lock belongs to the open file description. The sweep opens the file anew, so it meets
  // this lock although both run in the same process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  const std::string stale = tmp_ / "dovira-export-1";  // killed before its lock file existed
  ASSERT_EQ(::mkdir(stale.c_str(), 0700), 0);
  touch(stale + "/snapshot-1.db", 100);
  const std::string unlocked = tmp_ / "dovira-export-2";  // its process is gone
  ASSERT_EQ(::mkdir(unlocked.c_str(), 0700), 0);
  touch(unlocked + "/.lock", 100);
  touch(tmp_ / "dovira-export-3", 100);  // not a folder: not ours

  Store s = openStore(data_ / "dovira.db");
  auto live = s.ExportSnapshot(Context::background());
  ASSERT_TRUE(live.ok()) << live.error().text();
  EXPECT_EQ(listDir(backups), (std::vector<std::string>{"dovira.db-manual-v6-3.db.tmp", "dovira.db-x-5.db.tmp",
                                                        "other.db-manual-v6-4.db.tmp"}));
  // The link's target must survive as well: the sweep opens names without following links and
  // skips this one.
  EXPECT_TRUE(testing::exists(data_ / "target"));
  auto folders = exportFolders();
  std::vector<std::string> want = {"dovira-export-3", std::filesystem::path((*live)->dir()).filename().string()};
  // The live folder ends in a random number that may sort before or after "dovira-export-3", so
  // the expected list is sorted like the actual one.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(folders, want);
  // A second open keeps the live snapshot; the temporary goes once its holder is gone.
  ::close(held);
  ASSERT_FALSE(s.Close());
  Store again = openStore(data_ / "dovira.db");
  EXPECT_EQ(exportFolders(), folders);
  // Closing the descriptor released the lock, so number 3 now counts as stale and is removed.
  EXPECT_EQ(listDir(backups), (std::vector<std::string>{"dovira.db-x-5.db.tmp", "other.db-manual-v6-4.db.tmp"}));
  EXPECT_FALSE((*live)->cleanup());
}

TEST_F(SnapshotTest, FailedSnapshotLeavesNoFolder) {
  Store s = openStore(data_ / "dovira.db");
  Context done = Context::background().withCancel();
  done.cancel();
  // The folder and its lock file are created before the backup notices the cancelled context, so
  // the export has something to remove on this path.
  auto snap = s.ExportSnapshot(done);
  ASSERT_FALSE(snap.ok());
  EXPECT_TRUE(is(snap.error(), ErrCanceled));
  EXPECT_TRUE(exportFolders().empty());
  {
    // Leaving the block runs the Snapshot destructor, which does the clean-up by itself.
    auto again = s.ExportSnapshot(Context::background());
    ASSERT_TRUE(again.ok());
  }  // dropped without an explicit clean-up
  EXPECT_TRUE(exportFolders().empty());
}

}  // namespace
}  // namespace dovira::store
