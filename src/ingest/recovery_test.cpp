// Start-up recovery from on-disk states written by the test, and dismissal with its clean-ups.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/drive.h"
#include "base/stall_drive_testutil.h"
#include "ingest/fakes_test.h"
#include "ingest/manager.h"
#include "ingest/testutil.h"

namespace dovira::ingest {
namespace {

using namespace testing;
namespace fsys = std::filesystem;

class RecoveryTest : public ::testing::Test {
 protected:
  Config config() {
    Config c;
    c.Root = root();
    c.Store = repo;
    c.Fetcher = unavailableFetcher();
    c.Processor = nativeProcessor(measureWav);
    c.TEST_manualNotify = true;
    c.TEST_step = script.fn();
    return c;
  }
  std::string root() { return dir / "ingest"; }
  std::string folder(const std::string& id) { return root() + "/" + id; }
  // A consistent manifest of a job that imported "audio.wav" with the given content.
  manifest job(const std::string& id, const std::string& stage, const std::string& state,
               const std::string& audio = "RIFFaudio") {
    fsys::create_directories(folder(id));
    writeAll(folder(id) + "/audio.wav", audio);
    manifest m;
    m.Job = Job{id, id, stage, state, 0.5, std::nullopt, {}, false, false, false};
    if (state == "failed") m.Job.Err = Error("fetch.failed", "network", true);
    m.Assets = AssetTable{{"audio", artifact{"audio.wav", static_cast<int64_t>(audio.size()), sha256Hex(audio)}}};
    m.Audio = Audio{"audio.wav", "wav", 1000};
    m.Source.ID = id;
    m.Source.Kind = "local";
    m.Source.Status = state == "done" ? "ready" : "importing";
    m.Source.AudioPath = stage == "ready" ? folder(id) + "/audio.wav" : "";
    return m;
  }
  // A finished import that an earlier start failed because its files could not be read then: its
  // stage went back to segmenting, its progress stayed complete, its sentences are stored.
  manifest failedByAStart(const std::string& id, double progress = 1) {
    manifest m = job(id, "ready", "done");
    m.Job.Progress = progress;
    m.Job.Stage = "segmenting";
    m.Job.State = "failed";
    m.Job.Err = Error("store.io", "artifact_changed");
    m.Source.Status = "failed";
    repo->segments[id] = {store::Segment{}};
    return m;
  }
  void save(const manifest& m) { ASSERT_FALSE(atomicJSON(folder(m.Job.ID) + "/job.json", toJson(m))); }
  // Finished imports in 70 folders that sort before A, then in A, B and C: a start reads the 70
  // in calls of their own beside A's, and B and C after A. Their ids, in that order.
  std::vector<std::string> manyAroundA();
  void row(const manifest& m) { repo->sources[m.Source.ID] = m.Source; }
  std::unique_ptr<Manager> open() {
    auto m = Manager::Open(config());
    EXPECT_TRUE(m) << m.error().text();
    return m ? std::move(*m) : nullptr;
  }
  Job find(Manager& m, const std::string& id) {
    for (auto& j : m.Jobs()) {
      if (j.ID == id) return j;
    }
    ADD_FAILURE() << "no job " << id;
    return {};
  }

  TempDir dir;
  std::shared_ptr<FakeRepo> repo = std::make_shared<FakeRepo>();
  Script script;
};

const std::string A = "01AAAAAAAAAAAAAAAAAAAAAAAA", B = "01BBBBBBBBBBBBBBBBBBBBBBBB", C = "01CCCCCCCCCCCCCCCCCCCCCCCC",
                  D = "01DDDDDDDDDDDDDDDDDDDDDDDD", E = "01EEEEEEEEEEEEEEEEEEEEEEEE", F = "01FFFFFFFFFFFFFFFFFFFFFFFF",
                  G = "01GGGGGGGGGGGGGGGGGGGGGGGG", H = "01HHHHHHHHHHHHHHHHHHHHHHHH", J = "01JJJJJJJJJJJJJJJJJJJJJJJJ",
                  K = "01KKKKKKKKKKKKKKKKKKKKKKKK";

std::vector<std::string> RecoveryTest::manyAroundA() {
  std::vector<std::string> ids;
  for (int i = 0; i < 70; ++i) ids.push_back(A.substr(0, 20) + std::to_string(100000 + i));
  ids.insert(ids.end(), {A, B, C});
  for (const auto& id : ids) {
    manifest m = job(id, "ready", "done");
    save(m);
    row(m);
  }
  return ids;
}

TEST_F(RecoveryTest, OnDiskStates) {
  // A: no job.json.  B: job.json one byte over the cap.  C: job.json is a link.  D: version 2.
  // E: done at segmenting.  F: failed without an error.  G: running at fetching_audio.
  // H: done, audio edited afterwards.  J: a good failed job.
  fsys::create_directories(folder(A));
  fsys::create_directories(folder(B));
  writeAll(folder(B) + "/job.json", std::string(kMaxManifestBytes + 1, ' '));
  save(job(C, "asr", "failed"));
  fsys::rename(folder(C) + "/job.json", folder(C) + "/real.json");
  fsys::create_symlink(folder(C) + "/real.json", folder(C) + "/job.json");
  manifest d = job(D, "asr", "failed");
  d.Version = 2;
  save(d);
  save(job(E, "segmenting", "done"));
  manifest f = job(F, "asr", "failed");
  f.Job.Err.reset();
  save(f);
  manifest g = job(G, "fetching_audio", "running");
  save(g);
  row(g);
  manifest h = job(H, "ready", "done");
  save(h);
  row(h);
  writeAll(folder(H) + "/audio.wav", "RIFFedited");
  save(job(J, "asr", "failed"));
  // Ignored: a folder with another name, a plain file, journals.
  fsys::create_directories(root() + "/not-a-job");
  writeAll(root() + "/" + std::string(26, '1'), "file");
  writeAll(root() + "/.release-00.json", "{}");

  auto m = open();
  m->TEST_WaitRecoveryChecked();
  ASSERT_EQ(m->Jobs().size(), 9u);
  struct Want {
    std::string id, stage, state, err;
    bool retryable;
  } wants[] = {
      {A, "queued", "failed", "store.io: manifest_corrupt", false},
      {B, "queued", "failed", "store.io: manifest_corrupt", false},
      {C, "queued", "failed", "store.io: manifest_corrupt", false},
      {D, "queued", "failed", "store.io: manifest_version", false},
      {E, "queued", "failed", "store.io: manifest_corrupt", false},
      {F, "queued", "failed", "store.io: manifest_corrupt", false},
      {G, "fetching_audio", "failed", "fetch.failed: interrupted", true},
      {H, "segmenting", "failed", "store.io: artifact_changed", false},
      {J, "asr", "failed", "fetch.failed: network", true},
  };
  for (const auto& w : wants) {
    Job j = find(*m, w.id);
    EXPECT_EQ(j.Stage, w.stage) << w.id;
    EXPECT_EQ(j.State, w.state) << w.id;
    EXPECT_EQ(errText(j), w.err) << w.id;
    EXPECT_EQ(m->CanRetry(j), w.retryable) << w.id;
    EXPECT_EQ(j.SourceID, w.id);
  }
  EXPECT_EQ(repo->row(G)->Status, "failed");
  EXPECT_EQ(repo->row(H)->Status, "failed");
  // The changes were persisted: the next start sees the same.
  EXPECT_EQ(readManifest(folder(G))->Job.Err->Reason, "interrupted");
  EXPECT_EQ(readManifest(folder(H))->Job.Stage, "segmenting");
  // Waiting for a recovered job returns at once.
  EXPECT_EQ(waitJob(*m, A).State, "failed");
}

// What a start reads: a job's files are read in full once, and after that only when their
// identity (size, modification and change times) is no longer the one recorded at their last
// good check.
TEST_F(RecoveryTest, AStartReadsOnlyFilesThatChangedSinceTheirLastCheck) {
  manifest a = job(A, "ready", "done", "RIFFaudio");
  a.Job.Progress = 1;
  save(a);
  row(a);
  auto reads = [&] {
    const int64_t before = TEST_inspectReads();
    auto m = open();
    m->TEST_WaitRecoveryChecked();
    Job j = find(*m, A);
    m->Close();
    return std::pair{TEST_inspectReads() - before, j.State};
  };
  EXPECT_EQ(reads(), (std::pair<int64_t, std::string>{1, "done"}));  // no record yet: read once
  EXPECT_TRUE(exists(folder(A) + "/" + kCheckedFile));
  EXPECT_EQ(reads(), (std::pair<int64_t, std::string>{0, "done"}));
  EXPECT_EQ(reads(), (std::pair<int64_t, std::string>{0, "done"}));

  // Same size, same modification time put back: the change time still tells, and the read finds
  // the edit.
  const std::string audio = folder(A) + "/audio.wav";
  struct stat st {};
  ASSERT_EQ(::stat(audio.c_str(), &st), 0);
  writeAll(audio, "RIFFaudiX");
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, audio.c_str(), times, 0), 0);
  EXPECT_EQ(reads(), (std::pair<int64_t, std::string>{1, "failed"}));
  EXPECT_EQ(repo->row(A)->Status, "failed");
}

// A job found at the start with its files checked after it: a finished import whose files are
// gone or edited fails, and one failed by an earlier start while its files could not be read
// comes back once they read as recorded.
TEST_F(RecoveryTest, TheCheckAfterTheStartFailsChangedJobsAndRestoresOnesFailedByAnUnreadableDrive) {
  auto failedByAStartSaved = [&](const std::string& id, double progress) {
    manifest m = failedByAStart(id, progress);
    save(m);
    row(m);
    return m;
  };
  failedByAStartSaved(A, 1);  // files intact: ready again
  failedByAStartSaved(B, 0);  // failed in its own segmenting stage, never finished: stays failed
  failedByAStartSaved(C, 1);
  writeAll(folder(C) + "/audio.wav", "RIFFother");  // edited since: stays failed
  manifest d = failedByAStartSaved(D, 1);
  store::Source newer = d.Source;
  newer.AudioPath = "/elsewhere/audio.ogg";  // the source went on with another import
  repo->sources[D] = newer;
  manifest e = job(E, "ready", "done");
  e.Job.Progress = 1;
  save(e);
  row(e);
  fsys::remove(folder(E) + "/audio.wav");  // gone: fails
  // Files intact and dismissed by the learner (told to bring the file back): ready again, its
  // task still dismissed.
  failedByAStartSaved(F, 1);
  writeAll(folder(F) + "/.dismissed.json", std::string(R"({"Version":1,"JobID":")") + F + "\"}");
  // Files intact, but: its row no longer failed (it went on without this job); nothing of it
  // stored to practise. Each stays as it is.
  failedByAStartSaved(G, 1);
  repo->sources[G].Status = "importing";
  failedByAStartSaved(H, 1);
  repo->segments.erase(H);
  // Failed by an earlier start because its audio was gone (a drive not plugged in), now back.
  manifest back = failedByAStart(K, 1);
  back.Job.Err = Error("store.io", "artifact_missing", false, -1, folder(K) + "/audio.wav");
  save(back);
  row(back);

  auto m = open();
  m->TEST_WaitRecoveryChecked();
  struct Want {
    std::string id, stage, state, err, row;
  } wants[] = {
      {A, "ready", "done", "", "ready"},
      {K, "ready", "done", "", "ready"},
      {B, "segmenting", "failed", "store.io: artifact_changed", "failed"},
      {C, "segmenting", "failed", "store.io: artifact_changed", "failed"},
      {D, "segmenting", "failed", "store.io: artifact_changed", "failed"},
      {E, "segmenting", "failed", "store.io: artifact_missing", "failed"},
      {G, "segmenting", "failed", "store.io: artifact_changed", "importing"},
      {H, "segmenting", "failed", "store.io: artifact_changed", "failed"},
  };
  EXPECT_FALSE(m->Visible(F));
  EXPECT_EQ(readManifest(folder(F))->Job.State, "done");
  EXPECT_EQ(repo->row(F)->Status, "ready");
  for (const auto& w : wants) {
    Job j = find(*m, w.id);
    EXPECT_EQ(j.Stage, w.stage) << w.id;
    EXPECT_EQ(j.State, w.state) << w.id;
    EXPECT_EQ(j.Err ? errText(j) : "", w.err) << w.id;
    if (w.id != D) EXPECT_EQ(repo->row(w.id)->Status, w.row) << w.id;
  }
  EXPECT_EQ(repo->row(D)->AudioPath, "/elsewhere/audio.ogg");
  // The file that is gone is named, for the user to bring it back.
  EXPECT_EQ(find(*m, E).Err->Diagnostic, folder(E) + "/audio.wav");
  // Persisted: the next start finds the same without a check to do.
  EXPECT_EQ(readManifest(folder(A))->Job.State, "done");
  EXPECT_EQ(readManifest(folder(E))->Job.State, "failed");
  // The page hears of both changes.
  std::set<std::string> heard;
  for (int tick = 0; tick < 5; ++tick) {
    m->TEST_NotifyTick();
    while (auto j = m->Events()->TryNext()) heard.insert(j->ID + " " + j->State);
  }
  EXPECT_TRUE(heard.count(A + " done"));
  EXPECT_TRUE(heard.count(E + " failed"));
}

// The check after the start runs while calls are served: a title edited between its look at a
// source row and its write stays, whether the check fails the source (A: its audio was edited)
// or makes it ready again (B: failed by an earlier start, its files now read as recorded).
TEST_F(RecoveryTest, TheCheckAfterTheStartKeepsAnEditMadeMeanwhile) {
  manifest a = job(A, "ready", "done");
  a.Job.Progress = 1;
  writeAll(folder(A) + "/audio.wav", "RIFFother");
  manifest b = failedByAStart(B);
  for (manifest* m : {&a, &b}) {
    m->Source.Title = "Old title";
    save(*m);
    row(*m);
  }
  std::set<std::string> edited;
  repo->meanwhile = [&](const std::string& id) {
    std::lock_guard<std::mutex> lk(repo->mu);
    if (edited.insert(id).second) repo->sources[id].Title = "New title";
  };
  auto m = open();
  m->TEST_WaitRecoveryChecked();
  EXPECT_EQ(edited, (std::set<std::string>{A, B})) << "the check did not look at both rows";
  struct Want {
    std::string id, job, row;
  } wants[] = {{A, "failed", "failed"}, {B, "done", "ready"}};
  for (const auto& w : wants) {
    EXPECT_EQ(find(*m, w.id).State, w.job) << w.id;
    EXPECT_EQ(repo->row(w.id)->Status, w.row) << w.id;
    EXPECT_EQ(repo->row(w.id)->Title, "New title") << w.id;
  }
}

// A look at a file that fails, though not because the file is gone, proves nothing: the job is
// left as it was, to be checked again at the next start. Here the look is a stat of a name longer
// than the file system takes: it fails, and says nothing of whether the file is there.
TEST_F(RecoveryTest, AFileThatCannotBeLookedAtLeavesItsJobAsItWas) {
  const std::string unreadable(300, 'a');
  auto lookFails = [&](manifest& m) {
    (*m.Assets)["audio"].Name = unreadable;
    save(m);
    row(m);
  };
  manifest a = job(A, "ready", "done");  // finished: not failed for it
  a.Job.Progress = 1;
  lookFails(a);
  manifest b = failedByAStart(B);  // failed by an earlier start: not made ready for it
  lookFails(b);

  auto m = open();
  m->TEST_WaitRecoveryChecked();
  struct Want {
    std::string id, state, row;
  } wants[] = {{A, "done", "ready"}, {B, "failed", "failed"}};
  for (const auto& w : wants) {
    EXPECT_EQ(find(*m, w.id).State, w.state) << w.id;
    EXPECT_EQ(readManifest(folder(w.id))->Job.State, w.state) << w.id;
    EXPECT_EQ(repo->row(w.id)->Status, w.row) << w.id;
  }
}

TEST_F(RecoveryTest, SourceRowOfAnotherImportIsLeftAlone) {
  manifest g = job(G, "probing", "running");
  save(g);
  store::Source newer = g.Source;
  newer.AudioPath = "/elsewhere/audio.ogg";
  newer.Status = "ready";
  repo->sources[G] = newer;
  auto m = open();
  EXPECT_EQ(errText(find(*m, G)), "fetch.failed: interrupted");
  EXPECT_EQ(repo->row(G)->Status, "ready");
}

TEST_F(RecoveryTest, BadDismissalRecordStopsTheStart) {
  save(job(A, "asr", "failed"));
  for (std::string record : {std::string(R"({"Version":1,"JobID":")") + B + "\"}",
                             std::string(R"({"Version":2,"JobID":")") + A + "\"}",
                             std::string(1025, ' '), std::string("nope")}) {
    writeAll(folder(A) + "/.dismissed.json", record);
    auto m = Manager::Open(config());
    ASSERT_FALSE(m);
    ASSERT_TRUE(asIngest(m.error()));
    EXPECT_EQ(asIngest(m.error())->text(), "store.io: dismiss_record");
    // The text names the folder to move away.
    EXPECT_NE(m.error().text().find(folder(A)), std::string::npos);
  }
  writeAll(folder(A) + "/.dismissed.json", std::string(R"({"version":1,"jobid":")") + A + "\"}");
  auto m = open();
  EXPECT_TRUE(m->Jobs().empty());
  EXPECT_FALSE(m->Visible(A));
}

// The same record found by a reading after the start: it refuses the start all the same, once
// the reading ends. Until the program has ended on it, every call answers with that refusal, no
// job is listed and none is begun.
TEST_F(RecoveryTest, BadDismissalRecordFoundAfterTheStartRefusesEveryCall) {
  save(job(A, "asr", "failed"));
  save(job(B, "ready", "done"));
  writeAll(folder(A) + "/.dismissed.json", std::string(R"({"Version":1,"JobID":")") + B + "\"}");
  writeAll(dir / "in.wav", "RIFFaudio");
  Config c = config();
  c.ReadLater = true;
  auto opened = Manager::Open(c);
  ASSERT_TRUE(opened) << opened.error().text();
  Manager& m = **opened;
  const dovira::Error refused = m.AwaitRead();
  ASSERT_TRUE(asIngest(refused));
  EXPECT_EQ(asIngest(refused)->text(), "store.io: dismiss_record");
  EXPECT_NE(refused.text().find(folder(A)), std::string::npos) << refused.text();
  const struct {
    const char* call;
    std::function<dovira::Error()> run;
  } calls[] = {
      {"FromFiles", [&] {
         auto id = m.FromFiles(dir / "in.wav", "", {});
         return id ? dovira::Error() : id.error();
       }},
      {"Retry", [&] { return m.Retry(B); }},
      {"Dismiss", [&] { return m.Dismiss(B); }},
      {"Cancel", [&] { return m.Cancel(B); }},
      {"Release", [&] { return m.Release(Context::background(), B); }},
      {"RemoveVideo", [&] { return m.RemoveVideo(Context::background(), B); }},
      {"Wait", [&] {
         auto j = m.Wait(Context::background(), B);
         return j ? dovira::Error() : j.error();
       }},
  };
  for (const auto& call : calls) EXPECT_EQ(call.run().text(), refused.text()) << call.call;
  EXPECT_TRUE(m.Jobs().empty());
  EXPECT_FALSE(m.Visible(B));
  EXPECT_FALSE(m.Record(B));
  EXPECT_TRUE(exists(folder(B) + "/audio.wav"));
  m.Close();
}

// A start reads every job folder of the library. Each call of the drive hands the work to another
// thread and back, which for a folder of a few small records is most of its cost: the calls a
// start makes must not grow with the folders (40 here, one before).
TEST_F(RecoveryTest, AStartAsksTheDriveAsOftenForManyFoldersAsForOne) {
  size_t added = 0;
  auto callsOfAStart = [&] {
    const uint64_t before = drive::TEST_callsStartedHere();
    auto m = open();
    const uint64_t calls = drive::TEST_callsStartedHere() - before;
    EXPECT_EQ(m->Jobs().size(), added) << "every folder is read by the start";
    m->Close();
    return calls;
  };
  auto add = [&](const std::string& id) {
    ++added;
    manifest m = job(id, "ready", "done");
    save(m);
    row(m);
  };
  add(A);
  const uint64_t one = callsOfAStart();
  for (int i = 1; i < 40; ++i) {
    std::string id = A;
    id.replace(20, 6, std::to_string(100000 + i));
    add(id);
  }
  EXPECT_EQ(callsOfAStart(), one);
}

// One job folder of the root hangs at the start (every look at it), and another's leftover work
// files cannot be removed (their removal hangs): the start opens, the others are read, a new
// import is not refused for the hung folder, and that one is read once its drive answers, with no
// call asking for it. The root is the mount of the drive.
TEST_F(RecoveryTest, AFolderThatHangsAtTheStartHoldsUpNoOtherAndIsReadOnceItAnswers) {
  auto stall = dovira::testing::StallDrive::Mount(dir / "backing", root());
  if (!stall) GTEST_SKIP() << stall.error().text();
  // The folders after A are read after it hung.
  const std::vector<std::string> ids = manyAroundA();
  fsys::create_directories(folder(B) + "/asr-work-1");
  writeAll(folder(B) + "/asr-work-1/part.wav", "x");
  (*stall)->HangLooks(A);
  (*stall)->HangLooks(A + "/*");
  (*stall)->HangWrites(B + "/asr-work-1*");
  auto m = open();
  ASSERT_TRUE(m);
  std::set<std::string> listed;
  for (const auto& j : m->Jobs()) listed.insert(j.ID);
  std::set<std::string> others(ids.begin(), ids.end());
  others.erase(A);
  EXPECT_EQ(listed, others);

  writeAll(dir / "in.wav", "RIFFaudio");
  auto started = m->FromFiles(dir / "in.wav", "", {});
  EXPECT_TRUE(started) << started.error().text();

  (*stall)->Release();
  bool seen = false;
  for (int i = 0; i < 600 && !seen; ++i) {
    for (const auto& j : m->Jobs()) seen = seen || j.ID == A;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(seen) << "the folder was not read once its drive answered";
  m->Close();
  for (int i = 0; i < 6000 && drive::TEST_leftBehind() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stall->reset();
}

// The folders of a start read after it opened: a list, a look at one job and a job's record asked
// for meanwhile wait for the last folder, never answering with the folders read so far (the page
// would drop the jobs missing from it). The reading is held at A.
TEST_F(RecoveryTest, CallsMadeWhileTheStartsFoldersAreReadAnswerWithEveryJob) {
  const std::vector<std::string> made = manyAroundA();
  const std::set<std::string> ids(made.begin(), made.end());
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, go = false, gaveUp = false;
  Config c = config();
  c.ReadLater = true;
  c.TEST_beforeRead = [&](const std::string& name) {
    if (name != A) return;
    std::unique_lock<std::mutex> lk(mu);
    reached = true;
    cv.notify_all();
    gaveUp = !cv.wait_for(lk, std::chrono::seconds(10), [&] { return go; });
  };
  auto opened = Manager::Open(c);
  ASSERT_TRUE(opened) << opened.error().text();
  Manager& m = **opened;
  {
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_FALSE(gaveUp) << "the start waited for its folders";
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return reached; }));
  }
  auto listed = std::async(std::launch::async, [&] { return m.Jobs(); });
  auto visible = std::async(std::launch::async, [&] { return m.Visible(A); });
  auto record = std::async(std::launch::async, [&] { return m.Record(A).has_value(); });
  EXPECT_EQ(listed.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the list answered while a folder was still being read";
  {
    std::lock_guard<std::mutex> lk(mu);
    go = true;
    cv.notify_all();
  }
  std::set<std::string> got;
  for (const auto& j : listed.get()) got.insert(j.ID);
  EXPECT_EQ(got, ids);
  EXPECT_TRUE(visible.get());
  EXPECT_TRUE(record.get());
  m.Close();
}

// A folder that hangs while the start's folders are read after it opened: the start opens at once,
// and the calls that answer from the jobs wait for the reading only as long as the drive's bound:
// the list has every other job (those read after the hung one too), and a release, which must know
// every folder, is refused naming the one that hangs, as when the start read them itself.
TEST_F(RecoveryTest, AFolderThatHangsWhileTheStartsFoldersAreReadHoldsCallsUpForOneBound) {
  auto stall = dovira::testing::StallDrive::Mount(dir / "backing", root());
  if (!stall) GTEST_SKIP() << stall.error().text();
  const std::vector<std::string> ids = manyAroundA();
  (*stall)->HangLooks(A);
  (*stall)->HangLooks(A + "/*");
  Config c = config();
  c.ReadLater = true;
  const auto began = std::chrono::steady_clock::now();
  auto opened = Manager::Open(c);
  ASSERT_TRUE(opened) << opened.error().text();
  Manager& m = **opened;
  // A start that waits for the hung folder takes the whole bound.
  EXPECT_LT(std::chrono::steady_clock::now() - began, drive::Bound()) << "the start waited for the hung folder";

  // Both asked at once, before the reading gave the hung folder up.
  const auto asked = std::chrono::steady_clock::now();
  auto listed = std::async(std::launch::async, [&] { return m.Jobs(); });
  auto released = std::async(std::launch::async, [&] { return m.Release(Context::background(), B); });
  std::set<std::string> got;
  for (const auto& j : listed.get()) got.insert(j.ID);
  std::set<std::string> others(ids.begin(), ids.end());
  others.erase(A);
  EXPECT_EQ(got, others);
  dovira::Error refused = released.get();
  // Held up for the bound of the hung folder's look, not until the drive answers.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2 * drive::Bound());
  EXPECT_TRUE(drive::notAnswering(refused)) << refused.text();
  EXPECT_EQ(drive::notAnsweringPath(refused), folder(A));
  EXPECT_TRUE(exists(folder(B) + "/audio.wav"));

  (*stall)->Release();
  m.Close();
  for (int i = 0; i < 6000 && drive::TEST_leftBehind() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stall->reset();
}

TEST_F(RecoveryTest, StartUpCleansWorkFolders) {
  save(job(A, "asr", "failed"));
  fsys::create_directories(folder(A) + "/asr-work-1/x");
  writeAll(folder(A) + "/download.audio.part", "x");
  manifest b = job(B, "asr", "cancelled");
  save(b);
  writeAll(folder(B) + "/.dismissed.json", std::string(R"({"Version":1,"JobID":")") + B + "\"}");
  writeAll(folder(B) + "/download.audio.part", "x");
  fsys::create_directories(folder(B) + "/asr-work-2");
  // A job folder whose creation was cut short before its manifest was in place.
  fsys::create_directories(root() + "/.ingest-" + C + ".tmp");
  auto m = open();
  EXPECT_FALSE(exists(root() + "/.ingest-" + C + ".tmp"));
  EXPECT_EQ(m->Jobs().size(), 1u);
  EXPECT_FALSE(exists(folder(A) + "/asr-work-1"));
  EXPECT_TRUE(exists(folder(A) + "/download.audio.part"));  // only dismissal removes partial files
  EXPECT_FALSE(exists(folder(B) + "/download.audio.part"));
  EXPECT_FALSE(exists(folder(B) + "/asr-work-2"));
  EXPECT_TRUE(exists(folder(B) + "/audio.wav"));
}

TEST_F(RecoveryTest, Dismiss) {
  save(job(A, "asr", "failed"));
  save(job(B, "ready", "done"));
  auto d = folder(A);
  for (const char* n : {"video.mp4", "download.audio.part", "kept.part", "subtitle.srt"}) writeAll(d + "/" + n, "x");
  fsys::create_directories(d + "/asr-work-");
  fsys::create_directories(d + "/asr-work-9/inner");
  fsys::create_directories(dir / "outside");
  fsys::create_symlink(dir / "outside", d + "/asr-work-link");
  store::Source keeper;
  keeper.ID = "01KEEPERAAAAAAAAAAAAAAAAAA";
  keeper.AudioPath = d + "/kept.part";
  repo->sources[keeper.ID] = keeper;

  auto m = open();
  auto events = m->Events();
  EXPECT_EQ(m->Dismiss(B).text(), "invalid.argument: not_finished");
  EXPECT_FALSE(m->Dismiss("01ZZZZZZZZZZZZZZZZZZZZZZZZ"));
  ASSERT_FALSE(m->Dismiss(A));
  EXPECT_FALSE(m->Visible(A));
  EXPECT_TRUE(m->Visible(B));
  EXPECT_EQ(m->Jobs().size(), 1u);
  EXPECT_EQ(readAll(d + "/.dismissed.json"), "{\"Version\":1,\"JobID\":\"" + A + "\"}");
  for (const char* kept : {"job.json", "audio.wav", "video.mp4", "subtitle.srt", "kept.part", "asr-work-",
                           "asr-work-link"}) {
    EXPECT_TRUE(exists(d + "/" + kept)) << kept;
  }
  EXPECT_FALSE(exists(d + "/download.audio.part"));
  EXPECT_FALSE(exists(d + "/asr-work-9"));
  EXPECT_TRUE(exists(dir / "outside"));
  EXPECT_FALSE(m->Dismiss(A));  // again: only the clean-up repeats
  m->TEST_NotifyTick();
  EXPECT_FALSE(events->TryNext());
  Job dismissed;
  dismissed.ID = A;
  dismissed.Stage = "asr";
  dismissed.State = "failed";
  EXPECT_FALSE(m->CanRetry(dismissed));

  // A running job cannot be dismissed.
  auto id = m->FromFiles(dir / "x.wav", "", {});
  ASSERT_TRUE(id);
  EXPECT_EQ(m->Dismiss(*id).text(), "invalid.argument: not_finished");
  ASSERT_FALSE(m->Cancel(*id));
  waitJob(*m, *id);
  m->Close();
  EXPECT_EQ(m->Dismiss(*id).text(), "invalid.argument: closed");
}

TEST_F(RecoveryTest, DismissPreservingWorkWritesOnlyTheRecord) {
  save(job(A, "asr", "failed"));
  writeAll(folder(A) + "/download.audio.part", "x");
  fsys::create_directories(folder(A) + "/asr-work-1");
  Config c = config();
  c.PreserveWork = true;
  auto m = Manager::Open(c);
  ASSERT_TRUE(m);
  ASSERT_FALSE((*m)->Dismiss(A));
  EXPECT_TRUE(exists(folder(A) + "/.dismissed.json"));
  EXPECT_TRUE(exists(folder(A) + "/download.audio.part"));
  EXPECT_TRUE(exists(folder(A) + "/asr-work-1"));
}

}  // namespace
}  // namespace dovira::ingest
