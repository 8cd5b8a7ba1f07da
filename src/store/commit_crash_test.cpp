// A process killed while it commits practice must never leave an attempt without its mistakes,
// its word statistics or its segment's recomputed review state. Runs in its own executable: it
// forks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "store/records_testutil.h"

namespace dovira::store {
namespace {

using testing::historyProjection;
using testing::makeAttempt;
using testing::makeSegment;
using testing::makeSource;
using testing::TempDir;

constexpr int kSegments = 5;
constexpr int kMistakesPerAttempt = 3;

// Writes one byte to `ready` once the store is open, so the kill lands among the commits
// however slowly a loaded machine starts the child; with `afterFirstCommit`, a second byte once
// the first commit is in, so at least one round certainly kills a writer that has committed.
[[noreturn]] void commitForever(const std::string& path, int round, int ready, bool afterFirstCommit) {
  Context ctx = Context::background();
  auto s = Store::Open(ctx, path);
  if (!s) ::_exit(2);
  const char byte = 1;
  if (::write(ready, &byte, 1) != 1) ::_exit(4);
  if (!afterFirstCommit) ::close(ready);
  for (int i = 0;; ++i) {
    const std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
    Attempt a = makeAttempt(id, "g" + std::to_string(i % kSegments), round * 1000000 + i);
    std::vector<Mistake> mistakes;
    for (int k = 0; k < kMistakesPerAttempt; ++k) {
      mistakes.push_back({id + "/" + std::to_string(k), id, "spelling", k, "word", "wurd"});
    }
    auto st = CommitPractice(ctx, *s, a, mistakes, {{"commits", 0, 1, std::nullopt}, {"word", 1, 1, i}},
                             historyProjection());
    if (!st) ::_exit(3);
    if (i == 0 && afterFirstCommit) {
      if (::write(ready, &byte, 1) != 1) ::_exit(4);
      ::close(ready);
    }
  }
}

TEST(CommitCrashTest, KilledCommitLeavesWholeCommitsOnly) {
  TempDir dir;
  const std::string path = dir / "dovira.db";
  {
    auto s = Store::Open(Context::background(), path);
    ASSERT_TRUE(s.ok()) << s.error().text();
    ASSERT_FALSE(PutSource(Context::background(), *s, makeSource("src")));
    std::vector<Segment> segs;
    for (int i = 0; i < kSegments; ++i) segs.push_back(makeSegment("g" + std::to_string(i), "src", i));
    ASSERT_FALSE(PutSegments(Context::background(), *s, segs));
  }
  std::mt19937 rng(20261214);
  std::uniform_int_distribution<int> delayUs(20000, 120000);
  int64_t attempts = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      commitForever(path, round, ready[1], round == 0);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool opened = ::read(ready[0], &byte, 1) == 1;
    const bool committed = round != 0 || ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ASSERT_TRUE(opened) << "the child could not open the store";
    ASSERT_TRUE(committed) << "the child could not commit";
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own with " << WEXITSTATUS(status);

    Context ctx = Context::background();
    auto s = Store::Open(ctx, path);
    ASSERT_TRUE(s.ok()) << s.error().text();
    auto one = [&](const std::string& sql) {
      auto r = s->query(ctx, sql);
      EXPECT_TRUE(r.ok()) << sql << ": " << r.error().text();
      return r.ok() && !r->rows.empty() ? r->rows[0][0] : Value();
    };
    EXPECT_EQ(one("PRAGMA integrity_check"), Value(std::string("ok")));
    EXPECT_EQ(one("SELECT count(*) FROM attempt a WHERE (SELECT count(*) FROM mistake m WHERE m.attempt_id=a.id)<>3"),
              Value(int64_t{0}));
    EXPECT_EQ(one("SELECT (SELECT count(*) FROM attempt)-(SELECT coalesce(max(seen),0) FROM word_stat WHERE "
                  "word='commits')"),
              Value(int64_t{0}));
    EXPECT_EQ(one("SELECT count(*) FROM segment g WHERE (SELECT count(*) FROM attempt a WHERE a.segment_id=g.id)"
                  "<>coalesce((SELECT reps FROM review_state r WHERE r.segment_id=g.id),0)"),
              Value(int64_t{0}));
    attempts = std::get<int64_t>(one("SELECT count(*) FROM attempt"));
    ASSERT_FALSE(s->Close());
  }
  EXPECT_GT(attempts, 0);
}

}  // namespace
}  // namespace dovira::store
