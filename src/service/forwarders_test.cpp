// The forwarders: what reaches the page of the player's events, positions, import jobs and
// model downloads, driven through fake queues and a manual ticker.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "base/drive.h"
#include "locales/locales.h"
#include "player/errors.h"
#include "service/runtime.h"
#include "service/runtime_testutil.h"

namespace dovira::service {
namespace {

using namespace dovira::service::testing;

ImportJob job(const std::string& id, const std::string& state = "running", const std::string& source = "") {
  ImportJob j;
  j.id = id;
  j.state = state;
  j.sourceId = source;
  return j;
}

ModelDownloadProgress download(const std::string& model, int64_t bytes) {
  ModelDownloadProgress p;
  p.id = "d-" + model;
  p.modelId = model;
  p.downloadedBytes = bytes;
  return p;
}

TEST(ProgressCoalescerTest, ImportJobsGoRoundRobinOnePerTickInTheirLatestState) {
  Recorder rec;
  EventSink sink = rec.sink();
  std::set<std::string> dismissed;
  auto visible = [&](const std::string& id) { return dismissed.count(id) == 0; };
  ProgressCoalescer c;

  c.putImport(job("b"));
  c.tick(sink, visible);  // the last id taken is now b
  c.putImport(job("a"));
  c.putImport(job("c"));
  c.putImport(job("b", "running"));
  c.putImport(job("b", "failed"));  // replaces the pending state
  c.tick(sink, visible);
  c.tick(sink, visible);
  c.tick(sink, visible);
  c.tick(sink, visible);  // nothing pending
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"import b running", "import c running", "import a running",
                                                 "import b failed"}));

  // A job dismissed while pending is dropped at its turn, silently, and its turn still counts.
  rec.lines.clear();
  c.putImport(job("x"));
  c.putImport(job("y"));
  dismissed.insert("x");
  c.tick(sink, visible);
  c.tick(sink, visible);
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"import y running"}));
}

TEST(ProgressCoalescerTest, AnEndWaitsForItsTurnInsteadOfBeingReplaced) {
  Recorder rec;
  EventSink sink = rec.sink();
  auto all = [](const std::string&) { return true; };
  ProgressCoalescer c;
  // Many jobs end faster than one a tick leaves: each end is sent, and a job retried after its
  // end is heard ending before it is heard running again.
  c.putImport(job("a", "running"));
  c.putImport(job("a", "failed"));
  c.putImport(job("a", "running"));
  c.putImport(job("a", "running"));
  c.putImport(job("b", "done"));
  c.putImport(job("c", "cancelled"));
  c.putImport(job("c", "running"));
  c.putImport(job("c", "cancelled"));
  for (int i = 0; i < 6; ++i) c.tick(sink, all);
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"import a failed", "import b done", "import c cancelled",
                                                 "import a running", "import c cancelled"}));
}

TEST(ProgressCoalescerTest, DownloadsGoSmallestModelIdFirstBesideOneImport) {
  Recorder rec;
  EventSink sink = rec.sink();
  ProgressCoalescer c;
  auto all = [](const std::string&) { return true; };
  c.putDownload(download("small.en", 10));
  c.putDownload(download("base.en", 5));
  c.putDownload(download("small.en", 20));  // newer state replaces the pending one
  c.putImport(job("j1"));
  c.tick(sink, all);
  c.tick(sink, all);
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"download base.en 5", "import j1 running", "download small.en 20"}));

  // Without callbacks nothing is sent, but the pending entries are still taken.
  c.putDownload(download("a", 1));
  c.tick(EventSink{}, all);
  c.tick(sink, all);
  EXPECT_EQ(rec.get().size(), 3u);
}

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = freshDir("forwarders");
    RuntimeOptions o;
    o.root = root;
    o.secretBackend = std::make_shared<credentials::MemoryStore>();
    o.events = rec.sink();
    fakes.wire(o);
    auto r = OpenRuntime(o);
    ASSERT_TRUE(r) << r.error().text();
    rt = *r;
  }
  void TearDown() override {
    if (rt) (void)rt->Close();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // Ticks until `n` events arrived (ticks with nothing pending send nothing).
  std::vector<std::string> tickUntil(size_t n) {
    for (int i = 0; i < 3000 && rec.get().size() < n; ++i) {
      fakes.ticker->tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return rec.get();
  }
  std::string root;
  Recorder rec;
  Fakes fakes;
  std::shared_ptr<Runtime> rt;
};

// A failure whose cause the player knows (its file gone or changed, its drive not answering) says
// what a load would, naming the file.
TEST_F(ForwarderTest, PlayerEventsPassWithTheCatalogMessageOfTheirCode) {
  const std::string audio = "/media/share/ingest/job/audio.wav";
  const locales::Arg file{"file", audio};
  fakes.player->eventQueue.push({PlayerEvent::Kind::SegmentEnded, "seg-1", 2, ""});
  fakes.player->eventQueue.push({PlayerEvent::Kind::Error, "", 0, "audio.decode"});
  fakes.player->eventQueue.push({PlayerEvent::Kind::Error, "", 0, "audio.output"});
  fakes.player->eventQueue.push({PlayerEvent::Kind::Error, "", 0, "player.no_such_code"});
  fakes.player->eventQueue.push({PlayerEvent::Kind::Error, "", 0, "audio.decode",
                                 makeError<player::MediaFileError>(player::MediaFileError::Kind::Changed, audio)});
  fakes.player->eventQueue.push({PlayerEvent::Kind::Error, "", 0, "audio.decode", makeError<drive::NotAnswering>(audio)});
  auto got = rec.waitFor(6);
  EXPECT_EQ(got, (std::vector<std::string>{"ended seg-1 2", "error audio.decode: " + locales::Message("errorAudioDecode"),
                                           "error audio.output: " + locales::Message("errorAudioOutput"),
                                           "error internal: " + locales::Message("errorInternal"),
                                           "error audio.decode: " + locales::Message("mediaFileDamaged", {&file, 1}),
                                           "error store.io: " + locales::Message("errorDriveNotAnswering", {&file, 1})}));
}

TEST_F(ForwarderTest, APositionNoticeDuringAPlayerCommandIsDropped) {
  PlayerState moved;
  moved.segmentId = "seg-1";
  moved.positionMs = 1500;
  moved.playing = true;
  fakes.player->set(moved);

  // A command holds the player: no event, and the cached state stays as it was.
  std::promise<void> held, done;
  std::thread command([&] {
    std::lock_guard g(rt->playerMutex());
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  rt->forwardPositionNotice();
  EXPECT_EQ(rt->cachedPlayerState(), PlayerState{});
  done.set_value();
  command.join();
  EXPECT_TRUE(rec.get().empty());

  // With the player free, through the forwarder's own queue: cached and sent.
  fakes.player->notices.push(1);
  EXPECT_EQ(rec.waitFor(1), (std::vector<std::string>{"position 1500"}));
  EXPECT_EQ(rt->cachedPlayerState(), moved);
}

TEST_F(ForwarderTest, APositionIsSentOnlyWhenItIsNews) {
  auto at = [](int64_t ms, bool playing) {
    PlayerState s;
    s.sourceId = "src";
    s.segmentId = "seg-1";
    s.positionMs = ms;
    s.playing = playing;
    return s;
  };
  // Notices come at the clock's rate whether or not anything moved; each is read here in turn.
  fakes.player->set(at(1500, true));
  rt->forwardPositionNotice();
  rt->forwardPositionNotice();
  fakes.player->set(at(1600, true));
  rt->forwardPositionNotice();
  fakes.player->set(at(2200, false));  // the end
  rt->forwardPositionNotice();
  rt->forwardPositionNotice();
  rt->forwardPositionNotice();
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"position 1500", "position 1600", "position 2200"}));

  // The same sentence played again to the same end between two notices: the command that
  // started it refreshed the cache, so the end is sent once more, and only once.
  rt->setCachedPlayerState(at(0, true));
  rt->forwardPositionNotice();
  rt->forwardPositionNotice();
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"position 1500", "position 1600", "position 2200", "position 2200"}));
  EXPECT_EQ(rt->cachedPlayerState(), at(2200, false));

  // Once more, and this time the end was cached (as an end event does) before any notice of
  // the new play was read here: the cache already equals the last position sent, and the end
  // is still news.
  rt->setCachedPlayerState(at(0, true));
  rt->setCachedPlayerState(at(2200, false));
  rt->forwardPositionNotice();
  rt->forwardPositionNotice();
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"position 1500", "position 1600", "position 2200", "position 2200",
                                                 "position 2200"}));
}

TEST(PlayerEndTest, StateAnswersTheEndOnceThePageHearsOfIt) {
  std::string root = freshDir("forwarders-end");
  Fakes fakes;
  std::promise<PlayerState> cachedAtEnd;
  std::atomic<Runtime*> runtime{nullptr};
  RuntimeOptions o;
  o.root = root;
  o.secretBackend = std::make_shared<credentials::MemoryStore>();
  o.events.Ended = [&](const std::string&, int) { cachedAtEnd.set_value(runtime.load()->cachedPlayerState()); };
  fakes.wire(o);
  auto r = OpenRuntime(o);
  ASSERT_TRUE(r) << r.error().text();
  runtime = r->get();

  PlayerState playing;
  playing.sourceId = "src";
  playing.segmentId = "seg-1";
  playing.positionMs = 1000;
  playing.playing = true;
  fakes.player->set(playing);
  (*r)->forwardPositionNotice();
  // The player reached the end; no position notice has been read since.
  PlayerState ended = playing;
  ended.positionMs = 2200;
  ended.playing = false;
  fakes.player->set(ended);
  fakes.player->eventQueue.push({PlayerEvent::Kind::SegmentEnded, "seg-1", 1, ""});
  auto seen = cachedAtEnd.get_future();
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(seen.get(), ended);
  EXPECT_FALSE((*r)->Close());
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

TEST_F(ForwarderTest, ImportJobsAndModelStoreChangesLeaveOnTicks) {
  fakes.imports->queue.push(job("job-b", "running", "src-b"));
  fakes.imports->queue.push(job("job-a", "done", "src-a"));
  {
    std::lock_guard g(fakes.models->mu);
    fakes.models->jobs.push_back(job("model:m1", "running"));
    fakes.models->installIds.insert("model:m1");
    fakes.models->downloads.push_back(download("base.en", 7));
  }
  fakes.models->changed.push(1);
  auto got = tickUntil(4);
  std::vector<std::string> imports, downloads;
  for (const auto& l : got) (l.rfind("import", 0) == 0 ? imports : downloads).push_back(l);
  EXPECT_EQ(downloads, (std::vector<std::string>{"download base.en 7"}));
  EXPECT_EQ(imports, (std::vector<std::string>{"import job-a done", "import job-b running", "import model:m1 running"}));
  auto journal = fakes.journal.get();
  EXPECT_NE(std::find(journal.begin(), journal.end(), "peaks src-a"), journal.end()) << "a finished import gets its peaks";
  EXPECT_EQ(std::find(journal.begin(), journal.end(), "peaks src-b"), journal.end());

  // A model-file import that no longer exists in the store is dropped.
  {
    std::lock_guard g(fakes.models->mu);
    fakes.models->jobs.push_back(job("model:gone", "failed"));
  }
  fakes.models->changed.push(1);
  fakes.imports->queue.push(job("job-c"));
  auto more = tickUntil(5);
  EXPECT_EQ(more.back(), "import job-c running");
}

TEST_F(ForwarderTest, ProgressStillFlowsAfterThePlayersStreamEnds) {
  // The player's position stream can end (its pump gone) while the program goes on: the
  // imports' and model downloads' progress must still reach the page.
  fakes.player->notices.close();
  fakes.imports->queue.push(job("job-a", "running", "src-a"));
  EXPECT_EQ(tickUntil(1), (std::vector<std::string>{"import job-a running"}));
  {
    std::lock_guard g(fakes.models->mu);
    fakes.models->downloads.push_back(download("base.en", 9));
  }
  fakes.models->changed.push(1);
  fakes.imports->queue.push(job("job-a", "done", "src-a"));
  auto got = tickUntil(3);
  ASSERT_EQ(got.size(), 3u);
  std::vector<std::string> later(got.begin() + 1, got.end());
  std::sort(later.begin(), later.end());
  EXPECT_EQ(later, (std::vector<std::string>{"download base.en 9", "import job-a done"}));
}

class FakeUpdates final : public UpdatesBackend {
 public:
  void Check() override {}
  std::function<void()> OnChange(std::function<void()> cb) override {
    std::lock_guard g(mu);
    callback = std::move(cb);
    return [this] {
      std::lock_guard g(mu);
      removed = true;
    };
  }
  Error OpenThirdPartyNotices() override { return {}; }
  void SetAutomaticChecks(bool) override {}
  void SetAutomaticDownloads(bool) override {}
  UpdatesState Snapshot() override { return {"9.9.9", true, true, false, 0, ""}; }
  void change() {
    std::function<void()> cb;
    {
      std::lock_guard g(mu);
      cb = callback;
    }
    if (cb) cb();
  }
  std::mutex mu;
  std::function<void()> callback;
  bool removed = false;
};

TEST(UpdatesEventTest, ChangesArePushedUntilCloseBegins) {
  std::string root = freshDir("updates-event");
  Recorder rec;
  auto backend = std::make_shared<FakeUpdates>();
  RuntimeOptions o;
  o.root = root;
  o.secretBackend = std::make_shared<credentials::MemoryStore>();
  // Only the updater's events count here; the runtime's player may report a position at any time.
  EventSink sink = rec.sink();
  sink.Position = [](const PlayerState&) {};
  o.events = sink;
  o.updates = backend;
  auto r = OpenRuntime(o);
  ASSERT_TRUE(r) << r.error().text();
  backend->change();
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"updates 9.9.9"}));
  EXPECT_FALSE((*r)->Close());
  EXPECT_TRUE(backend->removed);
  backend->change();  // a change the updater reports after all
  EXPECT_EQ(rec.get().size(), 1u);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace dovira::service
