#include "player/player.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>


#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <thread>

#include "base/drive.h"
#include "base/stall_drive_testutil.h"
#include "platform/audio/audio.h"
#include "player/errors.h"
#include "player/fakes.h"

namespace dovira::player {
namespace {

using codec::testing::TempDir;
using codec::testing::writeFile;
using testing::FakeRepository;
using testing::OutputLog;

std::string reasonOf(const dovira::Error& err) {
  const auto* e = as<Error>(err);
  return e ? e->Code + ": " + e->Reason : err.text();
}

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir / "ingest";
    std::filesystem::create_directories(root);
    repo = std::make_shared<FakeRepository>();
    log = std::make_shared<OutputLog>();
    clock = std::make_shared<ManualClock>();
  }
  void TearDown() override {
    if (player) player->Close();
  }

  Config config() {
    Config c;
    c.Root = root;
    c.Store = repo;
    c.Clock = clock;
    c.Output = testing::fakeOutputs(log);
    return c;
  }
  void open(Config c) {
    auto p = Player::Open(std::move(c));
    ASSERT_TRUE(p.ok()) << p.error().text();
    player = std::move(*p);
  }
  void open() { open(config()); }

  // A ready source with `frames` frames of audio at `rate` and a manifest beside it.
  store::Source addSource(const std::string& id, int64_t frames, uint32_t rate, int64_t durationMs,
                          bool manifest = true) {
    std::filesystem::create_directories(root + "/" + id);
    store::Source s;
    s.ID = id;
    s.Status = "ready";
    s.AudioPath = root + "/" + id + "/audio.wav";
    s.AudioFormat = "wav";
    s.DurationMs = durationMs;
    std::string bytes = testing::wavOf(frames, rate);
    writeFile(s.AudioPath, bytes);
    if (manifest) writeFile(root + "/" + id + "/job.json", testing::manifestFor(s, bytes, "audio.wav"));
    repo->put(s);
    return s;
  }
  void addSegment(const std::string& id, const std::string& source, int64_t startMs, int64_t endMs) {
    store::Segment g;
    g.ID = id;
    g.SourceID = source;
    g.StartMs = startMs;
    g.EndMs = endMs;
    repo->put(g);
  }

  // Every event queued so far.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    // Drained by count: a short wait for the next one would drop events on a busy machine.
    while (player->TEST_pendingRuns() > 0) {
      auto ev = player->NextEvent(Context::background());
      if (!ev) return out;
      if (ev->Ended) {
        out.push_back("ended " + ev->Ended->SegmentID + " " + std::to_string(ev->Ended->LoopCount));
      } else {
        std::string line = "error " + ev->Error->Code + " " + ev->Error->Message;
        if (ev->Error->Cause) line += " (" + ev->Error->Cause.text() + ")";
        out.push_back(line);
      }
    }
    return out;
  }
  PlayerState state() {
    auto s = player->State();
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.valueOr({});
  }

  TempDir dir;
  std::string root;
  std::shared_ptr<FakeRepository> repo;
  std::shared_ptr<OutputLog> log;
  std::shared_ptr<ManualClock> clock;
  std::unique_ptr<Player> player;
};

PlayOptions opts(double rate = 1, int pad = 0, bool loop = false, int tail = 0) { return {rate, pad, loop, tail}; }

TEST_F(PlayerTest, OpenChecksItsConfiguration) {
  struct Row {
    std::string name;
    std::function<void(Config&)> edit;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"volume nan", [](Config& c) { c.Volume = std::nan(""); }, "invalid.argument: volume"},
      {"volume high", [](Config& c) { c.Volume = 1.01; }, "invalid.argument: volume"},
      {"volume negative", [](Config& c) { c.Volume = -0.1; }, "invalid.argument: volume"},
      {"no store", [](Config& c) { c.Store = nullptr; }, "invalid.argument: repository"},
      {"hz high", [](Config& c) { c.PositionHz = 241; }, "invalid.argument: position_frequency"},
      {"hz negative", [](Config& c) { c.PositionHz = -1; }, "invalid.argument: position_frequency"},
      {"audio limit", [](Config& c) { c.MaxAudioBytes = -1; }, "invalid.argument: audio_limit"},
      {"registry limit", [](Config& c) { c.RegistryLimit = 4097; }, "invalid.argument: registry_config"},
      {"relative root", [](Config& c) { c.Root = "ingest"; }, "invalid.argument: registry_config"},
      {"missing root", [this](Config& c) { c.Root = root + "/missing"; }, "store.io: cache_root"},
  };
  for (const auto& row : rows) {
    Config c = config();
    row.edit(c);
    auto p = Player::Open(std::move(c));
    ASSERT_FALSE(p.ok()) << row.name;
    EXPECT_EQ(reasonOf(p.error()), row.want) << row.name;
  }
  Config c = config();
  c.Volume = 0;
  open(std::move(c));
  EXPECT_EQ(clock->period(), std::chrono::nanoseconds(16666666));
  EXPECT_EQ(state(), PlayerState{});
}

// Where a segment's padded interval and tail fall, in frames of the loaded audio.
TEST_F(PlayerTest, SegmentIntervals) {
  open();
  addSource("a", 2000, 1000, 2000);
  addSource("b", 44100, 22050, 2000);
  addSource("short", 1000, 1000, 2000);  // the file holds half of the recorded duration
  struct Row {
    std::string source;
    int64_t startMs, endMs;
    int pad, tail;
    int64_t start, end, tailFrames;
  };
  const std::vector<Row> rows = {
      {"a", 100, 500, 150, 0, 0, 650, 0},
      {"a", 1000, 1500, 0, 500, 1000, 1500, 500},
      {"a", 1800, 2500, 300, 0, 1500, 2000, 0},  // no padding past the end of the source
      {"a", 1990, 2000, 10000, 10000, 0, 2000, 10000},
      {"b", 1001, 1003, 0, 1, 22072, 22116, 22},  // ms × rate / 1000, dividing last
      {"short", 100, 1500, 0, 0, 100, 1000, 0},   // at most the frames the file holds
  };
  int i = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(player->Load(r.source));
    std::string id = "seg" + std::to_string(i++);
    addSegment(id, r.source, r.startMs, r.endMs);
    ASSERT_FALSE(player->PlaySegment(id, opts(1, r.pad, true, r.tail)));
    EXPECT_EQ(log->seq->start(), r.start);
    EXPECT_EQ(log->seq->end(), r.end);
    EXPECT_EQ(log->seq->tail(), r.tailFrames);
    EXPECT_TRUE(log->playing);
  }
}

TEST_F(PlayerTest, PlaySegmentRefusals) {
  open();
  addSource("a", 2000, 1000, 2000);
  addSource("short", 1000, 1000, 2000);
  addSegment("ok", "a", 100, 500);
  addSegment("at_end", "a", 2000, 2100);
  addSegment("empty", "a", 500, 500);
  addSegment("negative", "a", -1, 500);
  addSegment("other", "short", 100, 500);
  addSegment("beyond_file", "short", 1500, 1800);
  EXPECT_EQ(reasonOf(player->PlaySegment("ok", opts())), "invalid.argument: not_loaded");
  ASSERT_FALSE(player->Load("a"));
  ASSERT_FALSE(player->PlaySegment("ok", opts(1.2)));
  const struct {
    std::string seg;
    PlayOptions o;
    std::string want;
  } rows[] = {
      {"ok", opts(0.49), "invalid.argument: play_options"},
      {"ok", opts(1.51), "invalid.argument: play_options"},
      {"ok", opts(std::nan("")), "invalid.argument: play_options"},
      {"ok", opts(2), "invalid.argument: play_options"},
      {"ok", opts(1, 10001), "invalid.argument: play_options"},
      {"ok", opts(1, -1), "invalid.argument: play_options"},
      {"ok", opts(1, 0, false, 10001), "invalid.argument: play_options"},
      {"missing", opts(), "invalid.argument: segment"},
      {"at_end", opts(), "invalid.argument: segment"},
      {"empty", opts(), "invalid.argument: segment"},
      {"negative", opts(), "invalid.argument: segment"},
      {"other", opts(), "invalid.argument: segment"},
  };
  for (const auto& r : rows) EXPECT_EQ(reasonOf(player->PlaySegment(r.seg, r.o)), r.want) << r.seg;
  // A refused command leaves the playback that was running.
  EXPECT_EQ(log->made, 1);
  EXPECT_EQ(state().SegmentID, "ok");
  EXPECT_EQ(state().Rate, 1.2);
  EXPECT_TRUE(state().Playing);
  repo->failSegments = true;
  EXPECT_EQ(reasonOf(player->PlaySegment("ok", opts())), "store.io: segment_read");
  repo->failSegments = false;
  for (double rate : {0.5, 1.5}) EXPECT_FALSE(player->PlaySegment("ok", opts(rate, 10000, false, 10000)));
  ASSERT_FALSE(player->Load("short"));
  EXPECT_EQ(reasonOf(player->PlaySegment("beyond_file", opts())), "invalid.argument: interval");
  // No sound device to open is not the file's fault.
  log->failMake = true;
  EXPECT_EQ(reasonOf(player->PlaySegment("other", opts())), "audio.output: output_open");
}

// A looping segment with a 500 ms tail counts one pass per segment plus tail; a seek back
// reports nothing and the count goes on from the last one reported.
TEST_F(PlayerTest, LoopCountsWithTailAndSeekBack) {
  open();
  addSource("a", 3000, 1000, 3000);
  addSegment("s", "a", 1000, 1500);
  ASSERT_FALSE(player->Load("a"));
  ASSERT_FALSE(player->PlaySegment("s", opts(1, 0, true, 500)));
  EXPECT_EQ(state().PositionMs, 1000);
  log->setPositionMs(999);
  EXPECT_EQ(state().PositionMs, 1500);  // in the tail the position waits at the segment's end
  EXPECT_TRUE(events().empty());
  log->setPositionMs(1000);
  EXPECT_EQ(state().PositionMs, 1000);
  EXPECT_EQ(events(), std::vector<std::string>{"ended s 1"});
  log->setPositionMs(3250);  // two more passes noticed at once
  EXPECT_EQ(state().PositionMs, 1250);
  EXPECT_EQ(events(), (std::vector<std::string>{"ended s 2", "ended s 3"}));
  ASSERT_FALSE(player->SeekTo(1200));
  EXPECT_EQ(log->seeks.back(), std::chrono::milliseconds(200));
  EXPECT_EQ(state().PositionMs, 1200);
  EXPECT_TRUE(events().empty());
  log->setPositionMs(1000);
  state();
  EXPECT_EQ(events(), std::vector<std::string>{"ended s 4"});
  EXPECT_TRUE(state().Playing);
  // Seeks are clamped into the padded segment.
  ASSERT_FALSE(player->SeekTo(99999));
  EXPECT_EQ(log->seeks.back(), std::chrono::milliseconds(500));
  ASSERT_FALSE(player->SeekTo(-5));
  EXPECT_EQ(log->seeks.back(), std::chrono::milliseconds(0));
  EXPECT_EQ(state().PositionMs, 1000);
}

TEST_F(PlayerTest, NonLoopingSegmentEndsOnceAndStops) {
  open();
  addSource("a", 3000, 1000, 3000);
  addSegment("s", "a", 1000, 1500);
  ASSERT_FALSE(player->Load("a"));
  ASSERT_FALSE(player->PlaySegment("s", opts(1, 100, false, 500)));
  log->setPositionMs(1199);  // 700 frames of audio and 500 of tail
  EXPECT_TRUE(state().Playing);
  EXPECT_TRUE(events().empty());
  log->setPositionMs(1200);
  PlayerState s = state();
  EXPECT_FALSE(s.Playing);
  EXPECT_EQ(s.PositionMs, 1600);
  EXPECT_FALSE(log->playing);
  log->setPositionMs(5000);
  state();
  EXPECT_EQ(events(), std::vector<std::string>{"ended s 1"});
}

TEST_F(PlayerTest, WholeSourcePlayback) {
  open();
  addSource("a", 2000, 1000, 2000);
  ASSERT_FALSE(player->Load("a"));
  EXPECT_EQ(reasonOf(player->PlaySource(2000, opts())), "invalid.argument: source_end");
  EXPECT_EQ(reasonOf(player->PlaySource(0, opts(0.3))), "invalid.argument: rate");
  // Padding, loop and tail are not used.
  ASSERT_FALSE(player->PlaySource(-50, opts(1, 5000, true, 800)));
  EXPECT_TRUE(log->seeks.empty());
  EXPECT_EQ(log->seq->start(), 0);
  EXPECT_EQ(log->seq->end(), 2000);
  EXPECT_EQ(log->seq->tail(), 0);
  EXPECT_FALSE(log->seq->loop());
  ASSERT_FALSE(player->PlaySource(1234, opts(0.8)));
  EXPECT_EQ(log->seeks, std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(1234)});
  EXPECT_EQ(log->rate, 0.8);
  PlayerState s = state();
  EXPECT_EQ(s.PositionMs, 1234);
  EXPECT_EQ(s.SegmentID, "");
  log->setPositionMs(2000);
  s = state();
  EXPECT_FALSE(s.Playing);
  EXPECT_EQ(s.PositionMs, 2000);
  EXPECT_EQ(events(), std::vector<std::string>{"ended  1"});
  // Paused, the whole-source position stays where it was.
  ASSERT_FALSE(player->PlaySource(500, opts()));
  ASSERT_FALSE(player->Pause());
  log->setPositionMs(900);
  EXPECT_EQ(state().PositionMs, 500);
  ASSERT_FALSE(player->Stop());
  s = state();
  EXPECT_EQ(s, (PlayerState{"a", "", 0, false, 1}));
}

// The sequence's own failures are the file's ("audio.decode"); anything else the output reports
// (a sound device that stopped, a sound server that went away) is the output's ("audio.output").
TEST_F(PlayerTest, OnePlaybackFailureEventPerPlayback) {
  open();
  addSource("a", 3000, 1000, 3000);
  addSegment("s", "a", 0, 500);
  ASSERT_FALSE(player->Load("a"));
  const struct {
    dovira::Error err;
    std::string event;
  } rows[] = {
      {makeError<Error>("audio.decode", "nonfinite"), "audio.decode nonfinite"},
      {makeError<Error>("audio.decode", "no_progress"), "audio.decode no_progress"},
      {makeError<Error>("audio.decode", "output_open"), "audio.output output"},
      {makeError<Error>("store.io", "read"), "audio.output output"},
      {platform::audio::ErrOutputFailed, "audio.output output"},
      {newError("device gone"), "audio.output output"},
  };
  for (const auto& r : rows) {
    ASSERT_FALSE(player->PlaySegment("s", opts(1, 0, true, 0)));
    {
      std::lock_guard lock(log->mu);
      log->err = r.err;
      log->position = std::chrono::milliseconds(1700);
    }
    PlayerState s = state();
    EXPECT_FALSE(s.Playing);
    EXPECT_FALSE(log->playing);
    state();
    EXPECT_EQ(events(), std::vector<std::string>{"error " + r.event});
    std::lock_guard lock(log->mu);
    log->err = {};
  }
}

TEST_F(PlayerTest, EventBackpressureRefusesOnlyNewPlayback) {
  open();
  addSource("a", 2000, 1000, 2000);
  addSegment("s", "a", 0, 500);
  ASSERT_FALSE(player->Load("a"));
  ASSERT_FALSE(player->PlaySegment("s", opts()));
  for (int i = 0; i < 254; ++i) player->TEST_queueEnds("x" + std::to_string(i), 1, 1);
  EXPECT_EQ(reasonOf(player->Load("a")), "invalid.argument: event_backpressure");
  EXPECT_EQ(reasonOf(player->PlaySegment("s", opts())), "invalid.argument: event_backpressure");
  EXPECT_EQ(reasonOf(player->PlaySource(0, opts())), "invalid.argument: event_backpressure");
  EXPECT_FALSE(player->SetRate(0.7));
  EXPECT_FALSE(player->SeekTo(100));
  EXPECT_FALSE(player->Pause());
  EXPECT_TRUE(player->State().ok());
  EXPECT_FALSE(player->Stop());
  EXPECT_EQ(state().SourceID, "a");
  ASSERT_TRUE(player->NextEvent(Context::background()).ok());
  EXPECT_FALSE(player->PlaySegment("s", opts()));
}

// The check of the audio file against job.json, and the other refusals of Load: each leaves
// nothing loaded.
TEST_F(PlayerTest, LoadFailuresLeaveNothingLoaded) {
  open();
  struct Row {
    std::string name;
    std::function<std::string(store::Source&)> edit;  // returns the id to load
    std::string want;
  };
  auto src = [this](const std::string& id) { return addSource(id, 500, 1000, 500); };
  auto jobFile = [this](const std::string& id) { return root + "/" + id + "/job.json"; };
  auto rewriteManifest = [&](const std::string& id, const std::function<void(json::Value&)>& f) {
    auto m = json::read(codec::testing::readFile(jobFile(id)));
    f(*m);
    writeFile(jobFile(id), *json::write(*m));
  };
  const std::vector<Row> rows = {
      {"empty id", [](store::Source&) { return std::string(); }, "invalid.argument: source"},
      {"unknown", [](store::Source&) { return std::string("nope"); }, "invalid.argument: source"},
      {"store fails", [this](store::Source& s) { repo->failSources = true; return s.ID; }, "store.io: source_read"},
      {"not ready", [this](store::Source& s) { s.Status = "importing"; repo->put(s); return s.ID; },
       "invalid.argument: source_not_ready"},
      {"failed, audio as imported", [this](store::Source& s) { s.Status = "failed"; repo->put(s); return s.ID; },
       "invalid.argument: source_not_ready"},
      // A source failed for its file says what became of the file: what the user can mend.
      {"failed, audio gone", [this](store::Source& s) {
         s.Status = "failed";
         repo->put(s);
         ::unlink(s.AudioPath.c_str());
         return s.ID;
       }, "media file missing: {audio}"},
      {"failed, audio changed", [this](store::Source& s) {
         s.Status = "failed";
         repo->put(s);
         writeFile(s.AudioPath, testing::wavOf(501, 1000));
         return s.ID;
       }, "media file changed: {audio}"},
      {"failed, no audio yet", [this](store::Source& s) {
         s.Status = "failed";
         s.AudioPath.clear();
         repo->put(s);
         return s.ID;
       }, "invalid.argument: source_not_ready"},
      {"no duration", [this](store::Source& s) { s.DurationMs = 0; repo->put(s); return s.ID; },
       "invalid.argument: source_not_ready"},
      {"over a day", [this](store::Source& s) { s.DurationMs = 86400001; repo->put(s); return s.ID; },
       "invalid.argument: source_not_ready"},
      {"outside root", [&](store::Source& s) {
         writeFile(dir / "x.wav", testing::wavOf(10, 1000));
         s.AudioPath = dir / "x.wav";
         repo->put(s);
         return s.ID;
       }, "store.io: cache_boundary"},
      {"missing audio", [&](store::Source& s) { ::unlink(s.AudioPath.c_str()); return s.ID; }, "media file missing: {audio}"},
      {"audio folder gone", [&](store::Source& s) {
         std::filesystem::remove_all(std::filesystem::path(s.AudioPath).parent_path());
         return s.ID;
       }, "media file missing: {audio}"},
      {"bigger than the limit", [&](store::Source& s) { writeFile(s.AudioPath, std::string(2 << 20, 'x')); return s.ID; },
       "audio.decode: size_limit"},
      {"manifest too big", [&](store::Source& s) { writeFile(jobFile(s.ID), std::string(4194305, ' ')); return s.ID; },
       "store.io: manifest_size"},
      {"manifest folder", [&](store::Source& s) {
         ::unlink(jobFile(s.ID).c_str());
         std::filesystem::create_directory(jobFile(s.ID));
         return s.ID;
       }, "store.io: manifest_size"},
      {"manifest link", [&](store::Source& s) {
         std::string real = codec::testing::readFile(jobFile(s.ID));
         writeFile(root + "/" + s.ID + "/real.json", real);
         ::unlink(jobFile(s.ID).c_str());
         ::symlink("real.json", jobFile(s.ID).c_str());
         return s.ID;
       }, "store.io: manifest_read"},
      {"manifest garbage", [&](store::Source& s) { writeFile(jobFile(s.ID), "{not json"); return s.ID; },
       "store.io: manifest_version_or_data"},
      {"manifest trailing", [&](store::Source& s) {
         writeFile(jobFile(s.ID), codec::testing::readFile(jobFile(s.ID)) + " x");
         return s.ID;
       }, "store.io: manifest_version_or_data"},
      {"manifest version", [&](store::Source& s) { rewriteManifest(s.ID, [](json::Value& m) { m["Version"] = 2; }); return s.ID; },
       "store.io: manifest_version_or_data"},
      {"wrong name", [&](store::Source& s) {
         rewriteManifest(s.ID, [](json::Value& m) { m["Assets"]["audio"]["Name"] = "audio.ogg"; });
         return s.ID;
       }, "store.io: manifest_mismatch"},
      {"no audio asset", [&](store::Source& s) { rewriteManifest(s.ID, [](json::Value& m) { m["Assets"] = nullptr; }); return s.ID; },
       "store.io: manifest_mismatch"},
      {"other source", [&](store::Source& s) { rewriteManifest(s.ID, [](json::Value& m) { m["Source"]["ID"] = "z"; }); return s.ID; },
       "store.io: manifest_mismatch"},
      {"other duration", [&](store::Source& s) {
         rewriteManifest(s.ID, [](json::Value& m) { m["Source"]["DurationMs"] = 499; });
         return s.ID;
       }, "store.io: manifest_mismatch"},
      {"size changed", [&](store::Source& s) {
         writeFile(s.AudioPath, testing::wavOf(501, 1000));
         return s.ID;
       }, "media file changed: {audio}"},
      {"content changed", [&](store::Source& s) {
         std::string b = codec::testing::readFile(s.AudioPath);
         b[b.size() - 1] ^= 1;
         writeFile(s.AudioPath, b);
         return s.ID;
       }, "media file changed: {audio}"},
      {"undecodable", [&](store::Source& s) { s.AudioFormat = "mp3"; repo->put(s); ::unlink(jobFile(s.ID).c_str()); return s.ID; },
       "audio.unsupported_format: mp3_requires_ffmpeg"},
      {"shorter than declared", [&](store::Source& s) {
         std::string b = codec::testing::readFile(s.AudioPath);
         writeFile(s.AudioPath, b.substr(0, b.size() - 10));
         ::unlink(jobFile(s.ID).c_str());
         return s.ID;
       }, "audio.decode: truncated"},
  };
  addSource("good", 1000, 1000, 1000);
  addSegment("g", "good", 0, 500);
  Config c = config();
  c.MaxAudioBytes = 1 << 20;
  player->Close();
  open(std::move(c));
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(player->Load("good"));
    ASSERT_FALSE(player->PlaySegment("g", opts(0.8)));
    store::Source s = src("src" + std::to_string(i++));
    std::string id = row.edit(s);
    std::string want = row.want;
    if (size_t at = want.find("{audio}"); at != std::string::npos) want.replace(at, 7, s.AudioPath);
    EXPECT_EQ(reasonOf(player->Load(id)), want);
    repo->failSources = false;
    EXPECT_EQ(state(), PlayerState{});
    EXPECT_EQ(reasonOf(player->PlaySegment("g", opts())), "invalid.argument: not_loaded");
  }
  // Without a job.json the audio plays unchecked; a manifest with other key case is still read.
  store::Source bare = src("bare");
  ::unlink(jobFile("bare").c_str());
  EXPECT_FALSE(player->Load("bare"));
  store::Source cased = src("cased");
  std::string text = codec::testing::readFile(jobFile("cased"));
  text.replace(text.find("\"Version\""), 9, "\"version\"");
  writeFile(jobFile("cased"), text);
  EXPECT_FALSE(player->Load("cased"));
  EXPECT_EQ(state().SourceID, "cased");
}

// A command that drops the waiting sample while the position reader wakes for it: the reader
// goes back to waiting instead of taking the empty slot for the stream's end.
std::thread::id positionReader;
std::atomic<bool> droppedInWindow{false};
Player* playerUnderTest = nullptr;

void stopInTheWindow() {
  if (std::this_thread::get_id() != positionReader || droppedInWindow) return;
  (void)playerUnderTest->Stop();
  droppedInWindow = true;
  droppedInWindow.notify_all();
}

TEST_F(PlayerTest, ASampleDroppedWhileTheReaderWakesIsNotTheEnd) {
  open();
  addSource("a", 2000, 1000, 2000);
  ASSERT_FALSE(player->Load("a"));
  playerUnderTest = player.get();
  TEST_afterWake = &stopInTheWindow;
  Context ctx = Context::background().withCancel();
  std::optional<PlayerPosition> got;
  std::thread reader([&] {
    positionReader = std::this_thread::get_id();
    got = player->Positions().Receive(ctx);
  });
  // Once the reader listens for the end of its context it is past its first look at the slot.
  while (test_seam::registeredCallbacks(ctx) == 0) std::this_thread::yield();
  clock->Tick();
  droppedInWindow.wait(false);
  EXPECT_FALSE(player->Positions().closed());
  clock->Tick();
  reader.join();
  TEST_afterWake = nullptr;
  ASSERT_TRUE(got) << "an emptied slot ended the position stream";
  EXPECT_FALSE(got->Playing);
}

TEST_F(PlayerTest, PositionSamplesAndClose) {
  open();
  addSource("a", 2000, 1000, 2000);
  addSegment("s", "a", 500, 1000);
  clock->Tick();
  auto first = player->Positions().TryReceive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->PositionMs, 0);
  ASSERT_FALSE(player->Load("a"));
  ASSERT_FALSE(player->PlaySegment("s", opts(1.25)));
  clock->Tick();
  log->setPositionMs(100);
  clock->Tick();  // only the newest sample is kept
  auto p = player->Positions().TryReceive();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->PositionMs, 600);
  EXPECT_EQ(p->SegmentID, "s");
  EXPECT_EQ(p->Rate, 1.25);
  EXPECT_TRUE(p->Playing);
  clock->Tick();
  ASSERT_FALSE(player->SetRate(1.0));  // a command drops a waiting sample
  EXPECT_FALSE(player->Positions().TryReceive());
  log->setPositionMs(600);
  ASSERT_FALSE(player->Close());
  EXPECT_EQ(log->closed, 1);
  EXPECT_TRUE(player->Positions().closed());
  EXPECT_EQ(reasonOf(player->State().error()), "invalid.argument: closed");
  EXPECT_EQ(reasonOf(player->Load("a")), "invalid.argument: closed");
  EXPECT_EQ(reasonOf(player->Pause()), "invalid.argument: closed");
  EXPECT_EQ(reasonOf(player->VideoURL("a").error()), "invalid.argument: closed");
  // The pass finished before Close is still delivered, then the end.
  auto ev = player->NextEvent(Context::background());
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->Ended->LoopCount, 1);
  EXPECT_TRUE(is(player->Dispatch(Context::background(), [](const Event&) {}), ErrEndOfEvents));
  EXPECT_FALSE(player->Close());
}

TEST_F(PlayerTest, MediaURLs) {
  open();
  store::Source a = addSource("a", 1000, 1000, 1000);
  store::Source b = addSource("b", 1000, 1000, 1000);
  writeFile(root + "/a/video.mp4", "video bytes");
  writeFile(root + "/a/thumb.png", std::string("\x89PNG\r\n\x1A\n", 8) + "data");
  a.VideoPath = root + "/a/video.mp4";
  a.ThumbPath = root + "/a/thumb.png";
  repo->put(a);
  auto get = [&](const std::string& url) { return player->Handler()({"GET", url.substr(9), "", {}}).status; };
  auto v = player->VideoURL("a");
  auto t = player->ThumbURL("a");
  ASSERT_TRUE(v.ok() && t.ok());
  EXPECT_EQ(v->rfind("dovira://video/", 0), 0u);
  EXPECT_EQ(get(*v), 200);
  EXPECT_EQ(get(*t), 200);
  EXPECT_EQ(*player->VideoURL("b"), "");
  EXPECT_EQ(*player->VideoURL("missing"), "");
  repo->failSources = true;
  EXPECT_EQ(reasonOf(player->VideoURL("a").error()), "store.io: source_read");
  repo->failSources = false;
  // Loading any source ends earlier video URLs; thumbnails stay.
  ASSERT_FALSE(player->Load("b"));
  EXPECT_EQ(get(*v), 404);
  EXPECT_EQ(get(*t), 200);
  v = player->VideoURL("a");
  EXPECT_EQ(get(*v), 200);
  // A source that is no longer ready: the first request drops the URL.
  a.Status = "failed";
  repo->put(a);
  EXPECT_EQ(get(*v), 404);
  a.Status = "ready";
  repo->put(a);
  EXPECT_EQ(get(*v), 404);
  v = player->VideoURL("a");
  player->InvalidateVideo("a");
  EXPECT_EQ(get(*v), 404);
  EXPECT_EQ(get(*t), 200);
  player->Invalidate("a");
  EXPECT_EQ(get(*t), 404);
  // A video path out of the root gives no URL.
  writeFile(dir / "outside.mp4", "x");
  a.VideoPath = dir / "outside.mp4";
  repo->put(a);
  EXPECT_EQ(*player->VideoURL("a"), "");
}

TEST_F(PlayerTest, HundredSourcesWithThumbnailsAllAnswer) {
  open();
  std::vector<std::string> urls;
  for (int i = 0; i < 100; ++i) {
    std::string id = "s" + std::to_string(i);
    std::filesystem::create_directories(root + "/" + id);
    store::Source s;
    s.ID = id;
    s.Status = "ready";
    s.ThumbPath = root + "/" + id + "/thumb.jpg";
    writeFile(*s.ThumbPath, std::string("\xFF\xD8\xFF\xE0", 4) + id);
    repo->put(s);
    auto u = player->ThumbURL(id);
    ASSERT_TRUE(u.ok());
    urls.push_back(*u);
  }
  for (const auto& u : urls) EXPECT_EQ(player->Handler()({"GET", u.substr(9), "", {}}).status, 200) << u;
}

// ---- over a drive that stops answering ----

using namespace std::chrono_literals;

// An output that pulls from its sequence on a thread of its own, as the sound device's does, and
// whose Close waits for that thread.
class ReadingOutput final : public Output {
 public:
  explicit ReadingOutput(std::shared_ptr<sequence> seq) : seq_(std::move(seq)) {
    reader_ = std::thread([this] {
      std::vector<float> buf(static_cast<size_t>(256 * seq_->Channels()));
      while (!stop_) {
        if (seq_->Read(buf.data(), buf.size()).err) break;
      }
    });
  }
  ~ReadingOutput() override { Close(); }
  void Close() override {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    seq_->Close();
  }
  dovira::Error Err() override { return seq_->Err(); }
  void Pause() override {}
  void Play() override {}
  std::chrono::nanoseconds Position() override { return 0ns; }
  dovira::Error Seek(std::chrono::nanoseconds) override { return {}; }
  void SetRate(double) override {}

 private:
  std::shared_ptr<sequence> seq_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// The player's media on the project's FUSE drive, whose stats, opens and reads of listed files
// hang until the test lets them answer.
class StalledDrivePlayerTest : public PlayerTest {
 protected:
  void SetUp() override {
    PlayerTest::SetUp();
    if (!mount()) GTEST_SKIP() << "no FUSE drive here";
    root = drive->mount();
    a = addSource("a", 2000, 1000, 2000);
    b = addSource("b", 2000, 1000, 2000);
    addSegment("ga", "a", 100, 900);
    addSegment("gb", "b", 100, 900);
  }
  void TearDown() override {
    if (player) player->Close();
    player.reset();
    unmount();
    drive::TEST_setBound(std::nullopt);
  }
  // The drive's calls wait for as long as the drive hangs: what a command then waits for is the
  // drive itself, never the bound, until the test lets the drive answer.
  static void holdCalls() { drive::TEST_setBound(std::chrono::hours(1)); }
  bool mount() {
    auto d = dovira::testing::StallDrive::Mount(dir / "backing", dir / "mnt");
    if (!d) return false;
    drive = std::move(*d);
    return true;
  }
  // Lets the hung calls return, waits for them, and takes the drive away.
  void unmount() {
    if (!drive) return;
    EXPECT_TRUE(settled());
    drive.reset();
  }

  // Waits for a command run on a thread of its own; the limit only turns a hang into a failure,
  // and takes the drive away (a fresh one in its place) so that the test can end.
  dovira::Error answer(std::future<dovira::Error>& f) {
    if (f.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "the command did not answer";
      drive->Release();
    }
    return f.get();
  }
  std::future<dovira::Error> inFlight(std::function<dovira::Error()> fn) {
    return std::async(std::launch::async, std::move(fn));
  }
  // Until every preparation and every drive call left behind has returned (the limit only turns
  // a hang into a failure).
  bool settled() {
    for (int i = 0; i < 12000; ++i) {
      if (Player::TEST_preparing() == 0 && drive::TEST_leftBehind() == 0) return true;
      drive->Release();
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  static bool holdsFile(const std::string& path) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec) == path) return true;
    }
    return false;
  }

  std::unique_ptr<dovira::testing::StallDrive> drive;
  store::Source a, b;
};

// A's audio hung in a stat or open, or in a read, while A loads: a later Load of B, a Stop or a
// Close answers at once and supersedes A's load, whose late result is dropped with its file.
TEST_F(StalledDrivePlayerTest, AHungLoadIsSupersededByTheNextCommand) {
  enum Then { LoadB, Stop, Close };
  const struct {
    const char* name;
    bool looks;
    Then then;
  } rows[] = {
      {"open hung, then B", true, LoadB},   {"read hung, then B", false, LoadB},
      {"open hung, then Stop", true, Stop}, {"read hung, then Stop", false, Stop},
      {"open hung, then quit", true, Close}, {"read hung, then quit", false, Close},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    open();
    if (row.looks) {
      drive->HangLooks("a/audio.wav");
    } else {
      drive->HangReads("a/audio.wav");
    }
    auto loadA = inFlight([this] { return player->Load("a"); });
    ASSERT_TRUE(drive->WaitStalled("a/audio.wav"));
    EXPECT_EQ(state(), PlayerState{.Loading = "a"});

    if (row.then == LoadB) {
      auto loadB = inFlight([this] { return player->Load("b"); });
      ASSERT_FALSE(answer(loadB));
      EXPECT_EQ(state().SourceID, "b");
      ASSERT_FALSE(player->PlaySegment("gb", opts()));
      EXPECT_TRUE(log->playing);
      EXPECT_EQ(log->seq->start(), 100);
      auto stop = inFlight([this] { return player->Stop(); });
      EXPECT_FALSE(answer(stop));
    } else if (row.then == Stop) {
      auto stop = inFlight([this] { return player->Stop(); });
      EXPECT_FALSE(answer(stop));
    } else {
      auto quit = inFlight([this] { return player->Close(); });
      EXPECT_FALSE(answer(quit));
    }
    dovira::Error errA = answer(loadA);
    if (row.then == Close) {
      EXPECT_EQ(reasonOf(errA), "invalid.argument: closed");
    } else if (row.looks) {
      EXPECT_EQ(reasonOf(errA), "player.busy: superseded");
    } else {
      // A read waits the drive's bound at most: on a machine slow enough, it ended first.
      EXPECT_TRUE(reasonOf(errA) == "player.busy: superseded" || drive::notAnswering(errA)) << errA.text();
    }

    unmount();
    if (row.then != Close) {
      PlayerState want;
      if (row.then == LoadB) want.SourceID = "b";
      EXPECT_EQ(state(), want) << "A's late result was dropped";
    }
    EXPECT_FALSE(holdsFile(a.AudioPath));
    player->Close();
    player.reset();
    ASSERT_TRUE(mount());
  }
}

// Nobody supersedes it: a load whose audio read hangs ends with the drive's error within the bound.
TEST_F(StalledDrivePlayerTest, AHungReadEndsTheLoadWithTheDrivesError) {
  open();
  drive->HangReads("a/audio.wav");
  dovira::Error err = player->Load("a");
  EXPECT_EQ(drive::notAnsweringPath(err), a.AudioPath) << err.text();
  EXPECT_EQ(state(), PlayerState{});
  // Answering again, the drive gives the file back.
  ASSERT_TRUE(settled());
  ASSERT_FALSE(player->Load("a"));
  EXPECT_EQ(state().SourceID, "a");
}

// A load whose audio the drive fails to read (EIO), does not answer, or refuses for its
// permissions, names the file where it is now and why, also for a source stored before the data
// folder moved (its stored path names the old place).
TEST_F(StalledDrivePlayerTest, AFailingOrHungAudioIsNamedWhereItIsNow) {
  open();
  const std::string moved = "/media/old-disk/" + std::filesystem::path(root).filename().string() + "/a/audio.wav";
  enum Fate { Fails, Hangs, Refused };
  struct {
    const char* name;
    bool stored;  // the path as stored when the data folder was here, else its old place
    Fate fate;
    std::string file = "a/audio.wav";  // the file met by the fate, on the drive
  } cases[] = {{"read fails", true, Fails},
               {"read fails, folder moved", false, Fails},
               {"look hangs, folder moved", false, Hangs},
               {"refused by its permissions", true, Refused},
               {"refused by its permissions, folder moved", false, Refused},
               {"its manifest refused by its permissions", true, Refused, "a/job.json"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::Source s = a;
    s.AudioPath = c.stored ? a.AudioPath : moved;
    repo->put(s);
    switch (c.fate) {
      case Fails: drive->FailReads(c.file); break;
      case Hangs: drive->HangLooks(c.file); break;
      case Refused: drive->Refuse(c.file); break;
    }
    const std::string named = root + "/" + c.file;
    dovira::Error err = player->Load("a");
    switch (c.fate) {
      case Fails: EXPECT_EQ(err.text(), "media file unreadable: " + named); break;
      case Hangs: EXPECT_EQ(drive::notAnsweringPath(err), named) << err.text(); break;
      case Refused: EXPECT_EQ(err.text(), "media file refused by its permissions: " + named); break;
    }
    EXPECT_EQ(state(), PlayerState{});
    ASSERT_TRUE(settled());
    drive->Answer();
  }
  // The drive answering again, the moved source loads from where it is.
  ASSERT_FALSE(player->Load("a"));
  EXPECT_EQ(state().SourceID, "a");
}

// With no manifest beside the audio nothing reads it before the decoder: the decoder's own read
// that hangs ends the load with the drive's error, naming the file, instead of "loading" for as
// long as the drive hangs.
TEST_F(StalledDrivePlayerTest, ADecoderReadThatHangsEndsTheLoadWithTheDrivesError) {
  open();
  store::Source c = addSource("c", 2000, 1000, 2000, /*manifest=*/false);
  drive->HangReads("c/audio.wav");
  auto load = inFlight([this] { return player->Load("c"); });
  dovira::Error err = answer(load);
  EXPECT_EQ(drive::notAnsweringPath(err), c.AudioPath) << err.text();
  EXPECT_EQ(state(), PlayerState{});
}

// A video whose drive does not answer is looked at before the commands' lock is taken: while the
// look hangs, the player's other commands answer.
TEST_F(StalledDrivePlayerTest, AHungVideoHoldsNoCommand) {
  holdCalls();
  open();
  writeFile(root + "/a/video.mp4", "video bytes");
  a.VideoPath = root + "/a/video.mp4";
  repo->put(a);
  drive->HangLooks("a/video.mp4");
  auto video = std::async(std::launch::async, [this] { return player->VideoURL("a"); });
  ASSERT_TRUE(drive->WaitStalled("a/video.mp4"));
  auto stop = inFlight([this] { return player->Stop(); });
  EXPECT_EQ(reasonOf(answer(stop)), "invalid.argument: not_loaded");
  auto load = inFlight([this] { return player->Load("b"); });
  EXPECT_FALSE(answer(load));
  drive->Release();
  auto url = video.get();
  ASSERT_TRUE(url) << url.error().text();
}

// A listing gives all its pictures one deadline: a picture whose drive does not answer is given
// up by that deadline, however little of the bound it leaves, not a whole bound after its look began.
TEST_F(StalledDrivePlayerTest, APictureLookEndsByTheListingsDeadline) {
  open();
  writeFile(root + "/a/thumb.png", std::string("\x89PNG\r\n\x1A\n", 8) + "data");
  a.ThumbPath = root + "/a/thumb.png";
  repo->put(a);
  drive->HangLooks("a/thumb.png");
  const auto began = std::chrono::steady_clock::now();
  auto url = player->ThumbURL("a", began + 200ms);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_LT(took, drive::Bound() / 2) << "waited " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// The decoder reads the audio as it plays: a read hung then holds neither Stop nor the next load.
TEST_F(StalledDrivePlayerTest, AReadHungWhilePlayingHoldsNoCommand) {
  Config c = config();
  c.Output = [](std::shared_ptr<sequence> seq) -> Result<std::unique_ptr<Output>> {
    return std::unique_ptr<Output>(std::make_unique<ReadingOutput>(std::move(seq)));
  };
  open(std::move(c));
  ASSERT_FALSE(player->Load("a"));
  ASSERT_FALSE(player->PlaySegment("ga", opts(1, 0, true)));
  drive->HangReads("a/audio.wav");
  ASSERT_TRUE(drive->WaitStalled("a/audio.wav"));

  auto stop = inFlight([this] { return player->Stop(); });
  EXPECT_FALSE(answer(stop));
  EXPECT_EQ(state().SourceID, "a");
  EXPECT_FALSE(state().Playing);
  auto loadB = inFlight([this] { return player->Load("b"); });
  ASSERT_FALSE(answer(loadB));
  ASSERT_FALSE(player->PlaySegment("gb", opts(1, 0, true)));
  EXPECT_EQ(state().SourceID, "b");
  EXPECT_TRUE(state().Playing);
  // The read the player cut short was its own doing, not a failure to report.
  EXPECT_EQ(events(), std::vector<std::string>{});
}

// The audio read as it plays: a file cut short since its load, or a drive that stops answering,
// fails the playback naming the file where it is now and what became of it, as a fresh load
// would, not as a file that cannot be decoded.
TEST_F(StalledDrivePlayerTest, APlaybackFailingOnItsFileNamesItAndWhy) {
  const struct {
    const char* name;
    std::function<void()> meanwhile;
    std::string cause;
  } rows[] = {
      {"cut short", [this] { std::filesystem::resize_file(a.AudioPath, 100); }, "media file changed: " + a.AudioPath},
      {"drive stops answering", [this] { drive->HangReads("a/audio.wav"); }, "drive not answering: " + a.AudioPath},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Config c = config();
    c.Output = [](std::shared_ptr<sequence> seq) -> Result<std::unique_ptr<Output>> {
      return std::unique_ptr<Output>(std::make_unique<ReadingOutput>(std::move(seq)));
    };
    open(std::move(c));
    ASSERT_FALSE(player->Load("a"));
    row.meanwhile();
    ASSERT_FALSE(player->PlaySegment("ga", opts(1, 0, true)));
    std::vector<std::string> seen;
    for (int i = 0; i < 6000 && seen.empty(); ++i) {
      state();
      seen = events();
      if (seen.empty()) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(seen, std::vector<std::string>{"error audio.decode read (" + row.cause + ")"});
    EXPECT_FALSE(state().Playing);
    player->Close();
    player.reset();
    drive->Answer();
    ASSERT_TRUE(settled());
    a = addSource("a", 2000, 1000, 2000);
  }
}

// A new playback of the loaded source closes the one whose read hangs: the read is cut short, so
// the command waits neither for the drive nor for the output's reader.
TEST_F(StalledDrivePlayerTest, ANewPlaybackCutsShortAReadHungInTheOldOne) {
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "the whole source" : "a segment");
    holdCalls();
    Config c = config();
    c.Output = [](std::shared_ptr<sequence> seq) -> Result<std::unique_ptr<Output>> {
      return std::unique_ptr<Output>(std::make_unique<ReadingOutput>(std::move(seq)));
    };
    open(std::move(c));
    ASSERT_FALSE(player->Load("a"));
    ASSERT_FALSE(player->PlaySegment("ga", opts(1, 0, true)));
    drive->HangReads("a/audio.wav");
    ASSERT_TRUE(drive->WaitStalled("a/audio.wav"));
    auto again = inFlight([&] { return whole ? player->PlaySource(0, opts()) : player->PlaySegment("ga", opts()); });
    EXPECT_FALSE(answer(again));
    EXPECT_EQ(state().SourceID, "a");
    player->Close();
    player.reset();
    unmount();
    ASSERT_TRUE(mount());
  }
}

}  // namespace
}  // namespace dovira::player
