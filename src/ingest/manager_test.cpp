/*
 * Drives the ingest manager with a scripted step function in place of real stage work and checks
 * job states, manifests on disk, events and error texts. The usual path is to open a manager,
 * create a job, wait until the script sees it enter a stage, answer that stage and wait for the
 * job to end. The clock is fake and the notifier is ticked by hand, so a test decides when ids
 * move on and when an event is sent. Managers opened in one test share its directory and
 * repository, which is how state left by one manager is checked in the next.
 */
#include "ingest/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "ingest/fakes_test.h"
#include "ingest/testutil.h"

namespace dovira::ingest {
namespace {

using namespace testing;

// Each test holds its manager as a local, so the manager is gone before the script and clock it
// was handed are destroyed. Keep it that way: the configuration passes the clock as a plain
// pointer into this fixture.
class ManagerTest : public ::testing::Test {
 protected:
  // Builds a fresh configuration over the same directory and repository on each call. A test can
  // change one field before opening, or open a second manager on what the first left behind.
  Config config() {
    Config c;
    c.Root = dir / "ingest";
    c.Store = repo;
    c.Fetcher = unavailableFetcher();
    c.Processor = nativeProcessor(measureWav);
    c.TEST_step = script.fn();
    c.TEST_manualNotify = true;
    c.clock = &clock;
    return c;
  }
  // A refused open is recorded with its error text and gives null.
  std::unique_ptr<Manager> open(Config c) {
    auto m = Manager::Open(std::move(c));
    EXPECT_TRUE(m) << m.error().text();
    return m ? std::move(*m) : nullptr;
  }
  std::unique_ptr<Manager> open() { return open(config()); }
  std::string fileJob(Manager& m, Options o = {}) {
    auto id = m.FromFiles(dir / "in.wav", "", std::move(o));
    clock.advance(1);  // ids of later jobs sort after earlier ones
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : "";
  }
  // Searches a fresh list of snapshots. An unknown id gives a default Job, so a lost job shows up
  // as a failed comparison in the test.
  Job jobOf(Manager& m, const std::string& id) {
    for (auto& j : m.Jobs()) {
      if (j.ID == id) return j;
    }
    return {};
  }

  TempDir dir;
  std::shared_ptr<FakeRepo> repo = std::make_shared<FakeRepo>();
  Script script;
  // The manifest test expects this same value as CreatedAt, so the two have to change together.
  FakeClock clock{1'765'000'000'000};
};

// Compares the whole file as text, which pins member order, the choice between null and an empty
// value, and the absence of flags that are not set. The job is parked in its first stage while the
// file is read, so nothing rewrites it meanwhile.
TEST_F(ManagerTest, NewJobManifestBytes) {
  auto m = open();
  std::string id = fileJob(*m);
  ASSERT_TRUE(script.entered(id, "queued"));
  std::string got = readAll(dir / ("ingest/" + id + "/job.json"));
  // No options were passed, yet the record holds a decoder and a height: defaults are in place
  // before the first write. The source takes the job's own id, since none was requested, and its
  // title is the file name of the audio path.
  std::string want =
      "{\"Version\":1,\"Job\":{\"ID\":\"" + id + "\",\"SourceID\":\"" + id +
      "\",\"Stage\":\"queued\",\"State\":\"running\",\"Progress\":0,\"Error\":null,\"Warnings\":null},"
      "\"Request\":{\"URL\":\"\",\"AudioPath\":\"" + dir.path() + "/in.wav\",\"SubtitlePath\":\"\","
      "\"Options\":{\"Decoder\":\"auto\",\"DownloadVideo\":false,\"MaxHeight\":720,\"SourceID\":\"\"}},"
      "\"Metadata\":{\"ExternalID\":\"\",\"Title\":\"\",\"Channel\":\"\",\"ManualLanguages\":null,\"AutoLanguages\":null},"
      "\"Assets\":{},\"Audio\":{\"Name\":\"\",\"Format\":\"\",\"DurationMs\":0},"
      "\"Subtitle\":{\"Name\":\"\",\"Format\":\"\",\"Origin\":\"\"},"
      "\"Source\":{\"ID\":\"" + id + "\",\"Kind\":\"local\",\"Title\":\"in.wav\",\"Language\":\"en\",\"AudioPath\":\"\","
      "\"AudioFormat\":\"\",\"TranscriptOrigin\":\"file\",\"Status\":\"queued\",\"ExternalID\":null,\"Channel\":null,"
      "\"VideoPath\":null,\"ThumbPath\":null,\"DurationMs\":0,\"CreatedAt\":1765000000000},\"SegmentIDs\":null}";
  EXPECT_EQ(got, want);
  script.answer(id, fail("store.io", "x"));
  EXPECT_EQ(waitJob(*m, id).State, "failed");
}

TEST_F(ManagerTest, RunsStagesToReadyAndPersists) {
  // Set before the job exists, so no stage waits for an answer from the test.
  script.autoAdvance = true;
  auto m = open();
  std::string id = fileJob(*m);
  Job j = waitJob(*m, id);
  EXPECT_EQ(j.Stage, "ready");
  EXPECT_EQ(j.State, "done");
  EXPECT_EQ(j.Progress, 1);
  EXPECT_FALSE(j.Err);
  // The snapshot alone would not show that the end was saved, so the record is read back from disk
  // as well.
  auto stored = readManifest(dir / ("ingest/" + id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Job.State, "done");
  EXPECT_FALSE(m->CanRetry(j));
  EXPECT_EQ(m->Retry(id).text(), "invalid.argument: not_retryable");
  EXPECT_EQ(m->Cancel(id).text(), "invalid.argument: not_running");
}

TEST_F(ManagerTest, UnexpectedNextStageFailsWithTransition) {
  auto m = open();
  std::string id = fileJob(*m);
  ASSERT_TRUE(script.entered(id, "queued"));
  script.next(id, "queued");
  ASSERT_TRUE(script.entered(id, "probing"));
  // Probing is followed by fetching_audio in the normal order, so an answer of segmenting skips
  // two stages. The job stays at probing and fails there.
  script.answer(id, std::string("segmenting"));
  Job j = waitJob(*m, id);
  EXPECT_EQ(j.Stage, "probing");
  EXPECT_EQ(j.State, "failed");
  EXPECT_EQ(errText(j), "invalid.argument: transition");
  // Other failures at probing can be retried, as RetryRules shows; this one cannot, so it is the
  // error and not the stage that decides.
  EXPECT_FALSE(m->CanRetry(j));
}

// Relies on the default number of slots being two, since the configuration leaves Parallel alone.
TEST_F(ManagerTest, SlotsQueueTheThirdJobAndCancelWhileQueued) {
  auto m = open();
  std::string a = fileJob(*m), b = fileJob(*m), c = fileJob(*m);
  // Job tasks race for the two slots, so any one of the three may be the one left waiting.
  std::vector<std::string> ids = {a, b, c};
  // Polls for up to 6000 times 10 ms, one minute, and stops as soon as two jobs have had their
  // step called.
  for (int i = 0; i < 6000; ++i) {
    int running = 0;
    for (const auto& id : ids) running += script.callsOf(id) > 0;
    if (running >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Puts the job without a call last. With counts 1, 0 and 1 for the three ids the order becomes
  // 1, 1, 0, so after the reassignment c names the waiting job whichever one it was.
  std::sort(ids.begin(), ids.end(), [&](const std::string& x, const std::string& y) {
    return script.callsOf(x) > script.callsOf(y);
  });
  a = ids[0];
  b = ids[1];
  c = ids[2];
  ASSERT_TRUE(script.entered(a, "queued"));
  ASSERT_TRUE(script.entered(b, "queued"));
  // That something does not happen can only be sampled: the pause gives a third job time to start
  // if the limit did not hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(script.callsOf(c), 0);
  Job jc = jobOf(*m, c);
  EXPECT_EQ(jc.Stage, "queued");
  // A job waiting for a slot already reports running, so State does not tell waiting from working.
  // The call count does.
  EXPECT_EQ(jc.State, "running");
  // Cancel and Retry return an error value, so false here means the request was accepted.
  ASSERT_FALSE(m->Cancel(c));
  jc = waitJob(*m, c);
  EXPECT_EQ(jc.Stage, "queued");
  EXPECT_EQ(jc.State, "cancelled");
  EXPECT_EQ(errText(jc), "fetch.cancelled: cancelled");
  EXPECT_EQ(script.callsOf(c), 0);
  // The freed capacity goes to a retried job once a slot is given back.
  ASSERT_TRUE(m->CanRetry(jc));
  // Both slots are still taken by a and b, so the retried job waits again. It enters its stage
  // after a is answered and gives its slot back.
  ASSERT_FALSE(m->Retry(c));
  script.answer(a, fail("fetch.failed", "x"));
  ASSERT_TRUE(script.entered(c, "queued"));
  script.answer(b, fail("fetch.failed", "x"));
  script.answer(c, fail("fetch.failed", "x"));
  for (auto& id : {a, b, c}) EXPECT_EQ(waitJob(*m, id).State, "failed");
}

TEST_F(ManagerTest, RetryRules) {
  auto m = open();
  std::string id = fileJob(*m);
  ASSERT_TRUE(script.entered(id, "queued"));
  script.next(id, "queued");
  ASSERT_TRUE(script.entered(id, "probing"));
  // The third argument marks the failure as retryable, which is what CanRetry turns on below.
  script.answer(id, fail("fetch.failed", "network", true));
  Job failed = waitJob(*m, id);
  EXPECT_EQ(failed.Stage, "probing");
  ASSERT_TRUE(m->CanRetry(failed));
  // The copy differs from the real job in its stage alone, and that is enough for a refusal: the
  // snapshot is held against the manager's own view of the job.
  Job stale = failed;
  stale.Stage = "queued";
  EXPECT_FALSE(m->CanRetry(stale));

  ASSERT_FALSE(m->Retry(id));
  EXPECT_EQ(m->Retry(id).text(), "invalid.argument: not_retryable");  // running now
  EXPECT_FALSE(m->CanRetry(failed));                                  // the snapshot is outdated
  // The rerun starts at the stage that failed, not back at queued.
  ASSERT_TRUE(script.entered(id, "probing"));
  Job running = jobOf(*m, id);
  EXPECT_EQ(running.State, "running");
  // The error of the earlier run is gone as soon as the job runs again.
  EXPECT_FALSE(running.Err);
  script.answer(id, fail("transcript.parse", "parse", false));
  Job final = waitJob(*m, id);
  EXPECT_FALSE(m->CanRetry(final));
  EXPECT_EQ(m->Retry(id).text(), "invalid.argument: not_retryable");
  // An unknown id gets the same refusal as a job that may not be retried.
  EXPECT_EQ(m->Retry("nope").text(), "invalid.argument: not_retryable");
}

// Follows one address through a running, a failed, a superseded and a finished job, then a second
// address whose first job fails as a duplicate. What changes between the steps is which earlier
// attempt a new job looks back to for its source.
TEST_F(ManagerTest, DuplicateAddressesAndSupersede) {
  auto m = open();
  const std::string url = "https://example.com/watch?v=1";
  auto first = m->FromURL(url, {});
  ASSERT_TRUE(first);
  ASSERT_TRUE(script.entered(*first, "queued"));
  EXPECT_EQ(m->FromURL(url, {}).error().text(), "invalid.argument: duplicate_source");
  script.answer(*first, fail("fetch.failed", "network", true));
  Job f = waitJob(*m, *first);
  ASSERT_TRUE(m->CanRetry(f));

  // A failed job does not block its address. The new job gets an id of its own but keeps the
  // source of the first.
  auto second = m->FromURL(url, {});
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_TRUE(script.entered(*second, "queued"));
  EXPECT_EQ(jobOf(*m, *second).SourceID, *first);  // refills the same source
  EXPECT_FALSE(m->CanRetry(f));
  // The mark is checked in memory and in the file, since a later open has just the file to go by.
  EXPECT_TRUE(m->TEST_Manifest(*first)->Superseded);
  EXPECT_TRUE(readManifest(dir / ("ingest/" + *first))->Superseded);
  // A job of the same source is running: a retry of the old one would race it.
  script.answer(*second, fail("invalid.argument", "duplicate_source"));
  waitJob(*m, *second);

  // The only earlier job that counts failed as a duplicate: this one starts a new source... no:
  // the superseded first job is still the latest attempt that counts.
  auto third = m->FromURL(url, {});
  ASSERT_TRUE(third);
  // The second job failed as a duplicate and does not count, so the third falls back to the first
  // and takes over its source.
  EXPECT_EQ(jobOf(*m, *third).SourceID, *first);
  script.autoAdvance = true;
  // This job was created before automatic answers were switched on and may already be waiting in
  // queued, so that stage is answered by hand.
  script.next(*third, "queued");
  EXPECT_EQ(waitJob(*m, *third).State, "done");
  // A finished address is refused just like one that is still running.
  EXPECT_EQ(m->FromURL(url, {}).error().text(), "invalid.argument: duplicate_source");

  const std::string other = "https://example.com/watch?v=2";
  script.autoAdvance = false;
  auto d1 = m->FromURL(other, {});
  ASSERT_TRUE(script.entered(*d1, "queued"));
  script.answer(*d1, fail("invalid.argument", "duplicate_source"));
  waitJob(*m, *d1);
  auto d2 = m->FromURL(other, {});
  ASSERT_TRUE(d2);
  // Here the failed duplicate is the sole earlier attempt, so there is no source to take over and
  // the job's own id is used.
  EXPECT_EQ(jobOf(*m, *d2).SourceID, *d2);  // a new source of its own
  script.answer(*d2, fail("x.y", "z"));
  waitJob(*m, *d2);

  // The added letter gives an address with no earlier job, so the duplicate rule cannot be what
  // refuses these calls. The first decoder is known but does not serve an address, the second is
  // unknown, and the third call has a negative height. An empty decoder is accepted elsewhere, so
  // there the height is at fault.
  EXPECT_EQ(m->FromURL(url + "x", Options{"builtin", false, 0, ""}).error().text(),
            "audio.unsupported_format: ffmpeg_required");
  EXPECT_EQ(m->FromURL(url + "x", Options{"vlc", false, 0, ""}).error().text(), "invalid.argument: options");
  EXPECT_EQ(m->FromURL(url + "x", Options{"", false, -1, ""}).error().text(), "invalid.argument: options");
}

TEST_F(ManagerTest, AReceiverThatLagsStillHearsEveryJobEnd) {
  auto m = open();
  auto events = m->Events();
  std::string a = fileJob(*m), b = fileJob(*m);
  ASSERT_TRUE(script.entered(a, "queued"));
  ASSERT_TRUE(script.entered(b, "queued"));
  m->TEST_Progress(a, 0.5);
  m->TEST_Progress(b, 0.5);
  // One tick announces at most one job, so two jobs need two ticks.
  m->TEST_NotifyTick();
  m->TEST_NotifyTick();
  // The receiver is busy: the two running snapshots wait unread while both jobs end and the
  // notifier announces the ends.
  script.answer(a, fail("store.io", "x"));
  ASSERT_EQ(waitJob(*m, a).State, "failed");
  ASSERT_FALSE(m->Cancel(b));
  ASSERT_EQ(waitJob(*m, b).State, "cancelled");
  // Two ends are due, so the third tick has nothing to send. The exact list compared below would
  // show a repeated event.
  m->TEST_NotifyTick();
  m->TEST_NotifyTick();
  m->TEST_NotifyTick();

  auto tail = [](const std::string& id) { return id.substr(id.size() - 6); };
  std::vector<std::string> heard;
  while (auto e = events->TryNext()) heard.push_back(tail(e->ID) + " " + e->State);
  // Each job's end takes the place of its unread running snapshot; nothing of either job is lost.
  EXPECT_EQ(heard, (std::vector<std::string>{tail(a) + " failed", tail(b) + " cancelled"}));

  // An end is not overwritten by a later snapshot of its job: a job retried before the receiver
  // read of its end is heard with both.
  ASSERT_FALSE(m->Retry(b));
  // Traced for b: the running snapshot sent here stays unread and is replaced by the cancelled
  // end. The second retry then sends another running snapshot, which queues behind that end. The
  // receiver reads cancelled, then running.
  m->TEST_Progress(b, 0.7);
  m->TEST_NotifyTick();
  ASSERT_FALSE(m->Cancel(b));
  ASSERT_EQ(waitJob(*m, b).State, "cancelled");
  m->TEST_NotifyTick();
  ASSERT_FALSE(m->Retry(b));
  m->TEST_Progress(b, 0.2);
  m->TEST_NotifyTick();
  heard.clear();
  while (auto e = events->TryNext()) heard.push_back(e->State);
  EXPECT_EQ(heard, (std::vector<std::string>{"cancelled", "running"}));
  ASSERT_FALSE(m->Cancel(b));
  waitJob(*m, b);
}

// A page holds a job's snapshot from two ways, events and the list, which can arrive in either
// order: the numbers say which is newer. The cancelled run's end, sent after a list read since
// the retry, must not pass for the newer.
TEST_F(ManagerTest, SnapshotNumbersGrowAcrossACancelAndARetry) {
  auto m = open();
  auto events = m->Events();
  std::string a = fileJob(*m);
  ASSERT_TRUE(script.entered(a, "queued"));
  m->TEST_Progress(a, 0.5);
  m->TEST_NotifyTick();
  auto first = events->TryNext();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->State, "running");
  EXPECT_GT(first->Seq, 0u);

  ASSERT_FALSE(m->Cancel(a));
  ASSERT_EQ(waitJob(*m, a).State, "cancelled");
  m->TEST_NotifyTick();  // the end waits unread in the channel
  ASSERT_FALSE(m->Retry(a));
  // Listed after the retry but before the waiting end is read. The end was numbered earlier, so
  // the order is first, end, listed, although the end reaches the receiver last.
  Job listed = jobOf(*m, a);
  ASSERT_EQ(listed.State, "running");
  auto end = events->TryNext();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->State, "cancelled");
  EXPECT_GT(end->Seq, first->Seq);
  EXPECT_GT(listed.Seq, end->Seq);

  m->TEST_Progress(a, 0.2);
  m->TEST_NotifyTick();
  auto rerun = events->TryNext();
  ASSERT_TRUE(rerun);
  EXPECT_EQ(rerun->State, "running");
  EXPECT_GT(rerun->Seq, listed.Seq);
  // Nothing changes the job between the announcement and this read, yet the number grows: reading
  // the list takes a new number too.
  EXPECT_GT(jobOf(*m, a).Seq, rerun->Seq);
  ASSERT_FALSE(m->Cancel(a));
  waitJob(*m, a);
}

TEST_F(ManagerTest, MissingRequestedSourceLeavesNoFolder) {
  auto m = open();
  auto r = m->FromFiles(dir / "in.wav", "", Options{"", false, 0, "01HZZZZZZZZZZZZZZZZZZZZZZZ"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid.argument: source_missing");
  // The root itself has to exist after open, as is_empty throws on a missing path. What must not
  // be there is a folder for the refused job.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "ingest"));
  // Both input paths have to be absolute. The second call has a good audio path and is refused for
  // its subtitle alone.
  EXPECT_EQ(m->FromFiles("rel.wav", "", {}).error().text(), "invalid.argument: input_path");
  EXPECT_EQ(m->FromFiles(dir / "a.wav", "sub.srt", {}).error().text(), "invalid.argument: input_path");
}

TEST_F(ManagerTest, NotifierRoundRobinAndProgressClamp) {
  auto m = open();
  auto events = m->Events();
  std::string a = fileJob(*m), b = fileJob(*m);
  ASSERT_TRUE(script.entered(a, "queued"));
  ASSERT_TRUE(script.entered(b, "queued"));
  // Nothing is announced before the first change.
  m->TEST_NotifyTick();
  EXPECT_FALSE(events->TryNext());

  m->TEST_Progress(a, 0.5);
  m->TEST_Progress(b, 0.25);
  // Values that are not finite are dropped, so a stays at 0.5.
  m->TEST_Progress(a, std::nan(""));
  m->TEST_Progress(a, INFINITY);
  m->TEST_Progress(a, -0.5);  // never lowers
  m->TEST_NotifyTick();
  auto e1 = events->TryNext();
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->ID, a);
  EXPECT_EQ(e1->Progress, 0.5);
  // Job a changes again right after its turn, but the next tick goes on to b and a has to wait for
  // the one after. The value 7 is cut to 1.
  m->TEST_Progress(a, 7);
  m->TEST_NotifyTick();
  auto e2 = events->TryNext();
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->ID, b);
  m->TEST_NotifyTick();
  auto e3 = events->TryNext();
  ASSERT_TRUE(e3);
  EXPECT_EQ(e3->ID, a);  // wrapped round to the smallest id
  EXPECT_EQ(e3->Progress, 1);
  // A lagging receiver gets the newest snapshot only.
  m->TEST_Progress(b, 0.3);
  // The snapshot with 0.3 is left unread, so the one with 0.4 takes its place and a single event
  // remains.
  m->TEST_NotifyTick();
  m->TEST_Progress(b, 0.4);
  m->TEST_NotifyTick();
  auto e4 = events->TryNext();
  ASSERT_TRUE(e4);
  EXPECT_EQ(e4->Progress, 0.4);
  EXPECT_FALSE(events->TryNext());
  script.answer(a, fail("x.y", "z"));
  script.answer(b, fail("x.y", "z"));
  // Both ends are awaited before the close, which would otherwise mark the jobs as interrupted.
  waitJob(*m, a);
  waitJob(*m, b);
  m->Close();
  // The channel ends after close.
  EXPECT_FALSE(events->Next(Context::background()));
}

TEST_F(ManagerTest, FailedStatusReachesTheSourceRowOrBecomesAWarning) {
  store::Source row;
  // The same id without a stored row is refused as source_missing in an earlier test, so the row
  // has to be in place before the job is created.
  row.ID = "01HZZZZZZZZZZZZZZZZZZZZZZZ";
  row.Kind = "local";
  row.Status = "ready";
  row.AudioPath = "/x";
  repo->sources[row.ID] = row;
  auto m = open();
  auto id = m->FromFiles(dir / "in.wav", "", Options{"", false, 0, row.ID});
  ASSERT_TRUE(id);
  // Given without waiting for the stage to be entered, so the script has to hold the answer until
  // the job asks for it.
  script.answer(*id, fail("store.io", "x"));
  waitJob(*m, *id);
  EXPECT_EQ(repo->row(row.ID)->Status, "failed");

  // From here the repository refuses writes. The job still ends, and the status that could not be
  // stored appears as one retryable warning on it.
  repo->failPut = true;
  auto id2 = m->FromFiles(dir / "in.wav", "", Options{"", false, 0, row.ID});
  ASSERT_TRUE(id2);
  script.answer(*id2, fail("store.io", "x"));
  Job j = waitJob(*m, *id2);
  ASSERT_EQ(j.Warnings.size(), 1u);
  EXPECT_EQ(j.Warnings[0].Asset, "status");
  EXPECT_EQ(j.Warnings[0].Err.text(), "store.io: status_write");
  EXPECT_TRUE(j.Warnings[0].Err.Retryable);
}

TEST_F(ManagerTest, CloseMidRunMarksInterruptedAndTheNextOpenAgrees) {
  // Declared outside the block because the id is needed after the first manager is gone. The block
  // destroys that manager before another opens the same root.
  std::string id;
  {
    auto m = open();
    id = fileJob(*m);
    ASSERT_TRUE(script.entered(id, "queued"));
    script.next(id, "queued");
    ASSERT_TRUE(script.entered(id, "probing"));
    m->Close();
    Job j = waitJob(*m, id);
    EXPECT_EQ(j.State, "failed");
    EXPECT_EQ(j.Stage, "probing");
    // A close is recorded as a failure with its own reason, not as a cancellation by the user.
    EXPECT_EQ(errText(j), "fetch.failed: interrupted");
    EXPECT_FALSE(m->CanRetry(j));  // closed
    EXPECT_EQ(m->FromFiles(dir / "in.wav", "", {}).error().text(), "invalid.argument: closed");
  }
  auto m = open();
  Job j = jobOf(*m, id);
  EXPECT_EQ(errText(j), "fetch.failed: interrupted");
  // The same failure was refused while the first manager was closed, so it was the closing that
  // stood in the way, not the error.
  EXPECT_TRUE(m->CanRetry(j));
  script.autoAdvance = true;
  ASSERT_FALSE(m->Retry(id));
  EXPECT_EQ(waitJob(*m, id).State, "done");
}

TEST_F(ManagerTest, RecordFailureOnTheWayToReadyRedoesSegmenting) {
  Config c = config();
  // The write hook captures both by reference, so they are declared before the manager. They are
  // atomic because job tasks run the hook on other threads while the test changes the flag.
  std::atomic<int> writes{0};
  std::atomic<bool> failWrites{false};
  c.write = [&](const std::string& p, const json::Value& v) -> dovira::Error {
    ++writes;
    if (failWrites) return fail("store.io", "write", true);
    return atomicJSON(p, v);
  };
  auto m = open(c);
  std::string id = fileJob(*m);
  for (std::string st : {"queued", "probing", "fetching_audio", "fetching_transcript"}) {
    ASSERT_TRUE(script.entered(id, st));
    script.next(id, st);
  }
  ASSERT_TRUE(script.entered(id, "segmenting"));
  // Switched while the job is parked in segmenting, so all earlier records were written. The first
  // write to fail is the one that follows this stage's answer.
  failWrites = true;
  script.next(id, "segmenting");
  Job j = waitJob(*m, id);
  // The job does not claim ready without a record of it: it stays at segmenting and carries the
  // write's own error, which is retryable.
  EXPECT_EQ(j.Stage, "segmenting");
  EXPECT_EQ(j.State, "failed");
  EXPECT_EQ(errText(j), "store.io: write");
  // Restored before the retry, whose own records go through the same hook.
  failWrites = false;
  ASSERT_TRUE(m->CanRetry(j));
  script.autoAdvance = true;
  ASSERT_FALSE(m->Retry(id));
  EXPECT_EQ(waitJob(*m, id).State, "done");
}

TEST_F(ManagerTest, OpenRefusesBadConfig) {
  // Each function spoils one field of a configuration that is good otherwise, so the refusal can
  // be laid to that field. A root made of spaces counts as missing.
  for (auto mut : std::vector<std::function<void(Config&)>>{
           [](Config& c) { c.Store = nullptr; }, [](Config& c) { c.Root = "  "; },
           // No stand-in is put in for a missing fetcher or audio preparation.
           [](Config& c) { c.Fetcher = nullptr; }, [](Config& c) { c.Processor = nullptr; },
           [](Config& c) { c.Parallel = 33; }, [](Config& c) { c.MaxAudioBytes = -1; },
           [](Config& c) { c.StageTimeout = std::chrono::milliseconds(-1); }}) {
    Config c = config();
    mut(c);
    auto m = Manager::Open(c);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "invalid.argument: config");
  }
  // The configuration is well formed here, but the root lies below a plain file and cannot be
  // created, so the error comes from the store and not from the configuration check.
  writeAll(dir / "file", "x");
  Config c = config();
  c.Root = dir / "file/ingest";
  EXPECT_EQ(Manager::Open(c).error().text(), "store.io: root");
}

// Media moved to another disk and linked back: the manager works where the link leads, and a
// link to nothing is still no root.
TEST_F(ManagerTest, ARootThatIsALinkIsFollowed) {
  std::filesystem::create_directories(dir / "other-disk/ingest");
  // The link is in place before the open, so the manager meets it at the root path instead of
  // creating a folder there.
  std::filesystem::create_directory_symlink(dir / "other-disk/ingest", dir / "ingest");
  writeAll(dir / "in.wav", "RIFF");
  {
    auto m = open();
    ASSERT_TRUE(m);
    std::string id = fileJob(*m);
    EXPECT_TRUE(std::filesystem::is_directory(dir / ("other-disk/ingest/" + id)));
    m->Close();
  }
  Config c = config();
  c.Root = dir / "dangling";
  std::filesystem::create_directory_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(Manager::Open(c).error().text(), "store.io: root");
  // The refused open must not create the link's target on the way.
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST(ValidateURL, Cases) {
  // Accepted forms cover an upper-case scheme, a port, a query with a fragment, and a bracketed
  // IPv6 host.
  for (const char* ok : {"https://example.com/a", "HTTP://example.com:8080/x?y#z", "http://[::1]:80/"}) {
    EXPECT_FALSE(ValidateURL(ok)) << ok;
  }
  // Among the refused forms are other schemes, a user name before the host, an empty host, a space
  // in the host, a missing scheme and a trailing line break.
  for (std::string bad : std::vector<std::string>{"", "ftp://example.com", "https://user@example.com/", "https:///path", "https://a b/",
                          "example.com", "https://example.com/\n", std::string(8193, 'a'), "javascript:alert(1)"}) {
    EXPECT_EQ(ValidateURL(bad).text(), "invalid.argument: url") << bad;
  }
}

}  // namespace
}  // namespace dovira::ingest
