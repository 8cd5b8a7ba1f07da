// Processes killed during a backup or an export leave a partial copy or a snapshot folder behind;
// the next open removes them, but never what a live process still holds. Runs in its own
// executable: it forks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "store/db.h"
#include "store/testutil.h"

namespace dovira::store {
namespace {

using testing::TempDir;

std::vector<std::string> namesIn(const std::string& dir, const std::string& suffix, const std::string& prefix = "") {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    // The size test comes first because the subtraction in the comparison would wrap around for a
    // name shorter than the suffix.
    if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0 &&
        n.rfind(prefix, 0) == 0) {
      out.push_back(n);
    }
  }
  return out;
}

// SIGKILL cannot be caught, so the child gets no chance to clean up. Once waitpid has returned,
// the child's descriptors are closed and its flocks are gone. A child that had already ended
// through one of its _exit calls fails the last check, which prints its exit code.
void killAndReap(pid_t pid) {
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own with " << WEXITSTATUS(status);
}

// Waits (generously) until `done` holds; false when it never did.
bool waitFor(const std::function<bool()>& done) {
  // 60000 rounds of at least 1 ms each give a limit of a minute or more.
  for (int i = 0; i < 60000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(LeftoversTest, BackupKilledMidCopyLeavesNothingAfterTheNextOpen) {
  TempDir dir;
  const std::string path = dir / "dovira.db";
  {
    auto s = Store::Open(Context::background(), path);
    ASSERT_TRUE(s.ok()) << s.error().text();
    // Large enough that most of a backup's time is spent copying and checking the temporary.
    ASSERT_TRUE(s->execute(Context::background(),
                           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<3999) "
                           "INSERT INTO ai_cache SELECT 'k'||i,'p','\"'||hex(randomblob(4000))||'\"',0 FROM n")
                    .ok());
    // Closed before the forks below, since an SQLite connection must not be carried into a child
    // process.
    ASSERT_FALSE(s->Close());
  }
  const std::string backups = dir / "backups";
  bool caught = false;
  // A kill can land between two copies and leave nothing behind, so up to 20 children are tried
  // until one leaves a partial file.
  for (int round = 0; round < 20 && !caught; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = Store::Open(Context::background(), path);
      // _exit rather than exit, so that the child does not run the parent's exit handlers or flush
      // its copied output buffers.
      if (!s) ::_exit(2);
      for (;;) {
        if (!s->Backup(Context::background())) ::_exit(3);
      }
    }
    bool seen = waitFor([&] { return !namesIn(backups, ".db.tmp").empty(); });
    killAndReap(pid);
    ASSERT_TRUE(seen) << "no backup ever started";
    // Looked at again once the child is dead: the copy seen above may have been finished and
    // renamed before the kill landed.
    caught = !namesIn(backups, ".db.tmp").empty();
  }
  ASSERT_TRUE(caught) << "no kill landed during a copy";

  auto s = Store::Open(Context::background(), path);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_TRUE(namesIn(backups, ".db.tmp").empty());
  // Every backup under a final name is whole.
  for (const auto& name : namesIn(backups, ".db")) {
    auto b = Store::Open(Context::background(), backups + "/" + name);
    ASSERT_TRUE(b.ok()) << name << ": " << b.error().text();
    auto check = b->query(Context::background(), "PRAGMA integrity_check");
    ASSERT_TRUE(check.ok());
    EXPECT_EQ(check->rows[0][0], Value(std::string("ok"))) << name;
  }
}

TEST(LeftoversTest, LiveSnapshotOfAnotherProcessIsKeptAndGoesWithIt) {
  TempDir tmp, data;
  const char* old = std::getenv("TMPDIR");
  // Copied at once, because the setenv below may invalidate the pointer from getenv; afterwards
  // `old` only tells whether the variable was set.
  const std::string oldTmp = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  // The child writes one byte when its snapshot exists, which spares the parent from polling.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    auto s = Store::Open(Context::background(), data / "child.db");
    if (!s) ::_exit(2);
    auto snap = s->ExportSnapshot(Context::background());
    if (!snap) ::_exit(3);
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) ::_exit(4);
    // Keeps `snap` in scope and the process alive, so the snapshot stays locked until the kill.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // The parent's own write end is closed by now, so a child that exits early makes this read
  // return 0 instead of blocking forever.
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the child made no snapshot";
  ::close(ready[0]);
  ASSERT_EQ(namesIn(tmp.path(), "", "dovira-export-").size(), 1u);

  {
    // Opens a different database from the child's: the snapshot sweep covers the shared temporary
    // folder, not just one database's files.
    auto s = Store::Open(Context::background(), data / "dovira.db");
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(namesIn(tmp.path(), "", "dovira-export-").size(), 1u) << "a live snapshot was removed";
  }
  killAndReap(pid);
  {
    // The same open as before, but the lock died with the child, so this time the folder must go.
    auto s = Store::Open(Context::background(), data / "dovira.db");
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_TRUE(namesIn(tmp.path(), "", "dovira-export-").empty());
  }
  if (old) {
    ::setenv("TMPDIR", oldTmp.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace dovira::store
