// The import records on a drive that stops answering: what a refused import, retry or dismissal
// told the user is what every later start shows, whenever the refused write lands; and while a
// record call waits for the drive, the rest of the manager answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "base/drive.h"
#include "base/stall_drive_testutil.h"
#include "ingest/fakes_test.h"
#include "ingest/manager.h"
#include "ingest/testutil.h"

namespace dovira::ingest {
namespace {

using namespace testing;
namespace fsys = std::filesystem;
using std::chrono::milliseconds;

// `f` answers within half of one drive bound: a call that waited for a record call would take
// the whole bound.
template <class F>
bool answersAtOnce(F f) {
  auto got = std::async(std::launch::async, std::move(f));
  return got.wait_for(drive::Bound() / 2) == std::future_status::ready;
}

// A manager whose import root lies on the project's stalling drive; its local records in a
// folder of the test's own.
class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = dovira::testing::StallDrive::Mount(dir / "backing", dir / "mnt");
    if (!d) GTEST_SKIP() << d.error().text();
    drive = std::move(*d);
    fsys::create_directories(dir / "mnt/ingest");
  }
  void TearDown() override {
    if (m) m->Close();
    m.reset();
    // Whatever still hangs fails with the drive, and the calls left behind end before the
    // folders go.
    drive.reset();
    EXPECT_TRUE(leftCallsReturned());
  }
  Config config() {
    Config c;
    c.Root = dir / "mnt/ingest";
    c.Local = dir / "local";
    c.Store = repo;
    c.Fetcher = unavailableFetcher();
    c.Processor = nativeProcessor(measureWav);
    c.TEST_manualNotify = true;
    c.TEST_step = script.fn();
    c.clock = &clock;
    return c;
  }
  void open() {
    if (m) m->Close();
    auto opened = Manager::Open(config());
    ASSERT_TRUE(opened) << opened.error().text();
    m = std::move(*opened);
  }
  std::string backing(const std::string& rel = "") { return dir / ("backing/ingest" + (rel.empty() ? "" : "/" + rel)); }
  std::string newJob() {
    auto id = m->FromFiles(dir / "in.wav", "", {});
    clock.advance(1);
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : "";
  }
  // A job that ended `how` ("failed" or "cancelled") at its first stage.
  std::string endedJob(const std::string& how) {
    std::string id = newJob();
    EXPECT_TRUE(script.entered(id, "queued"));
    if (how == "cancelled") {
      EXPECT_FALSE(m->Cancel(id));
    } else {
      script.answer(id, fail("fetch.failed", "network", true));
    }
    EXPECT_EQ(waitJob(*m, id).State, how);
    return id;
  }
  std::map<std::string, Job> jobs() {
    std::map<std::string, Job> out;
    for (auto& j : m->Jobs()) out[j.ID] = j;
    return out;
  }
  // Names under the backing root that are not job folders or their files: staging folders and
  // temporaries of writes cut short.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (auto& e : fsys::recursive_directory_iterator(backing())) {
      const std::string n = e.path().filename().string();
      if (n.rfind(".ingest-", 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }

  TempDir dir;
  std::unique_ptr<dovira::testing::StallDrive> drive;
  std::shared_ptr<FakeRepo> repo = std::make_shared<FakeRepo>();
  Script script;
  FakeClock clock{1'765'000'000'000};
  std::unique_ptr<Manager> m;
};

// Each of an import, a retry and a dismissal is refused while every write of the drive hangs, and
// each hung write lands once the drive answers again: during the run (and a later import catches
// up), or only after the quit, and then perhaps a start at which the folder does not answer. The
// next start that reads it shows what the refusal said.
TEST_F(Records, ARefusedChangeThatLandsLateIsNotCarriedOut) {
  enum class Change { Import, Retry, Dismiss };
  const struct {
    const char* name;
    Change change;
  } changes[] = {{"import", Change::Import}, {"retry", Change::Retry}, {"dismissal", Change::Dismiss}};
  for (const auto& c : changes) {
    enum class When { DuringTheRun, AfterTheQuit, AfterAStartItHung };
    const std::pair<When, const char*> whens[] = {{When::DuringTheRun, "the drive answers during the run"},
                                                  {When::AfterTheQuit, "the drive answers after the quit"},
                                                  {When::AfterAStartItHung, "its folder hangs at the next start"}};
    for (const auto& [when, what] : whens) {
      SCOPED_TRACE(std::string(c.name) + ", " + what);
      const bool duringTheRun = when == When::DuringTheRun;
      fsys::remove_all(backing());
      fsys::create_directories(backing());
      fsys::remove_all(dir / "local");
      open();
      std::string job;
      if (c.change == Change::Retry) job = endedJob("cancelled");
      if (c.change == Change::Dismiss) job = endedJob("failed");
      const std::map<std::string, Job> before = jobs();

      drive->HangWritesLate("ingest/*");
      dovira::Error refused = c.change == Change::Import  ? m->FromFiles(dir / "in.wav", "", {}).error()
                              : c.change == Change::Retry ? m->Retry(job)
                                                          : m->Dismiss(job);
      ASSERT_TRUE(drive::notAnswering(refused)) << refused.text();
      EXPECT_NE(refused.text().find(dir / "mnt/ingest"), std::string::npos) << refused.text();
      if (c.change == Change::Dismiss) {
        // The file the drive did not take is named.
        EXPECT_EQ(drive::notAnsweringPath(refused), dir / ("mnt/ingest/" + job + "/.dismissed.json"));
      }
      std::string later;
      if (duringTheRun) {
        drive->Answer();
        ASSERT_TRUE(leftCallsReturned());
        later = newJob();
        ASSERT_TRUE(script.entered(later, "queued"));
        // Caught up: the drive says again what the user was told, and nothing is kept for it.
        EXPECT_TRUE(!fsys::exists(dir / "local") || fsys::is_empty(dir / "local")) << c.name;
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        ASSERT_FALSE(m->Cancel(later));
        EXPECT_EQ(waitJob(*m, later).State, "cancelled");
        m->Close();
      } else {
        m->Close();
        drive->Answer();
        ASSERT_TRUE(leftCallsReturned());
      }
      if (when == When::AfterAStartItHung) {
        // A start at which the changed folder does not answer reads it later, and keeps what the
        // user was told of it.
        for (auto& e : fsys::directory_iterator(backing())) {
          drive->HangLooks("ingest/" + e.path().filename().string());
          drive->HangLooks("ingest/" + e.path().filename().string() + "/*");
        }
        open();
        m->Close();
        drive->Release();
        ASSERT_TRUE(leftCallsReturned());
      }

      open();
      std::map<std::string, Job> after = jobs();
      if (!later.empty()) after.erase(later);
      EXPECT_EQ(after.size(), before.size());
      for (const auto& [id, was] : before) {
        SCOPED_TRACE(id);
        if (!after.count(id)) {
          ADD_FAILURE() << "the job is gone";
          continue;
        }
        EXPECT_EQ(after[id].State, was.State);
        EXPECT_EQ(after[id].Stage, was.Stage);
        EXPECT_EQ(errText(after[id]), errText(was));
        EXPECT_TRUE(m->CanRetry(after[id]));
      }
      std::set<std::string> folders;
      for (auto& e : fsys::directory_iterator(backing())) folders.insert(e.path().filename().string());
      std::set<std::string> want;
      for (const auto& [id, j] : before) want.insert(id);
      if (!later.empty()) want.insert(later);
      EXPECT_EQ(folders, want);
      if (!job.empty()) {
        EXPECT_FALSE(exists(backing(job + "/.dismissed.json")));
      }
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
      m->Close();
      m.reset();
    }
  }
}

// A record write cut off by a drive that went away (a share dropped while the write hung) leaves
// its temporary in the job folder; the start after the drive is back removes it, and shows the
// job as the refusal left it.
TEST_F(Records, TheNextStartRemovesTheTemporaryOfARefusedWrite) {
  open();
  const std::string job = endedJob("cancelled");
  const std::string other = endedJob("failed");
  drive->HangWrites("ingest/" + job + "/job.json");
  ASSERT_TRUE(drive::notAnswering(m->Retry(job)));
  m->Close();
  drive.reset();
  ASSERT_TRUE(leftCallsReturned());
  ASSERT_EQ(leftovers().size(), 1u);
  // And what a quit in the middle of a write leaves, in another job's folder and in the root.
  writeAll(backing(other + "/.ingest-0123456789abcdef.tmp"), "{\"Version\":");
  writeAll(backing(".ingest-fedcba9876543210.tmp"), "{\"SourceID\":");
  ASSERT_EQ(leftovers().size(), 3u);

  auto back = dovira::testing::StallDrive::Mount(dir / "backing", dir / "mnt");
  ASSERT_TRUE(back) << back.error().text();
  drive = std::move(*back);
  open();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(jobs()[job].State, "cancelled");
  EXPECT_EQ(jobs()[other].State, "failed");
}

// While a job's own bookkeeping waits for the drive without the records lock (another operation
// holds it, its own call hung), the job list, progress and cancellation answer at once.
TEST_F(Records, AJobWritingWithoutTheRecordsLockHoldsNothingUp) {
  Config c = config();
  c.TEST_recordsWait = milliseconds(0);
  auto opened = Manager::Open(std::move(c));
  ASSERT_TRUE(opened) << opened.error().text();
  m = std::move(*opened);
  const std::string held = endedJob("failed");
  const std::string writing = newJob();
  const std::string waiting = newJob();
  ASSERT_TRUE(script.entered(writing, "queued"));
  ASSERT_TRUE(script.entered(waiting, "queued"));

  drive->HangWrites("ingest/" + held + "/.dismissed.json");
  drive->HangWrites("ingest/" + writing + "/job.json");
  auto dismissal = std::async(std::launch::async, [&] { return m->Dismiss(held); });
  ASSERT_TRUE(drive->WaitStalled("ingest/" + held + "/.dismissed.json"));
  script.next(writing, "queued");
  ASSERT_TRUE(drive->WaitStalled("ingest/" + writing + "/job.json"));

  EXPECT_TRUE(answersAtOnce([&] { return m->Jobs(); }));
  EXPECT_TRUE(answersAtOnce([&] { m->TEST_Progress(writing, 0.5); }));
  EXPECT_TRUE(answersAtOnce([&] { return m->Cancel(waiting); }));
  EXPECT_TRUE(drive::notAnswering(dismissal.get()));
  EXPECT_EQ(waitJob(*m, waiting).State, "cancelled");
}

// A call refused before it began (its file has a call of someone else left behind) is no news of
// the drive: the next operation still asks it.
TEST_F(Records, ACallRefusedBeforeItBeganLeavesTheDriveAsked) {
  open();
  const std::string job = endedJob("failed");
  std::promise<void> go;
  auto gate = go.get_future().share();
  auto began = std::make_shared<std::promise<void>>();
  auto other = drive::Start(dir / ("mnt/ingest/" + job), [gate, began]() -> Result<bool> {
    began->set_value();
    gate.wait();
    return true;
  });
  // Left behind once it runs (a call not begun would be taken back).
  began->get_future().wait();
  ASSERT_FALSE(other.Wait(Context::background(), std::chrono::steady_clock::now()));
  EXPECT_TRUE(drive::notAnswering(m->Dismiss(job)));
  auto next = m->FromFiles(dir / "in.wav", "", {});
  EXPECT_TRUE(next) << next.error().text();
  go.set_value();
  ASSERT_TRUE(leftCallsReturned());
  if (next) {
    ASSERT_TRUE(script.entered(*next, "queued"));
    ASSERT_FALSE(m->Cancel(*next));
    waitJob(*m, *next);
  }
}

}  // namespace
}  // namespace dovira::ingest
