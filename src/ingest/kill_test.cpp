// A child process imports in a loop and is killed with SIGKILL at random moments. After each
// kill the next start must show every job done, or failed and retryable; the database must pass
// its integrity check; and a retry must finish every failed job.
//
// CI runs a few trials; DOVIRA_KILL_TRIALS=200 runs a long loop by hand.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <thread>

#include "ingest/manager.h"
#include "ingest/testutil.h"

extern char** environ;

namespace dovira::ingest {
namespace {

using testing::TempDir;
using testing::writeAll;

// Builds a silent mono 16-bit WAV of the given length at 16000 samples a second. For 3000 ms that
// is 3000 * 16000 / 1000 * 2 = 96000 data bytes, and the RIFF size field holds 36 more, 96036, for
// the headers that follow it.
std::string wav(int64_t ms) {
  const uint32_t rate = 16000, bytes = static_cast<uint32_t>(ms * rate / 1000 * 2);
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  return "RIFF" + le32(36 + bytes) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(rate) + le32(rate * 2) +
         le16(2) + le16(16) + "data" + le32(bytes) + std::string(bytes, '\0');
}

// The manager's repository refers to the store, so db is declared first: members are destroyed in
// reverse order, and the manager ends before its store does.
struct Opened {
  std::unique_ptr<store::Store> db;
  std::unique_ptr<Manager> m;
};

// On failure the test is marked failed and m stays null, which callers must check. The store lives
// on the heap, so the repository's reference holds when the result is moved.
Opened openAll(const std::string& dir) {
  Opened o;
  auto s = store::Store::Open(Context::background(), dir + "/dovira.db");
  if (!s) {
    ADD_FAILURE() << s.error().text();
    return o;
  }
  o.db = std::make_unique<store::Store>(std::move(*s));
  Config c;
  c.Root = dir + "/ingest";
  c.Store = std::make_shared<StoreRepository>(*o.db);
  // The imports here start from files, but Manager::Open refuses a config without a fetcher.
  c.Fetcher = unavailableFetcher();
  c.Processor = nativeProcessor(measureWav);
  auto m = Manager::Open(c);
  if (!m) {
    ADD_FAILURE() << m.error().text();
    return o;
  }
  o.m = std::move(*m);
  return o;
}

// The child: imports the same files as new sources, one after another, until it is killed.
TEST(KillTest, Child) {
  const char* dir = std::getenv("DOVIRA_INGEST_KILL_DIR");
  if (!dir) GTEST_SKIP() << "run by KillTest.ImportsSurviveSIGKILL";
  Opened o = openAll(dir);
  ASSERT_TRUE(o.m);
  for (;;) {
    auto id = o.m->FromFiles(std::string(dir) + "/in.wav", std::string(dir) + "/in.srt", {});
    // Waiting for each job before the next keeps at most one of them unfinished when the kill
    // comes.
    if (id) (void)o.m->Wait(Context::background(), *id);
  }
}

TEST(KillTest, ImportsSurviveSIGKILL) {
  if (std::getenv("DOVIRA_INGEST_KILL_DIR")) GTEST_SKIP();
  TempDir dir;
  writeAll(dir / "in.wav", wav(3000));
  writeAll(dir / "in.srt",
           "1\n00:00:00,000 --> 00:00:01,500\nHello there, my friend.\n\n"
           "2\n00:00:01,500 --> 00:00:03,000\nHow are you doing today?\n");
  int trials = 4;
  // Text that is no number reads as 0 and is raised to one trial.
  if (const char* t = std::getenv("DOVIRA_KILL_TRIALS")) trials = std::max(1, std::atoi(t));
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay(20, 700);
  std::string env = "DOVIRA_INGEST_KILL_DIR=" + dir.path();
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  // The list holds bare pointers into env and the parent's environment, so env must stay unchanged
  // until the last spawn.
  envp.push_back(env.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=KillTest.Child";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  ::posix_spawn_file_actions_init(&quiet);
  ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  int retried = 0;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE(trial);
    pid_t pid;
    ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", &quiet, nullptr, argv, envp.data()), 0);
    // Between 20 and 700 ms, so that a kill may land while the child is still opening or in the
    // midst of an import.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    // Waiting for the child makes sure it is gone before the same folder and database are opened
    // again.
    int status = 0;
    ::waitpid(pid, &status, 0);

    Opened o = openAll(dir.path());
    ASSERT_TRUE(o.m);
    auto check = o.db->query(Context::background(), "PRAGMA integrity_check");
    ASSERT_TRUE(check) << check.error().text();
    ASSERT_EQ(check->rows.size(), 1u);
    EXPECT_EQ(std::get<std::string>(check->rows[0][0]), "ok");
    std::vector<std::string> failed;
    // The folder is shared by the trials, so jobs finished in earlier rounds are checked again
    // here.
    for (const Job& j : o.m->Jobs()) {
      if (j.State == "done") continue;
      EXPECT_EQ(j.State, "failed") << j.String();
      EXPECT_TRUE(o.m->CanRetry(j)) << j.String() << " " << (j.Err ? j.Err->text() : "");
      failed.push_back(j.ID);
    }
    for (const auto& id : failed) {
      ++retried;
      ASSERT_FALSE(o.m->Retry(id));
      auto j = o.m->Wait(Context::background(), id);
      ASSERT_TRUE(j);
      EXPECT_EQ(j->State, "done") << j->String() << " " << (j->Err ? j->Err->text() : "");
      // The job and its database row are written separately, so both have to show the finished
      // import.
      auto row = store::GetSource(Context::background(), *o.db, j->SourceID);
      ASSERT_TRUE(row);
      EXPECT_EQ(row->Status, "ready");
    }
    o.m->Close();
  }
  ::posix_spawn_file_actions_destroy(&quiet);
  std::printf("%d trials, %d interrupted jobs retried\n", trials, retried);
}

}  // namespace
}  // namespace dovira::ingest
