// A writer killed at random moments must never leave a damaged file or half of a statement
// list behind. Runs in its own executable: it forks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "store/db.h"
#include "store/testutil.h"

namespace dovira::store {
namespace {

using testing::TempDir;

constexpr int kSegmentsPerBatch = 4;

// Writes one byte to `ready` once the store is open, so the kill lands among the commits
// however slowly a loaded machine starts the child; with `afterFirstCommit`, a second byte once
// the first commit is in, so at least one round certainly kills a writer that has committed.
[[noreturn]] void writeForever(const std::string& path, int round, int ready, bool afterFirstCommit) {
  Context ctx = Context::background();
  auto s = Store::Open(ctx, path);
  if (!s) ::_exit(2);
  const char byte = 1;
  if (::write(ready, &byte, 1) != 1) ::_exit(4);
  if (!afterFirstCommit) ::close(ready);
  for (int i = 0;; ++i) {
    const std::string src = "r" + std::to_string(round) + "-" + std::to_string(i);
    std::vector<Statement> list;
    list.push_back({"INSERT INTO source(id,kind,title,duration_ms,audio_path,audio_format,transcript_origin,status,"
                    "created_at) VALUES (?,'local',?,1,'a','ogg','file','ready',1)",
                    {src, std::string(300, 't')}});
    for (int k = 0; k < kSegmentsPerBatch; ++k) {
      list.push_back({"INSERT INTO segment(id,source_id,idx,start_ms,end_ms,text) VALUES (?,?,?,0,1,?)",
                      {src + "/" + std::to_string(k), src, k, std::string(200, 'x')}});
    }
    list.push_back({"INSERT INTO word_stat(word, seen) VALUES ('batches', 1) "
                    "ON CONFLICT(word) DO UPDATE SET seen = seen + 1",
                    {}});
    if (s->transaction(ctx, list)) ::_exit(3);
    if (i == 0 && afterFirstCommit) {
      if (::write(ready, &byte, 1) != 1) ::_exit(4);
      ::close(ready);
    }
  }
}

TEST(CrashTest, KilledWriterLeavesWholeListsOnly) {
  TempDir dir;
  const std::string path = dir / "dovira.db";
  std::mt19937 rng(20261214);
  std::uniform_int_distribution<int> delayUs(500, 40000);
  int64_t lastBatches = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      writeForever(path, round, ready[1], round == 0);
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
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own with " << WEXITSTATUS(status);

    auto s = Store::Open(Context::background(), path);
    ASSERT_TRUE(s.ok()) << s.error().text();
    Context ctx = Context::background();
    auto check = s->query(ctx, "PRAGMA integrity_check");
    ASSERT_TRUE(check.ok()) << check.error().text();
    ASSERT_EQ(check->rows.size(), 1u);
    EXPECT_EQ(check->rows[0][0], Value(std::string("ok")));
    auto partial = s->query(ctx,
                            "SELECT count(*) FROM source s WHERE (SELECT count(*) FROM segment g WHERE g.source_id = "
                            "s.id) <> ?",
                            {kSegmentsPerBatch});
    ASSERT_TRUE(partial.ok());
    EXPECT_EQ(partial->rows[0][0], Value(int64_t{0}));
    auto counts = s->query(ctx,
                           "SELECT (SELECT count(*) FROM source), "
                           "(SELECT coalesce(max(seen), 0) FROM word_stat WHERE word = 'batches')");
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counts->rows[0][0], counts->rows[0][1]) << "the counter moves with its rows";
    lastBatches = std::get<int64_t>(counts->rows[0][0]);
    ASSERT_FALSE(s->Close());
  }
  EXPECT_GT(lastBatches, 0);
}

}  // namespace
}  // namespace dovira::store
