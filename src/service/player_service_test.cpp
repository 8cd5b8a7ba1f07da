/*
 * Calls the bound methods straight from the service object's table, over a real player whose
 * store, clock and audio output are fakes, and checks both the code each call answers and the
 * state cached afterwards. The fixture owns what the object works on: commands take `playerMu`,
 * talk to the player and rewrite `cache`, from which `State` then answers. A second fixture moves
 * the audio onto a drive that can be made to hang, to show what gets through while a Load
 * prepares. There the tests wait until the load is really stuck before they act, since only then
 * is the command mutex known to be free.
 */
#include "service/player_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/drive.h"
#include "base/stall_drive_testutil.h"
#include "apperr/apperr.h"
#include "platform/bridge/bridge.h"
#include "player/fakes.h"

namespace dovira::service {
namespace {

using codec::testing::TempDir;
using codec::testing::writeFile;
using namespace std::chrono_literals;

class PlayerServiceTest : public ::testing::Test {
 protected:
  // Stores everything before the player opens. Only "a" has a video, which gives `VideoURL` a
  // loaded source with one and a loaded source without.
  void SetUp() override {
    root = dir / "ingest";
    repo = std::make_shared<player::testing::FakeRepository>();
    log = std::make_shared<player::testing::OutputLog>();
    addSource("a", 2000, true);
    addSource("b", 2000, false);
    store::Segment g;
    g.ID = "seg";
    g.SourceID = "a";
    g.StartMs = 100;
    g.EndMs = 900;
    repo->put(g);
    openPlayer(root);
  }
  // A player over `cacheRoot` with the fake output, and its service object.
  void openPlayer(const std::string& cacheRoot) {
    player::Config c;
    c.Root = cacheRoot;
    c.Store = repo;
    c.Clock = std::make_shared<player::ManualClock>();
    c.Output = player::testing::fakeOutputs(log);
    auto p = player::Player::Open(c);
    ASSERT_TRUE(p.ok()) << p.error().text();
    pl = std::move(*p);
    // The methods captured a reference to the player, so the object has to be rebuilt each time
    // `pl` is replaced; the old one must not be called after the line above.
    obj = PlayerService(*pl, playerMu, cache);
  }
  void TearDown() override { pl->Close(); }

  void addSource(const std::string& id, int64_t ms, bool video) {
    std::filesystem::create_directories(root + "/" + id);
    store::Source s;
    s.ID = id;
    s.Status = "ready";
    s.AudioPath = root + "/" + id + "/audio.wav";
    s.AudioFormat = "wav";
    s.DurationMs = ms;
    writeFile(s.AudioPath, player::testing::wavOf(ms, 1000));
    if (video) {
      s.VideoPath = root + "/" + id + "/video.mp4";
      writeFile(*s.VideoPath, "mp4 bytes");
    }
    repo->put(s);
  }

  // Finds the method by name, as a binding would. The default argument is an empty array because
  // the methods read their arguments by position.
  Result<json::Value> call(const std::string& name, json::Value args = json::Value::array()) {
    for (const auto& m : obj.methods) {
      if (m.name == name) return m.fn(Context::background(), args);
    }
    ADD_FAILURE() << "no method " << name;
    return newError("no method");
  }
  // An error without a public code gets a prefix, so it can never equal an expected code and its
  // text shows in the failure.
  static std::string code(const Result<json::Value>& r) {
    if (r.ok()) return "ok";
    const auto* e = as<apperr::Error>(r.error());
    return e ? e->Code : "uncoded: " + r.error().text();
  }
  // Dereferenced unchecked: `State` has no path that returns an error.
  json::Value state() { return *call("State"); }

  TempDir dir;
  std::string root;
  std::shared_ptr<player::testing::FakeRepository> repo;
  std::shared_ptr<player::testing::OutputLog> log;
  std::unique_ptr<player::Player> pl;
  std::timed_mutex playerMu;
  PlayerStateCache cache;
  ServiceObject obj;
};

// The reset state as JSON. Objects compare member for member, so equality with it also proves that
// "loading" is absent.
const json::Value kInitial = json::Value::parse(R"({"sourceId":"","segmentId":"","positionMs":0,"playing":false,"rate":1})");

TEST_F(PlayerServiceTest, MethodTableAndInitialState) {
  std::vector<std::string> names;
  for (const auto& m : obj.methods) names.push_back(m.name);
  EXPECT_EQ(obj.name, "Player");
  // The order counts too: a new method has to be listed where the service adds it.
  EXPECT_EQ(names, (std::vector<std::string>{"Load", "Pause", "PlaySegment", "PlaySource", "SeekTo", "SetRate",
                                             "State", "Stop", "VideoURL"}));
  EXPECT_EQ(state(), kInitial);
}

TEST_F(PlayerServiceTest, CommandsRefreshTheCacheAndMapErrors) {
  ASSERT_EQ(code(call("Load", {"a"})), "ok");
  ASSERT_EQ(code(call("PlaySegment", {"seg", {{"rate", 0.8}, {"padMs", 50}, {"loop", true}, {"tailMs", 300}}})), "ok");
  // The padding is taken off the segment's start: 100 - 50 = 50.
  EXPECT_EQ(log->seq->start(), 50);
  EXPECT_EQ(log->seq->tail(), 300);
  EXPECT_TRUE(log->seq->loop());
  json::Value s = state();
  EXPECT_EQ(s["sourceId"], "a");
  EXPECT_EQ(s["segmentId"], "seg");
  EXPECT_EQ(s["playing"], true);
  EXPECT_EQ(s["rate"], 0.8);
  // A refused command keeps the playback going.
  EXPECT_EQ(code(call("PlaySegment", {"seg", {{"rate", 2}}})), "invalid.argument");
  // The argument parser accepts any number as a rate, so it is the player that refused 2. The
  // count below shows that no second output was made for the refused command.
  EXPECT_EQ(state()["playing"], true);
  EXPECT_EQ(log->made, 1);
  // A failed Load has already released the previous source: the cache shows nothing loaded.
  EXPECT_EQ(code(call("Load", {"unknown"})), "invalid.argument");
  EXPECT_EQ(state(), kInitial);
  repo->failSources = true;
  // A store that fails keeps its own code, apart from the one for a source that is not there.
  EXPECT_EQ(code(call("Load", {"a"})), "store.io");
  repo->failSources = false;
  // Arguments of the wrong shape.
  for (auto [name, args] : {std::pair{"Load", json::Value::array()}, std::pair{"Load", json::Value{{1}}},
                            std::pair{"SeekTo", json::Value{"x"}}, std::pair{"SeekTo", json::Value{1.5}},
                            std::pair{"SetRate", json::Value{"1"}}, std::pair{"PlaySegment", json::Value{"seg", 3}},
                            std::pair{"PlaySegment", json::Value{"seg", {{"loop", "yes"}}}},
                            std::pair{"PlaySource", json::Value{0, {{"padMs", 1e12}}}}}) {
    // Each case ends at the argument checks, before the player is asked. 1.5 has a fraction, which
    // `toInt64` refuses; 1e12 is whole and fits an int64, but not the int that holds `padMs`.
    EXPECT_EQ(code(call(name, args)), "invalid.argument") << name << " " << args.dump();
  }
}

TEST_F(PlayerServiceTest, PlaySourceIgnoresPaddingLoopAndTail) {
  ASSERT_EQ(code(call("Load", {"a"})), "ok");
  ASSERT_EQ(code(call("PlaySource", {250, {{"rate", 1.1}, {"padMs", 5000}, {"loop", true}, {"tailMs", 800}}})), "ok");
  // The service passes on only the rate, so the 5000 ms of padding, the loop and the tail never
  // reach the player. The sequence spans the whole source, 0 to 2000, and the start position of
  // 250 arrives as a seek within it.
  EXPECT_EQ(log->seq->start(), 0);
  EXPECT_EQ(log->seq->end(), 2000);
  EXPECT_EQ(log->seq->tail(), 0);
  EXPECT_FALSE(log->seq->loop());
  EXPECT_EQ(log->seeks.back(), 250ms);
  EXPECT_EQ(state()["positionMs"], 250);
  ASSERT_EQ(code(call("SeekTo", {1000})), "ok");
  ASSERT_EQ(code(call("SetRate", {0.6})), "ok");
  ASSERT_EQ(code(call("Pause")), "ok");
  json::Value s = state();
  EXPECT_EQ(s["positionMs"], 1000);
  EXPECT_EQ(s["rate"], 0.6);
  EXPECT_EQ(s["playing"], false);
  ASSERT_EQ(code(call("Stop")), "ok");
  // Stop keeps the source loaded and the last rate, 0.6, but goes back to position 0.
  EXPECT_EQ(state(), json::Value::parse(R"({"sourceId":"a","segmentId":"","positionMs":0,"playing":false,"rate":0.6})"));
}

TEST_F(PlayerServiceTest, VideoURLOnlyForTheLoadedSource) {
  EXPECT_EQ(code(call("VideoURL", {"a"})), "invalid.argument");  // nothing loaded
  ASSERT_EQ(code(call("Load", {"b"})), "ok");
  EXPECT_EQ(code(call("VideoURL", {"a"})), "invalid.argument");  // has a video, but not loaded
  auto none = call("VideoURL", {"b"});
  // "b" is loaded but was stored without a video path: that is still a successful answer, not an
  // error.
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  ASSERT_EQ(code(call("Load", {"a"})), "ok");
  auto url = call("VideoURL", {"a"});
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->get<std::string>().rfind("dovira://video/", 0), 0u);
  EXPECT_EQ(pl->Handler()({"GET", url->get<std::string>().substr(9), "", {}}).status, 200);
}

// State answers from the cache, so a long command (here: the command mutex held) never delays it.
TEST_F(PlayerServiceTest, StateDoesNotWaitForARunningCommand) {
  ASSERT_EQ(code(call("Load", {"a"})), "ok");
  std::unique_lock held(playerMu);
  // Asked from another thread so that the wait can be timed. `State` captures the cache alone and
  // takes only the cache's own lock.
  auto f = std::async(std::launch::async, [&] { return state(); });
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get()["sourceId"], "a");
}

TEST_F(PlayerServiceTest, ClosedPlayerResetsTheCache) {
  ASSERT_EQ(code(call("Load", {"a"})), "ok");
  pl->Close();
  // Closing does not touch the cache; the next command does. Pause fails, yet `command` syncs
  // after a failure too, and a closed player syncs as the reset state.
  EXPECT_EQ(code(call("Pause")), "invalid.argument");
  EXPECT_EQ(state(), kInitial);
}

TEST_F(PlayerServiceTest, ThroughTheBridge) {
  platform::Bridge bridge;
  for (const auto& m : obj.methods) {
    // Copies the function into the handler, so the binding does not depend on the table `obj`
    // holds.
    bridge.bind(obj.name + "." + m.name, [fn = m.fn](const platform::CallContext&, const json::Value& args) {
      return fn(Context::background(), args);
    });
  }
  auto loaded = bridge.callNow("Player.Load", json::Value{"a"}, {});
  ASSERT_TRUE(loaded.ok) << loaded.error;
  // A command answers with an empty JSON value, which the bridge writes as null.
  EXPECT_EQ(loaded.resultJson, "null");
  auto st = bridge.callNow("Player.State", json::Value::array(), {});
  ASSERT_TRUE(st.ok);
  EXPECT_EQ(st.resultJson, R"({"sourceId":"a","segmentId":"","positionMs":0,"playing":false,"rate":1})");
  auto bad = bridge.callNow("Player.PlaySegment", json::Value{"nope", {{"rate", 1}}}, {});
  EXPECT_FALSE(bad.ok);
  // Across the bridge an error is only text, so its code has to lead it, followed by a colon.
  EXPECT_EQ(bad.error.rfind("invalid.argument: ", 0), 0u) << bad.error;
}

// ---- over a drive that stops answering ----

// The sources' media on the project's FUSE drive, A's audio hung in every stat and open.
class StalledDrivePlayerServiceTest : public PlayerServiceTest {
 protected:
  void SetUp() override {
    // The base set-up writes the media to the plain folder first; the mount then serves that same
    // folder under another path.
    PlayerServiceTest::SetUp();
    auto d = dovira::testing::StallDrive::Mount(root, dir / "mnt");
    if (!d) GTEST_SKIP() << d.error().text();
    drive = std::move(*d);
    for (const char* id : {"a", "b"}) {
      store::Source s = *repo->GetSource(Context::background(), id);
      s.AudioPath = drive->mount() + "/" + id + "/audio.wav";
      repo->put(s);
    }
    // "seg" belongs to "a", whose audio hangs, so "b" needs a segment of its own to play.
    store::Segment g;
    g.ID = "segb";
    g.SourceID = "b";
    g.StartMs = 100;
    g.EndMs = 900;
    repo->put(g);
    pl->Close();
    openPlayer(drive->mount());
    // Armed last, so that nothing in the set-up can be caught by the hang.
    drive->HangLooks("a/audio.wav");
  }
  void TearDown() override {
    // Without a mount the test was skipped and the player is still the base fixture's.
    if (!drive) return PlayerServiceTest::TearDown();
    pl->Close();
    // A superseded load answers while its preparation may still sit in the drive, so the drive
    // must stay until both counts reach zero. Release is repeated because a freed preparation may
    // stall again; 12000 rounds of 10 ms bound the wait at about two minutes.
    for (int i = 0; i < 12000 && (player::Player::TEST_preparing() > 0 || drive::TEST_leftBehind() > 0); ++i) {
      drive->Release();
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(player::Player::TEST_preparing(), 0);
    drive.reset();
  }
  // A call on a thread of its own, answered within a limit that only turns a hang into a failure.
  std::future<Result<json::Value>> inFlight(const std::string& name, json::Value args) {
    return std::async(std::launch::async, [this, name, args] { return call(name, args); });
  }
  Result<json::Value> answer(std::future<Result<json::Value>>& f) {
    if (f.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not answer";
      // `get` below blocks until the call ends, so a hung drive has to be let go first.
      drive->Release();
    }
    return f.get();
  }

  std::unique_ptr<dovira::testing::StallDrive> drive;
};

// The command mutex is let go while A prepares: B loads and plays, Stop answers, and the state
// says what loads, then B.
TEST_F(StalledDrivePlayerServiceTest, AHungLoadHoldsNoOtherCommand) {
  auto loadA = inFlight("Load", {"a"});
  // Preparation runs after the load has synced the cache and unlocked the mutex, so from here on
  // both can be relied on.
  ASSERT_TRUE(drive->WaitStalled("a/audio.wav"));
  EXPECT_EQ(state()["loading"], "a");
  EXPECT_TRUE(playerHoldsSource(cache, "a"));

  auto loadB = inFlight("Load", {"b"});
  EXPECT_EQ(code(answer(loadB)), "ok");
  // The drive is not released before the tear-down, so this answer can come only from B taking
  // over, not from A's audio becoming readable.
  EXPECT_EQ(code(answer(loadA)), "player.busy") << "superseded by B, not refused";
  auto play = inFlight("PlaySegment", {"segb", {{"rate", 1}}});
  EXPECT_EQ(code(answer(play)), "ok");
  EXPECT_TRUE(log->playing);
  auto stop = inFlight("Stop", json::Value::array());
  EXPECT_EQ(code(answer(stop)), "ok");
  EXPECT_EQ(state()["sourceId"], "b");
  EXPECT_FALSE(state().contains("loading"));
  EXPECT_FALSE(playerHoldsSource(cache, "a"));
}

// A deletion of A that began while A prepared: the load's result is not taken, even once the
// drive answers, so the deleted source is not loaded back.
TEST_F(StalledDrivePlayerServiceTest, ALoadADeletionBeganMeanwhileIsNotTaken) {
  auto loadA = inFlight("Load", {"a"});
  ASSERT_TRUE(drive->WaitStalled("a/audio.wav"));
  {
    // Takes the cache's lock exclusively, because the load reads `deleting` under a shared one.
    // The command mutex is not needed for this.
    std::unique_lock lock(cache.mu);
    cache.deleting.insert("a");
  }
  // What the deletion asks before it waits for the command mutex, which it gets at once.
  EXPECT_TRUE(playerHoldsSource(cache, "a"));
  std::unique_lock<std::timed_mutex> command(playerMu, std::defer_lock);
  ASSERT_TRUE(command.try_lock_for(120s));
  // Must come before the release: the load takes this mutex again to look at `deleting`, and could
  // not finish while it is held here.
  command.unlock();
  drive->Release();
  // The `finishing` step found "a" in `deleting` and refused the result; the sync that follows
  // also clears "loading".
  EXPECT_EQ(code(answer(loadA)), "invalid.argument");
  EXPECT_EQ(state()["sourceId"], "");
  EXPECT_FALSE(playerHoldsSource(cache, "a"));
}

}  // namespace
}  // namespace dovira::service
