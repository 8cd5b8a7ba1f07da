// Retranscription of a ready source, and its crash windows replayed through the manifest writer.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "ingest/fakes_test.h"
#include "ingest/manager.h"
#include "ingest/testutil.h"

namespace dovira::ingest {
namespace {

using namespace testing;

// The tests import a short WAV with a subtitle through a real Manager, ask for a rewrite, and
// compare the job, the fake repository and the manifest on disk. GatedASR takes the place of
// speech recognition and can hold a job at its start, while the write hook sees each JSON value
// before it is stored and can refuse it or make the repository fail, which imitates a crash at a
// chosen step. A restart is a second Manager over the same folder and repository. The last two
// tests write older job folders by hand and watch on which thread the owner's audio is read.
std::string wav(int64_t ms) {
  // One channel of 8-bit samples takes one byte per sample, so 2000 ms at 8000 Hz give 16000
  // bytes, and the RIFF size field holds 36 + 16000 = 16036.
  const uint32_t rate = 8000, bytes = static_cast<uint32_t>(ms * rate / 1000);
  // The bytes are put out one by one, lowest first, so the header is little-endian on any machine.
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  // The format fields are PCM, one channel, sample rate, byte rate, block size 1 and 8 bits. Byte
  // rate equals sample rate because a sample is one byte. 0x80 is the middle of the unsigned 8-bit
  // range, which is silence.
  return "RIFF" + le32(36 + bytes) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(rate) + le32(rate) +
         le16(1) + le16(8) + "data" + le32(bytes) + std::string(bytes, '\x80');
}

// Speech recognition that can be held at its start until the test lets it go.
class GatedASR final : public Transcriber, public ProgressTranscriber {
 public:
  // The manager is expected to use TranscribeProgress. A call that came here would fail the job
  // with "x: y".
  Result<std::vector<transcript::Cue>> Transcribe(const Context&, const std::string&) override {
    return fail("x", "y");
  }
  Result<Transcription> TranscribeProgress(const Context& ctx, const TranscriptionInput& in, ProgressFunc) override {
    std::unique_lock<std::mutex> lk(mu);
    // The start is announced before the wait, so waitStarted returns while the job is still held.
    ++started;
    inputs.push_back(in.Path);
    cv.notify_all();
    // The wait also ends with the context, so a held job can still be cancelled.
    waitUntil(ctx, lk, cv, [&] { return open; });
    if (ctx.done()) return ctx.err();
    Transcription t;
    t.Finalized = true;
    t.Cues.push_back(transcript::Cue{"Recognised words here.", 0, 900, {}, {}});
    return t;
  }
  bool waitStarted(int n) {
    std::unique_lock<std::mutex> lk(mu);
    // The wait is bounded to 60 seconds, so a job that does not start fails the test instead of
    // hanging it.
    return cv.wait_for(lk, std::chrono::seconds(60), [&] { return started >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lk(mu);
    open = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  // Open by default, so recognition goes straight through. A test that wants to hold it sets this
  // to false before the rewrite starts.
  bool open = true;
  int started = 0;
  std::vector<std::string> inputs;
};

class RewriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeAll(dir / "in.wav", wav(2000));
    // The subtitle gives the source a transcript of origin "file", which the tests tell apart from
    // the "asr" of a rewrite.
    writeAll(dir / "in.srt", "1\n00:00:00,000 --> 00:00:01,000\nThe file says this.\n");
  }
  Config config() {
    Config c;
    c.Root = dir / "ingest";
    c.Store = repo;
    c.Fetcher = unavailableFetcher();
    c.Processor = nativeProcessor(measureWav);
    c.Transcriber = asr;
    c.TEST_manualNotify = true;
    c.write = [this](const std::string& p, const json::Value& v) -> dovira::Error {
      // The hook runs before the write, and its error takes the place of the write, so the file on
      // disk keeps its previous content.
      if (hook) {
        if (dovira::Error e = hook(p, v)) return e;
      }
      return atomicJSON(p, v);
    };
    return c;
  }
  std::unique_ptr<Manager> open() {
    auto m = Manager::Open(config());
    EXPECT_TRUE(m) << m.error().text();
    return m ? std::move(*m) : nullptr;
  }
  // Imports the WAV with its subtitle: a ready source.
  Job imported(Manager& m) {
    auto id = m.FromFiles(dir / "in.wav", dir / "in.srt", {});
    EXPECT_TRUE(id);
    Job j = waitJob(m, *id);
    EXPECT_EQ(j.State, "done") << errText(j);
    return j;
  }
  // False for either value of committed when there is no plan, so planState(v, false) means an
  // uncommitted plan and not merely the lack of a committed one.
  static bool planState(const json::Value& v, bool committed) {
    const json::Value* plan = json::field(v, "Rewrite");
    return plan && plan->is_object() && json::field(*plan, "Committed")->get<bool>() == committed;
  }

  TempDir dir;
  // The repository belongs to the fixture and not to a manager, so it keeps its rows over a
  // restart as a database would.
  std::shared_ptr<FakeRepo> repo = std::make_shared<FakeRepo>();
  std::shared_ptr<GatedASR> asr = std::make_shared<GatedASR>();
  std::function<dovira::Error(const std::string&, const json::Value&)> hook;
};

TEST_F(RewriteTest, ReplacesTheTranscriptFromTheImportedAudio) {
  auto m = open();
  Job src = imported(*m);
  auto id = m->Retranscribe(Context::background(), src.SourceID, {});
  ASSERT_TRUE(id) << id.error().text();
  Job j = waitJob(*m, *id);
  EXPECT_EQ(j.State, "done") << errText(j);
  EXPECT_TRUE(j.Retranscribing);
  EXPECT_TRUE(j.UsesASR);
  EXPECT_FALSE(j.PublicationPending);
  // The rewrite reads the file in the importing job's folder, so no copy of the audio was needed.
  EXPECT_EQ(asr->inputs.back(), m->root() + "/" + src.ID + "/download.audio");
  EXPECT_EQ(repo->row(src.SourceID)->TranscriptOrigin, "asr");
  // The imported segment is gone: the rewrite replaces the list and does not add to it.
  ASSERT_EQ(repo->segments[src.SourceID].size(), 1u);
  EXPECT_EQ(repo->segments[src.SourceID][0].Text, "Recognised words here.");
  auto stored = readManifest(m->root() + "/" + *id);
  ASSERT_TRUE(stored && stored->Rewrite);
  EXPECT_TRUE(stored->Rewrite->Committed);
  EXPECT_FALSE(stored->Job.PublicationPending);
  // Only the rewrite job's own folder holds its files; the audio stayed with its importer.
  EXPECT_FALSE(exists(m->root() + "/" + *id + "/download.audio"));
}

TEST_F(RewriteTest, RefusalsBeforeAnyJob) {
  auto m = open();
  Job src = imported(*m);
  EXPECT_EQ(m->Retranscribe(Context::background(), "01NOSUCHAAAAAAAAAAAAAAAAAA", {}).error().text(),
            "invalid.argument: source_not_ready");
  // Audio outside a job folder, or in a folder that is no job.
  for (std::string path : {m->root() + "/audio.wav", m->root() + "/notajob/audio.wav", dir / "in.wav"}) {
    store::Source r = *repo->row(src.SourceID);
    // The row is put straight into the repository under a new ID. The refusal then comes from its
    // audio path alone.
    r.ID = "01OTHERAAAAAAAAAAAAAAAAAAA";
    r.AudioPath = path;
    repo->sources[r.ID] = r;
    EXPECT_EQ(m->Retranscribe(Context::background(), r.ID, {}).error().text(), "store.io: cached_audio_boundary")
        << path;
  }
  // The owning job's audio does not describe the row.
  store::Source r = *repo->row(src.SourceID);
  // This time the path is right and leads to the importing job, but that job's manifest names
  // another source ID.
  r.ID = "01OTHERAAAAAAAAAAAAAAAAAAA";
  repo->sources[r.ID] = r;
  EXPECT_EQ(m->Retranscribe(Context::background(), r.ID, {}).error().text(), "store.io: cached_audio_owner");
  // The file changed since the import.
  writeAll(m->root() + "/" + src.ID + "/download.audio", wav(1000));
  EXPECT_EQ(m->Retranscribe(Context::background(), src.SourceID, {}).error().text(),
            "store.io: cached_audio_changed");
}

TEST_F(RewriteTest, SecondRewriteIsBusyAndAChangedSourceStopsTheCommit) {
  auto m = open();
  Job src = imported(*m);
  asr->open = false;
  auto id = m->Retranscribe(Context::background(), src.SourceID, {});
  ASSERT_TRUE(id);
  // Waits until the first rewrite is inside recognition, so the calls below surely meet an active
  // job.
  ASSERT_TRUE(asr->waitStarted(1));
  EXPECT_EQ(m->Retranscribe(Context::background(), src.SourceID, {}).error().text(), "source.busy: source_running");
  EXPECT_EQ(m->FromFiles(dir / "in.wav", "", Options{"", false, 0, src.SourceID}).error().text(),
            "invalid.argument: duplicate_source");
  store::Source moved = *repo->row(src.SourceID);
  // Changed while recognition is held. commitRewrite reads the row again afterwards and finds a
  // path other than the one it started with.
  moved.AudioPath = "/elsewhere.wav";
  repo->sources[moved.ID] = moved;
  asr->release();
  Job j = waitJob(*m, *id);
  EXPECT_EQ(errText(j), "invalid.argument: source_changed");
  // The refusal comes before the plan is made, so there is nothing to undo and the row keeps its
  // old origin.
  EXPECT_FALSE(readManifest(m->root() + "/" + *id)->Rewrite);
  EXPECT_EQ(repo->row(src.SourceID)->TranscriptOrigin, "file");
}

TEST_F(RewriteTest, CrashAfterThePlanBeforeTheDatabaseIsUndoneAtStart) {
  std::string id, sourceID;
  {
    auto m = open();
    Job src = imported(*m);
    sourceID = src.SourceID;
    // Once the plan is on disk the process "dies": nothing more reaches the database.
    hook = [&](const std::string&, const json::Value& v) -> dovira::Error {
      // The hook lets this write through, so the plan does reach the disk. The PutSource that
      // follows fails, and so does the one that would put the original row back.
      if (planState(v, false)) repo->failPut = true;
      return {};
    };
    auto r = m->Retranscribe(Context::background(), sourceID, {});
    ASSERT_TRUE(r);
    id = *r;
    Job j = waitJob(*m, id);
    EXPECT_TRUE(j.PublicationPending);  // the undo could not be written either
    EXPECT_EQ(j.Warnings.at(0).Asset, "publication");
    // A job whose undo is still pending must not be retried, because the old plan would then meet
    // a new run.
    EXPECT_FALSE(m->CanRetry(j));
    // Closed before the hook and the repository are reset, so that this manager cannot complete
    // its undo with them.
    m->Close();
  }
  hook = nullptr;
  repo->failPut = false;
  ASSERT_TRUE(planState(json::read(readAll(dir / ("ingest/" + id + "/job.json"))).value(), false));
  auto m = open();
  Job j = m->Jobs().back();
  ASSERT_EQ(j.ID, id);
  // The row still has origin "file", so the start finds that the plan did not reach the database
  // and marks the job as failed.
  EXPECT_EQ(errText(j), "fetch.failed: interrupted");
  EXPECT_FALSE(j.PublicationPending);
  EXPECT_TRUE(m->CanRetry(j));
  EXPECT_EQ(repo->row(sourceID)->TranscriptOrigin, "file");
  EXPECT_FALSE(readManifest(m->root() + "/" + id)->Rewrite);
  // With the plan gone the job can run again from the start, and this time it commits.
  ASSERT_FALSE(m->Retry(id));
  EXPECT_EQ(waitJob(*m, id).State, "done");
  EXPECT_EQ(repo->row(sourceID)->TranscriptOrigin, "asr");
}

TEST_F(RewriteTest, CrashAfterTheDatabaseBeforeTheFinalManifestFinishesAtStart) {
  std::string id, sourceID;
  {
    auto m = open();
    Job src = imported(*m);
    sourceID = src.SourceID;
    hook = [&](const std::string&, const json::Value& v) -> dovira::Error {
      // By this write both the row and the segments are stored. Refusing it leaves the uncommitted
      // plan on disk although the database has the new transcript.
      if (planState(v, true)) return fail("store.io", "write", true);
      return {};
    };
    auto r = m->Retranscribe(Context::background(), sourceID, {});
    ASSERT_TRUE(r);
    id = *r;
    Job j = waitJob(*m, id);
    EXPECT_EQ(j.State, "done");
    EXPECT_TRUE(j.PublicationPending);
    EXPECT_EQ(m->Dismiss(id).text(), "invalid.argument: not_finished");
    m->Close();
  }
  hook = nullptr;
  auto m = open();
  Job j = m->Jobs().back();
  // The stored row and segments equal the plan, so the start finishes the job without a new
  // recognition.
  EXPECT_EQ(j.State, "done");
  EXPECT_FALSE(j.PublicationPending);
  EXPECT_TRUE(j.Warnings.empty());
  EXPECT_EQ(repo->row(sourceID)->TranscriptOrigin, "asr");
  EXPECT_TRUE(readManifest(m->root() + "/" + id)->Rewrite->Committed);
}

TEST_F(RewriteTest, NotifierRetriesAPendingPublication) {
  auto m = open();
  Job src = imported(*m);
  bool failing = true;
  hook = [&](const std::string&, const json::Value& v) -> dovira::Error {
    // The hook holds a reference to failing, so setting it to false below lets the next write
    // through without replacing the hook.
    if (failing && planState(v, true)) return fail("store.io", "write", true);
    return {};
  };
  auto id = m->Retranscribe(Context::background(), src.SourceID, {});
  ASSERT_TRUE(id);
  EXPECT_TRUE(waitJob(*m, *id).PublicationPending);
  // The first tick fails like the job itself did and has to leave the publication pending for
  // another try.
  m->TEST_NotifyTick();
  EXPECT_TRUE(m->Jobs().back().PublicationPending);
  failing = false;
  m->TEST_NotifyTick();
  Job j = m->Jobs().back();
  EXPECT_FALSE(j.PublicationPending);
  EXPECT_TRUE(j.Warnings.empty());
}

// An older rewrite job kept its own copy of the audio, which the owner's audio replaces. When the
// owner's last good check vouches for its audio (as this version records it) the start retires the
// copy itself; a library of an earlier version has no such record, and the start, which reads no
// media, leaves the read of the owner's audio to its background check.
TEST_F(RewriteTest, OlderRewriteCopiesAreRetiredWithoutAStartReadingMedia) {
  for (bool earlierVersion : {false, true}) {
    SCOPED_TRACE(earlierVersion ? "no record of the owner's check" : "the owner's check recorded");
    // Each round starts from an empty folder. The repository still has the row of the round
    // before, under another source ID.
    std::filesystem::remove_all(dir / "ingest");
    std::string importID, sourceID;
    {
      auto m = open();
      Job src = imported(*m);
      importID = src.ID;
      sourceID = src.SourceID;
    }
    const std::string root = dir / "ingest";
    const std::string audio = readAll(root + "/" + importID + "/download.audio");
    // ASSERT inside the lambda leaves only the lambda. A failed setup therefore shows as a failure
    // here, and the test body goes on.
    auto olderJob = [&](const std::string& id, const store::Source& row) {
      std::filesystem::create_directories(root + "/" + id);
      writeAll(root + "/" + id + "/cached.audio", audio);
      manifest mf;
      mf.Job = Job{id, sourceID, "ready", "done", 1, std::nullopt, {}, true, true, false};
      auto a = inspect(Context::background(), root + "/" + id, "cached.audio", 1 << 30);
      ASSERT_TRUE(a);
      mf.Assets = AssetTable{{"audio", *a}};
      mf.Audio = Audio{"cached.audio", row.AudioFormat, row.DurationMs};
      mf.Source = row;
      ASSERT_FALSE(atomicJSON(root + "/" + id + "/job.json", toJson(mf)));
    };
    store::Source row = *repo->row(sourceID);
    const std::string older = "01RRRRRRRRRRRRRRRRRRRRRRRR", pinned = "01PPPPPPPPPPPPPPPPPPPPPPPP";
    olderJob(older, row);
    store::Source pinnedRow = row;
    // The source of this job points at the job's own copy. No other job owns that audio, so the
    // copy must survive the start.
    pinnedRow.AudioPath = root + "/" + pinned + "/cached.audio";
    olderJob(pinned, pinnedRow);
    // Without this record nothing vouches for the owner's audio, so the conversion has to wait for
    // the background read.
    if (earlierVersion) std::filesystem::remove(root + "/" + importID + "/" + kCheckedFile);

    // The start runs on this thread; its background check on another.
    const auto starting = std::this_thread::get_id();
    std::atomic<int> readsAtStart{0};
    Config c = config();
    c.inspectCachedAudio = [&](const Context& ctx, const std::string& folder, const std::string& name, int64_t limit) {
      // Only reads on the opening thread are counted, since the background check is allowed to
      // read media.
      if (std::this_thread::get_id() == starting) ++readsAtStart;
      return inspect(ctx, folder, name, limit);
    };
    auto opened = Manager::Open(c);
    ASSERT_TRUE(opened) << opened.error().text();
    auto m = std::move(*opened);
    // Waits for the background check, without which the round that has no record could look at the
    // files before they are converted.
    m->TEST_WaitRecoveryChecked();
    EXPECT_EQ(readsAtStart.load(), 0);
    EXPECT_FALSE(exists(root + "/" + older + "/cached.audio"));
    auto converted = readManifest(root + "/" + older);
    ASSERT_TRUE(converted && converted->CachedAudio);
    EXPECT_EQ(converted->CachedAudio->OwnerID, importID);
    EXPECT_EQ(converted->Audio.Name, "download.audio");
    // The job no longer lists audio of its own. Its reference now leads to the importing job's
    // file.
    EXPECT_FALSE(converted->Assets->count("audio"));
    EXPECT_EQ(m->TEST_Manifest(older)->CachedAudio, converted->CachedAudio);
    // The pinned job is untouched: its file is there and its manifest has no reference.
    EXPECT_TRUE(exists(root + "/" + pinned + "/cached.audio"));
    EXPECT_FALSE(readManifest(root + "/" + pinned)->CachedAudio);
  }
}

// The background check reads the owner's audio without the lock; a job whose record changed
// meanwhile (a new rewrite of the source marked the older, failed one superseded) keeps what was
// recorded since, and its copy, instead of being overwritten by the conversion of what was read.
TEST_F(RewriteTest, ACopyRetiredLaterKeepsWhatChangedWhileTheOwnerWasRead) {
  std::string importID, sourceID;
  {
    auto m = open();
    Job src = imported(*m);
    importID = src.ID;
    sourceID = src.SourceID;
  }
  const std::string root = dir / "ingest";
  const std::string older = "01RRRRRRRRRRRRRRRRRRRRRRRR";
  std::filesystem::create_directories(root + "/" + older);
  writeAll(root + "/" + older + "/cached.audio", readAll(root + "/" + importID + "/download.audio"));
  manifest mf;
  // A failed job, which a new rewrite of the same source marks as superseded. That is the change
  // the conversion must not lose.
  mf.Job = Job{older, sourceID, "asr", "failed", 0, Error("asr.failed", "transcribe", true), {}, true, true, false};
  auto a = inspect(Context::background(), root + "/" + older, "cached.audio", 1 << 30);
  ASSERT_TRUE(a);
  mf.Assets = AssetTable{{"audio", *a}};
  store::Source row = *repo->row(sourceID);
  mf.Audio = Audio{"cached.audio", row.AudioFormat, row.DurationMs};
  mf.Source = row;
  ASSERT_FALSE(atomicJSON(root + "/" + older + "/job.json", toJson(mf)));
  // No record of the owner's last check: the start leaves the read to its background check. The
  // owner's file is touched whenever it is hashed, so that no check records it either.
  std::filesystem::remove(root + "/" + importID + "/" + kCheckedFile);
  const std::string ownerAudio = row.AudioPath;
  TEST_setDuringInspect([&](const std::string& name) {
    if (name != std::filesystem::path(ownerAudio).filename()) return;
    const struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ::utimensat(AT_FDCWD, ownerAudio.c_str(), times, 0);
  });
  // The inspect hook is global and refers to locals of this test, so it must go even when an
  // ASSERT returns early. It is declared before the manager, so it is cleared after the manager is
  // gone.
  struct Unhook {
    ~Unhook() { TEST_setDuringInspect(nullptr); }
  } unhook;

  // The background check's read of the owner's audio is held until the test lets it go.
  const auto test = std::this_thread::get_id();
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, go = false;
  Config c = config();
  c.inspectCachedAudio = [&](const Context& ctx, const std::string& folder, const std::string& name, int64_t limit) {
    // Retranscribe below hashes the same file on the test's thread. Holding that read as well
    // would block the test before it could set go.
    if (std::this_thread::get_id() != test) {
      std::unique_lock lk(mu);
      // Only the first background read is held, so later ones, such as those of a job's thread,
      // pass.
      if (!held) {
        held = true;
        cv.notify_all();
        cv.wait(lk, [&] { return go; });
      }
    }
    return inspect(ctx, folder, name, limit);
  };
  // The new rewrite is kept in recognition, so it cannot finish and change records while the older
  // job is looked at.
  asr->open = false;
  auto opened = Manager::Open(c);
  ASSERT_TRUE(opened) << opened.error().text();
  auto m = std::move(*opened);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return held; }));
  }
  // This has to succeed while the background read is held, which also shows that the read does not
  // keep the manager's lock.
  auto again = m->Retranscribe(Context::background(), sourceID, {});
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(m->TEST_Manifest(older)->Superseded);
  {
    std::lock_guard lk(mu);
    // From here the background check goes on with the manifest it saw before the rewrite, finds
    // that the job has changed, and skips it.
    go = true;
    cv.notify_all();
  }
  m->TEST_WaitRecoveryChecked();
  auto stored = readManifest(root + "/" + older);
  ASSERT_TRUE(stored);
  // Both the file and the table are checked, because a conversion of the earlier manifest would
  // have cleared the mark in both.
  EXPECT_TRUE(stored->Superseded);
  EXPECT_TRUE(m->TEST_Manifest(older)->Superseded);
  // The new rewrite was only held, so it must still finish as usual.
  asr->release();
  Job done = waitJob(*m, *again);
  EXPECT_EQ(done.State, "done") << errText(done);
}

}  // namespace
}  // namespace dovira::ingest
