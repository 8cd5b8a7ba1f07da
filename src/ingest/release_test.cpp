// Release of a source's job folders and removal of its video, each interrupted after its
// journal and replayed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

// The tests build job folders by hand with job(), open a Manager over them, and then compare the
// folders, the journals in the root, the fake repository and the manager's job table. Folders are
// made before open(), because that is when the manager takes them into its table. The config's
// write callback calls afterWrite behind each JSON write, so a test can cancel a call's context at
// one chosen file and get the state an interruption leaves. Opening a second manager over the same
// folders, with the same repository, then plays the restart.
const std::string S = "01SRCAAAAAAAAAAAAAAAAAAAAA", X = "01XXXXXXXXXXXXXXXXXXXXXXXX", Y = "01YYYYYYYYYYYYYYYYYYYYYYYY",
                  Z = "01ZZZZZZZZZZZZZZZZZZZZZZZZ";

// The config's write callback captures this fixture, so a manager must not outlive it. The tests
// keep their managers in locals of the test body, which are gone before TearDown runs.
class ReleaseTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The drive goes first: whatever still hangs in it fails; then every call left behind ends
    // before the folders it may still write in are removed.
    drive.reset();
    settle();
  }
  // Waits until no call of a drive is left behind.
  void settle() {
    // 6000 polls of 10 ms bound the wait at about 60 seconds, so a call that never returns fails
    // the test instead of hanging it.
    for (int i = 0; i < 6000 && drive::TEST_leftBehind() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(drive::TEST_leftBehind(), 0);
  }
  Config config() {
    Config c;
    c.Root = root();
    c.Store = repo;
    c.Fetcher = unavailableFetcher();
    c.Processor = nativeProcessor(measureWav);
    c.TEST_manualNotify = true;
    // afterWrite runs once the write has returned, whatever its result, and the manager still gets
    // the write's own error. A cancel made in the hook therefore takes effect with the file
    // already on disk, before the manager's next step.
    c.write = [this](const std::string& p, const json::Value& v) -> dovira::Error {
      dovira::Error e = atomicJSON(p, v);
      if (afterWrite) afterWrite(p);
      return e;
    };
    return c;
  }
  // The path is worked out on each call, so a test that moves the root to a mounted drive must set
  // rootPath before it calls job() or open().
  std::string root() { return rootPath.empty() ? dir / "ingest" : rootPath; }
  std::string folder(const std::string& id) { return root() + "/" + id; }
  // A finished job of source `src` with audio and, when asked, a video.
  void job(const std::string& id, const std::string& src, bool video) {
    // The files are written before the manifest that lists them, and the repository row is set
    // last. With two jobs of one source the later call wins: after job(X, S, false) and job(Y, S,
    // true) the row of S names the audio and video in Y's folder.
    fsys::create_directories(folder(id));
    manifest m;
    m.Job = Job{id, src, "ready", "done", 1, std::nullopt, {}, false, false, false};
    m.Assets = AssetTable{};
    // Size and hash are taken from the very bytes written, so the recorded artifact matches its
    // file. The job ID is part of the content, which gives each job a different hash.
    auto add = [&](const std::string& role, const std::string& name, const std::string& data) {
      writeAll(folder(id) + "/" + name, data);
      (*m.Assets)[role] = artifact{name, static_cast<int64_t>(data.size()), sha256Hex(data)};
    };
    add("audio", "audio.ogg", "audio of " + id);
    if (video) add("video", "video.mp4", "video of " + id);
    m.Source.ID = src;
    m.Source.Status = "ready";
    m.Source.AudioPath = folder(id) + "/audio.ogg";
    if (video) m.Source.VideoPath = folder(id) + "/video.mp4";
    ASSERT_FALSE(atomicJSON(folder(id) + "/job.json", toJson(m)));
    repo->sources[src] = m.Source;
  }
  // EXPECT is used because ASSERT needs a function returning void. On failure the test goes on
  // with a null pointer.
  std::unique_ptr<Manager> open() {
    auto m = Manager::Open(config());
    EXPECT_TRUE(m) << m.error().text();
    return m ? std::move(*m) : nullptr;
  }
  // The name is a hash of the source ID, so a source has one journal, kept in the root beside the
  // job folders and not inside a folder that the release removes.
  std::string releaseJournal() { return root() + "/.release-" + sha256Hex(S) + ".json"; }
  std::string videoJournal() { return root() + "/.video-" + sha256Hex(S) + ".json"; }

  TempDir dir;
  std::shared_ptr<FakeRepo> repo = std::make_shared<FakeRepo>();
  std::function<void(const std::string&)> afterWrite;
  std::string rootPath;
  // Null unless a test mounts a drive. It is declared after dir, so it would be destroyed before
  // the folder it is mounted in.
  std::unique_ptr<dovira::testing::StallDrive> drive;
};

TEST_F(ReleaseTest, RemovesEveryFolderOfTheSourceAndIsIdempotent) {
  job(X, S, false);
  job(Y, S, true);
  job(Z, "01QTHERAAAAAAAAAAAAAAAAAAA", false);
  auto m = open();
  // An Error converts to true when it is set, so ASSERT_FALSE here and below means that the call
  // succeeded.
  ASSERT_FALSE(m->Release(Context::background(), S));
  EXPECT_FALSE(exists(folder(X)));
  EXPECT_FALSE(exists(folder(Y)));
  EXPECT_TRUE(exists(folder(Z)));
  EXPECT_FALSE(exists(releaseJournal()));
  // The job left in the table is Z, which belongs to another source.
  ASSERT_EQ(m->Jobs().size(), 1u);
  // Nothing is left to release, yet the call succeeds, and it must not leave a journal behind
  // either.
  ASSERT_FALSE(m->Release(Context::background(), S));
  EXPECT_FALSE(exists(releaseJournal()));
  EXPECT_EQ(m->Release(Context::background(), "").text(), "invalid.argument: source_missing");
}

TEST_F(ReleaseTest, RefusesLinksAndForeignJournals) {
  job(X, S, false);
  fsys::create_directories(folder(X) + "/deep/er");
  // The link lies two levels down, so the search has to cover the whole tree. Its target does not
  // exist: the link alone is enough for the refusal. The missing journal afterwards shows that
  // folders are checked before anything is recorded.
  fsys::create_symlink(dir / "elsewhere", folder(X) + "/deep/er/link");
  auto m = open();
  EXPECT_EQ(m->Release(Context::background(), S).text(), "store.io: unsafe_directory");
  EXPECT_TRUE(exists(folder(X) + "/job.json"));
  EXPECT_FALSE(exists(releaseJournal()));
  fsys::remove(folder(X) + "/deep/er/link");
  // The journal carries the file name that belongs to S but names another source inside, so its
  // content is checked too and X's folder stays.
  writeAll(releaseJournal(), R"({"SourceID":"01SOMEONEELSEAAAAAAAAAAAAA","Jobs":[")" + X + "\"]}");
  EXPECT_EQ(m->Release(Context::background(), S).text(), "store.io: release_record");
  EXPECT_TRUE(exists(folder(X) + "/job.json"));
  // A journal may not name the folder of another source's readable job.
  job(Z, "01QTHERAAAAAAAAAAAAAAAAAAA", false);
  // The manager is opened again so that its table holds Z and can tell that Z is another source's
  // job.
  m = open();
  writeAll(releaseJournal(), R"({"SourceID":")" + S + R"(","Jobs":[")" + Z + "\"]}");
  EXPECT_EQ(m->Release(Context::background(), S).text(), "store.io: release_record");
  EXPECT_TRUE(exists(folder(Z)));
}

// A folder that the start could not read may hold a job of the source, though its drive answers
// otherwise: nothing of the source goes until it was read, and then all of it does.
TEST_F(ReleaseTest, WaitsForAFolderTheStartCouldNotRead) {
  auto d = dovira::testing::StallDrive::Mount(dir / "backing", dir / "mnt");
  if (!d) GTEST_SKIP() << d.error().text();
  drive = std::move(*d);
  // The root is now a path inside the mount, while FailReads below takes its path relative to the
  // mount. Both name the same job.json.
  rootPath = dir / "mnt/ingest";
  job(X, S, false);
  job(Y, S, false);
  // Set after job() has written the files and before open(), so that it is the manager's start
  // that meets the failing read.
  drive->FailReads("ingest/" + X + "/job.json");
  auto m = open();
  ASSERT_TRUE(m);
  dovira::Error refused = m->Release(Context::background(), S);
  EXPECT_TRUE(drive::notAnswering(refused)) << refused.text();
  // The error has to name the folder that was not read. Y is readable, and it stays as well,
  // because a release that took only Y would be half done.
  EXPECT_NE(refused.text().find(folder(X)), std::string::npos) << refused.text();
  EXPECT_TRUE(exists(folder(Y) + "/job.json"));
  EXPECT_TRUE(exists(folder(X) + "/job.json"));

  drive->Answer();
  // The same manager is asked again without a new open(), so the unread folder has to be read
  // while the manager runs.
  ASSERT_FALSE(m->Release(Context::background(), S));
  EXPECT_FALSE(exists(folder(X)));
  EXPECT_FALSE(exists(folder(Y)));
}

TEST_F(ReleaseTest, InterruptedAfterTheJournalIsFinishedByTheNextCall) {
  job(X, S, false);
  job(Y, S, false);
  {
    auto m = open();
    auto ctx = Context::background().withCancel();
    // The hook is set after open(), so writes of the start cannot trigger it. It cancels at the
    // first moment the journal is on disk.
    afterWrite = [&](const std::string& p) {
      if (p == releaseJournal()) ctx.cancel();
    };
    EXPECT_EQ(m->Release(ctx, S).text(), "fetch.cancelled: interrupted");
    afterWrite = nullptr;
    EXPECT_TRUE(exists(releaseJournal()));
    EXPECT_EQ(m->Jobs().size(), 2u);  // the table changes only once the journal is gone
  }
  // What a crash in the middle leaves: one folder gone, the other half removed (no manifest).
  settle();
  fsys::remove_all(folder(X));
  fsys::remove(folder(Y) + "/job.json");
  auto m = open();
  // Without its manifest, folder Y no longer tells which source it belongs to. Only the journal
  // still ties it to S, and through the journal the next Release finds it.
  EXPECT_EQ(errText(m->Jobs().at(0)), "store.io: manifest_corrupt");
  ASSERT_FALSE(m->Release(Context::background(), S));
  EXPECT_FALSE(exists(folder(Y)));
  EXPECT_FALSE(exists(releaseJournal()));
  EXPECT_TRUE(m->Jobs().empty());
  // Only the journal left: the work is found done and the journal removed.
  writeAll(releaseJournal(), R"({"SourceID":")" + S + R"(","Jobs":[")" + X + "\"]}");
  ASSERT_FALSE(m->Release(Context::background(), S));
  EXPECT_FALSE(exists(releaseJournal()));
}

TEST_F(ReleaseTest, RemoveVideoForgetsItEverywhere) {
  job(X, S, true);
  auto m = open();
  int puts = repo->puts;
  ASSERT_FALSE(m->RemoveVideo(Context::background(), S));
  EXPECT_FALSE(exists(folder(X) + "/video.mp4"));
  EXPECT_TRUE(exists(folder(X) + "/audio.ogg"));
  EXPECT_FALSE(exists(videoJournal()));
  // The video is recorded in several places: the repository row, the manifest's asset table, the
  // manifest's copy of the source, and the manager's manifest in memory. One left behind would
  // point at a deleted file.
  EXPECT_FALSE(repo->row(S)->VideoPath);
  auto stored = readManifest(folder(X));
  EXPECT_FALSE(stored->Assets->count("video"));
  EXPECT_FALSE(stored->Source.VideoPath);
  EXPECT_FALSE(m->TEST_Manifest(X)->Assets->count("video"));
  // Nothing left: a second call writes nothing.
  puts = repo->puts;
  ASSERT_FALSE(m->RemoveVideo(Context::background(), S));
  EXPECT_EQ(repo->puts, puts);
  EXPECT_FALSE(exists(videoJournal()));
}

TEST_F(ReleaseTest, RemoveVideoWithoutARowStillCleansTheJobs) {
  job(X, S, true);
  // With no row, the job's manifest is the only record of the video. The put count of 0 at the end
  // shows that the call does not create a row.
  repo->sources.clear();
  auto m = open();
  ASSERT_FALSE(m->RemoveVideo(Context::background(), S));
  EXPECT_FALSE(exists(folder(X) + "/video.mp4"));
  EXPECT_FALSE(readManifest(folder(X))->Assets->count("video"));
  EXPECT_EQ(repo->puts, 0);
}

TEST_F(ReleaseTest, RemoveVideoRefusesAudioAndUnsafePaths) {
  job(X, S, false);
  store::Source r = *repo->row(S);
  // The row claims the audio file as its video. Deleting by that path alone would destroy the
  // audio, so the call must refuse before it writes its journal.
  r.VideoPath = r.AudioPath;
  repo->sources[S] = r;
  auto m = open();
  EXPECT_EQ(m->RemoveVideo(Context::background(), S).text(), "store.io: unsafe_artifact");
  EXPECT_TRUE(exists(folder(X) + "/audio.ogg"));
  EXPECT_FALSE(exists(videoJournal()));

  fsys::create_directories(folder(X) + "/nested");
  writeAll(folder(X) + "/nested/v.mp4", "v");
  fsys::create_directories(folder(X) + "/adir");
  fsys::create_symlink(folder(X) + "/audio.ogg", folder(X) + "/vlink.mp4");
  // A valid-looking job ID that is a link to X's folder. The audio.ogg behind it exists, so only
  // the link can be the reason for the refusal.
  fsys::create_symlink(folder(X), root() + "/01VNKEDAAAAAAAAAAAAAAAAAAA");
  writeAll(dir / "outside.mp4", "v");
  // In order: outside the root, nested too deep, a directory, a link, a path through a linked
  // folder, a path with "..", a folder that is no job ID, a relative path, and a name with a
  // colon.
  for (std::string bad : {dir / "outside.mp4", folder(X) + "/nested/v.mp4", folder(X) + "/adir",
                          folder(X) + "/vlink.mp4", root() + "/01VNKEDAAAAAAAAAAAAAAAAAAA/audio.ogg",
                          folder(X) + "/../" + X + "/audio.ogg", root() + "/notajob/v.mp4", std::string("v.mp4"),
                          folder(X) + "/a:b"}) {
    EXPECT_EQ(m->safeVideoPath(bad).text(), "store.io: unsafe_artifact") << bad;
  }
  EXPECT_FALSE(m->safeVideoPath(folder(X) + "/video.mp4"));  // missing is fine
  // Y's folder was not created in this test, so a missing job folder is accepted just like a
  // missing file.
  EXPECT_FALSE(m->safeVideoPath(folder(Y) + "/video.mp4"));
}

TEST_F(ReleaseTest, RemoveVideoInterruptedAtEachStepIsFinishedByTheNextCall) {
  for (int cut = 0; cut < 2; ++cut) {
    SCOPED_TRACE(cut);
    job(X, S, true);
    {
      auto m = open();
      auto ctx = Context::background().withCancel();
      // 0: right after the journal; 1: after the manifest was rewritten.
      std::string at = cut == 0 ? videoJournal() : folder(X) + "/job.json";
      // Set after open(), so in round 1 the job.json that triggers the cancel is the one
      // RemoveVideo writes.
      afterWrite = [&](const std::string& p) {
        if (p == at) ctx.cancel();
      };
      EXPECT_EQ(m->RemoveVideo(ctx, S).text(), "fetch.cancelled: interrupted");
      afterWrite = nullptr;
      EXPECT_TRUE(exists(videoJournal()));
      // Holds in both rounds, because the file is deleted only after the journal and the manifest
      // are written. In round 1 the manifest has already been rewritten while the file is still
      // there.
      EXPECT_TRUE(exists(folder(X) + "/video.mp4"));
    }
    auto m = open();
    ASSERT_FALSE(m->RemoveVideo(Context::background(), S));
    EXPECT_FALSE(exists(folder(X) + "/video.mp4"));
    EXPECT_FALSE(exists(videoJournal()));
    EXPECT_FALSE(repo->row(S)->VideoPath);
    EXPECT_FALSE(readManifest(folder(X))->Assets->count("video"));
    // The manager goes first and its remaining calls are waited for, so that none of them works in
    // the folder while it is removed for the next round.
    m.reset();
    ASSERT_TRUE(leftCallsReturned());
    fsys::remove_all(folder(X));
  }
}

}  // namespace
}  // namespace dovira::ingest
