#include "service/library_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/drive.h"
#include "base/stall_drive_testutil.h"
#include "ingest/folder.h"
#include "ingest/manager.h"
#include "ingest/manifest.h"
#include "locales/locales.h"
#include "player/clock.h"
#include "player/fakes.h"
#include "player/player.h"
#include "service/player_part.h"
#include "service/player_service.h"
#include "service/service_testutil.h"
#include "store/attempts.h"
#include "store/records_testutil.h"
#include "store/sources.h"
#include "store/sqlite.h"
#include "store/vocabulary.h"
#include "transcript/transcript.h"
#include "vocab/identity.h"
#include "waveform/waveform.h"

namespace dovira::service {
namespace {

using namespace dovira::service::testing;
using store::testing::makeAttempt;
using store::testing::makeSegment;
using store::testing::makeSource;

// The learning store as the player reads it, except that reading one source blocks until the
// test lets it go: a Load of that source hangs inside the player's command as a Load reading a
// file on a stalled drive does. A read that is never let go ends after a generous while: an
// operation that waits for the hung Load then returns late instead of hanging the test, and
// `gaveUp` tells the test that it waited.
class StallingRepository final : public player::Repository {
 public:
  StallingRepository(store::Store& s, std::string stalled) : inner_(player::storeRepository(s)), stalled_(std::move(stalled)) {}
  Result<store::Segment> GetSegment(const Context& ctx, const std::string& id) override { return inner_->GetSegment(ctx, id); }
  Result<store::Source> GetSource(const Context& ctx, const std::string& id) override {
    if (id == stalled_) {
      std::unique_lock lock(mu_);
      entered_ = true;
      cv_.notify_all();
      if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; })) gaveUp_ = true;
    }
    return inner_->GetSource(ctx, id);
  }
  void waitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool gaveUp() {
    std::lock_guard lock(mu_);
    return gaveUp_;
  }

 private:
  std::shared_ptr<player::Repository> inner_;
  std::string stalled_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false, gaveUp_ = false;
};

class Library : public ServiceRuntime {
 protected:
  void TearDown() override {
    TEST_setDeletionHook(nullptr);
    TEST_setLoadPreparedHook(nullptr);
    ServiceRuntime::TearDown();
  }
  void put(const store::Source& s) { ASSERT_FALSE(store::PutSource(rt->context(), rt->store(), s)); }
  void put(const std::vector<store::Segment>& segs) {
    Error e = store::PutSegments(rt->context(), rt->store(), segs);
    ASSERT_FALSE(e) << e.text();
  }
  std::string code(const Result<json::Value>& r) { return r ? std::string("ok") : codeOf(r.error()); }
  std::string message(const Result<json::Value>& r) { return r ? std::string() : r.error().text(); }
  // Imports a WAV with an SRT through the real manager and waits for it.
  std::string importReady(int64_t ms = 3000) {
    writeWav(root + "/in.wav", ms);
    writeText(root + "/in.srt", "1\n00:00:00,000 --> 00:00:01,000\nOne two.\n\n2\n00:00:01,500 --> 00:00:02,500\nThree four.\n");
    auto id = call("Import", "FromFiles", {root + "/in.wav", root + "/in.srt", json::Value::object()});
    EXPECT_TRUE(id) << message(id);
    if (!id) return "";
    auto done = rt->imports().manager()->Wait(rt->context(), id->get<std::string>());
    EXPECT_TRUE(done && done->State == "done");
    return done ? done->SourceID : "";
  }
  // Options whose player reads the store through a `StallingRepository` that stalls on
  // "stalled" (set in `repo` when the runtime opens).
  RuntimeOptions stallingPlayer(std::shared_ptr<StallingRepository>& repo) {
    auto o = options();
    o.openPlayer = [&repo](Runtime& r) -> Result<std::unique_ptr<PlayerPart>> {
      repo = std::make_shared<StallingRepository>(r.store(), "stalled");
      player::Config cfg;
      cfg.Root = r.ingestRoot();
      cfg.Store = repo;
      cfg.Clock = std::make_shared<player::ManualClock>();
      return OpenPlayerPart(std::move(cfg));
    };
    return o;
  }
  int files(const std::string& dir) {
    int n = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
};

TEST_F(Library, ListAndGetAndSegments) {
  open();
  auto empty = call("Library", "List");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, json::Value::array());

  // Exactly one full page of segments, two of them practised.
  put(makeSource("big", 2000));
  std::vector<store::Segment> segs;
  for (int i = 0; i < 1000; ++i) segs.push_back(makeSegment("big-" + std::to_string(i), "big", i));
  put(segs);
  for (int i : {3, 999}) {
    ASSERT_FALSE(store::CreateAttempt(rt->context(), rt->store(), makeAttempt("a" + std::to_string(i), "big-" + std::to_string(i), 5), {}));
  }
  // Video files: one real inside the import root, one missing, one through a link, one outside.
  const std::string media = rt->ingestRoot() + "/01JOBJOBJOBJOBJOBJOBJOBJOB";
  std::filesystem::create_directories(media);
  writeText(media + "/video.mp4", "v");
  std::filesystem::create_directories(root + "/outside");
  writeText(root + "/outside/video.mp4", "v");
  std::filesystem::create_directory_symlink(root + "/outside", rt->ingestRoot() + "/linked");
  struct V {
    std::string id, path;
    bool want;
  } videos[] = {{"v-ok", media + "/video.mp4", true},
                {"v-missing", media + "/gone.mp4", false},
                {"v-link", rt->ingestRoot() + "/linked/video.mp4", false},
                {"v-outside", root + "/outside/video.mp4", false}};
  int64_t t = 10;
  for (const auto& v : videos) {
    auto s = makeSource(v.id, t++);
    s.VideoPath = v.path;
    s.ThumbPath = media + "/thumb.jpg";
    put(s);
  }
  auto list = call("Library", "List");
  ASSERT_TRUE(list) << message(list);
  ASSERT_EQ(list->size(), 5u);
  EXPECT_EQ((*list)[0]["id"], "big");  // newest first
  EXPECT_EQ((*list)[0]["segmentCount"], 1000);
  EXPECT_EQ((*list)[0]["learnedCount"], 2);
  EXPECT_EQ((*list)[0]["thumbUrl"], "");
  EXPECT_EQ((*list)[0]["channel"], "");
  for (const auto& item : *list) {
    for (const auto& v : videos) {
      if (item["id"] == v.id) {
        EXPECT_EQ(item["hasVideo"], v.want) << v.id;
        EXPECT_EQ(item["thumbUrl"], "dovira://media/thumb/" + v.id);
      }
    }
  }

  auto got = call("Library", "Get", {"big"});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["segmentCount"], 1000);
  EXPECT_EQ(code(call("Library", "Get", {"nope"})), "invalid.argument");
  EXPECT_EQ(code(call("Library", "Segments", {"nope"})), "invalid.argument");
  auto all = call("Library", "Segments", {"big"});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1000u);
  EXPECT_EQ((*all)[999]["index"], 999);
  EXPECT_EQ((*all)[0]["words"], json::Value::array());
  auto none = call("Library", "Segments", {"v-ok"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto holder = call("Library", "SegmentSource", {(*all)[999]["id"]});
  ASSERT_TRUE(holder) << holder.error().text();
  EXPECT_EQ(*holder, "big");
  EXPECT_EQ(code(call("Library", "SegmentSource", {"nope"})), "invalid.argument");
}

// The counts as each source's sentences and their attempts define them, read one by one.
std::pair<int64_t, int64_t> countedOneByOne(Runtime& r, const std::string& source) {
  auto segs = store::ListSegments(r.context(), r.store(), source, {1000, 0});
  if (!segs) {
    ADD_FAILURE() << segs.error().text();
    return {};
  }
  int64_t learned = 0;
  for (const auto& g : *segs) {
    auto attempts = store::ListAttempts(r.context(), r.store(), g.ID, {1, 0});
    if (!attempts) {
      ADD_FAILURE() << attempts.error().text();
      return {};
    }
    learned += attempts->empty() ? 0 : 1;
  }
  return {static_cast<int64_t>(segs->size()), learned};
}

TEST_F(Library, CountsMatchEachSourcesSentencesWhateverTheirState) {
  open();
  // Sources whose sentences are answered once, several times, in several sessions or not at
  // all, scheduled without an answer, and a source without sentences.
  put(makeSource("none", 1));
  put(makeSource("fresh", 2));
  put(makeSource("mixed", 3, "failed"));
  put(makeSource("done", 4));
  int n = 0;
  auto sentences = [&](const std::string& src, int count) {
    std::vector<store::Segment> segs;
    for (int i = 0; i < count; ++i) segs.push_back(makeSegment(src + "-" + std::to_string(i), src, i));
    put(segs);
  };
  auto answer = [&](const std::string& seg) {
    auto a = makeAttempt("a" + std::to_string(n), seg, 100 + n);
    ++n;
    ASSERT_FALSE(store::CreateAttempt(rt->context(), rt->store(), a, {}));
  };
  sentences("fresh", 7);
  sentences("mixed", 9);
  sentences("done", 3);
  for (int i : {0, 0, 0, 4, 8}) answer("mixed-" + std::to_string(i));
  for (int i : {0, 1, 2, 2}) answer("done-" + std::to_string(i));
  store::ReviewState st;
  st.SegmentID = "fresh-3";
  st.DueAt = 5;
  st.State = "review";
  ASSERT_FALSE(store::PutReviewState(rt->context(), rt->store(), st));

  auto check = [&] {
    auto list = call("Library", "List");
    ASSERT_TRUE(list) << message(list);
    ASSERT_EQ(list->size(), 4u);
    for (const auto& item : *list) {
      const std::string id = item["id"].get<std::string>();
      auto [segments, learned] = countedOneByOne(*rt, id);
      EXPECT_EQ(item["segmentCount"], segments) << id;
      EXPECT_EQ(item["learnedCount"], learned) << id;
      auto got = call("Library", "Get", {id});
      ASSERT_TRUE(got) << message(got);
      EXPECT_EQ((*got)["segmentCount"], segments) << id;
      EXPECT_EQ((*got)["learnedCount"], learned) << id;
    }
  };
  check();
  auto statements = [&](const char* method, json::Value args) {
    const uint64_t before = store::sqlite::TEST_statementsRun();
    EXPECT_TRUE(call("Library", method, std::move(args)));
    return store::sqlite::TEST_statementsRun() - before;
  };
  const uint64_t listed = statements("List", json::Value::array());
  const uint64_t got = statements("Get", {"mixed"});

  // More sentences, more answers: the same statements, and still the same counts.
  sentences("none", 40);
  for (int i = 1; i < 30; ++i) answer("none-" + std::to_string(i));
  for (int i = 9; i < 60; ++i) put({makeSegment("mixed-" + std::to_string(i), "mixed", i)});
  for (int i = 20; i < 50; i += 3) answer("mixed-" + std::to_string(i));
  check();
  EXPECT_EQ(statements("List", json::Value::array()), listed);
  EXPECT_EQ(statements("Get", {"mixed"}), got);
}

std::vector<store::Word> timed(std::initializer_list<std::tuple<const char*, int64_t, int64_t>> ws) {
  std::vector<store::Word> out;
  for (auto& [t, s, e] : ws) out.push_back({t, s, e});
  return out;
}

TEST_F(Library, MergeAndSplit) {
  open();
  put(makeSource("s"));
  std::vector<store::Segment> segs;
  for (int i = 0; i < 7; ++i) segs.push_back(makeSegment("g" + std::to_string(i), "s", i, "w" + std::to_string(i) + " x."));
  segs[3].Words = timed({{"w3", 3000, 3300}, {"x.", 3400, 3700}});
  segs[4].Words = timed({{"w4", 4000, 4300}, {"x.", 4400, 4800}});
  segs[6].Text = "One two three four";
  segs[6].StartMs = 6000;
  segs[6].EndMs = 7000;
  segs[6].Words = timed({{"One", 6000, 6100}, {"two", 6200, 6300}, {"three", 6500, 6600}, {"four", 6700, 6900}});
  put(segs);
  ASSERT_FALSE(store::CreateAttempt(rt->context(), rt->store(), makeAttempt("a1", "g1", 5), {}));

  // Refusals change nothing.
  struct Bad {
    json::Value ids;
    std::string code;
  } bad[] = {{json::Value::array({"g5", "g4"}), "invalid.argument"},
             {json::Value::array({"g3"}), "invalid.argument"},
             {json::Value::array({"g3", "g3"}), "invalid.argument"},
             {json::Value::array({"g3", "nope"}), "invalid.argument"},
             {json::Value::array({"g2", "g4"}), "invalid.argument"},
             {json::Value::array({"g0", "g1"}), "store.io"}};
  for (const auto& b : bad) EXPECT_EQ(code(call("Library", "MergeSegments", json::Value::array({b.ids}))), b.code) << b.ids.dump();
  auto conflict = call("Library", "MergeSegments", json::Value::array({json::Value::array({"g0", "g1"})}));
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().text().ends_with(" [segment_conflict]")) << conflict.error().text();

  auto merged = call("Library", "MergeSegments", json::Value::array({json::Value::array({"g3", "g4", "g5"})}));
  ASSERT_TRUE(merged) << message(merged);
  EXPECT_EQ((*merged)["index"], 3);
  EXPECT_EQ((*merged)["startMs"], 3000);
  EXPECT_EQ((*merged)["endMs"], 5800);
  EXPECT_EQ((*merged)["text"], "w3 x. w4 x. w5 x.");
  EXPECT_EQ((*merged)["manual"], true);
  EXPECT_EQ((*merged)["id"].get<std::string>().size(), 26u);
  // g5 had no word timings: its two words share 5000..5800 by character count.
  EXPECT_EQ((*merged)["words"][4], json::Value({{"text", "w5"}, {"startMs", 5000}, {"endMs", 5400}}));
  auto after = call("Library", "Segments", {"s"});
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 5u);
  EXPECT_EQ((*after)[4]["id"], "g6");
  EXPECT_EQ((*after)[4]["index"], 4);

  for (int at : {0, 4, -1}) EXPECT_EQ(code(call("Library", "SplitSegment", {"g6", at})), "invalid.argument") << at;
  auto parts = call("Library", "SplitSegment", {"g6", 2});
  ASSERT_TRUE(parts) << message(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0]["text"], "One two");
  EXPECT_EQ((*parts)[1]["text"], " three four");
  EXPECT_EQ((*parts)[0]["endMs"], 6300);
  EXPECT_EQ((*parts)[1]["startMs"], 6500);
  EXPECT_EQ((*parts)[1]["index"], 5);

  // Without word timings the cut follows the estimated times.
  auto plain = call("Library", "SplitSegment", {"g2", 1});
  ASSERT_TRUE(plain) << message(plain);
  EXPECT_EQ((*plain)[0]["endMs"], 2000 + 800 * 2 / 4);
  EXPECT_EQ((*plain)[1]["startMs"], 2000 + 800 * 2 / 4);

  rt->rewritesPreparing().insert("s");
  EXPECT_EQ(code(call("Library", "SplitSegment", {(*parts)[0]["id"], 1})), "source.busy");
  EXPECT_EQ(code(call("Library", "Delete", {"s"})), "source.busy");
  rt->rewritesPreparing().clear();
}

TEST_F(Library, DeleteRemovesRowFoldersAndFilesAndStopsThePlayer) {
  open();
  const std::string id = importReady();
  ASSERT_FALSE(id.empty());
  rt->setCachedPlayerState({id, "", 0, true, 1});
  EXPECT_EQ(code(call("Library", "Delete", {"never-was"})), "ok");
  EXPECT_FALSE(std::filesystem::exists(deleteRecordPath(*rt, "never-was")));
  ASSERT_EQ(code(call("Library", "Delete", {id})), "ok");
  auto lines = fakes.journal.get();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "invalidate " + id), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "stop player"), lines.end());
  EXPECT_EQ(code(call("Library", "Get", {id})), "invalid.argument");
  EXPECT_EQ(files(rt->ingestRoot()), 0);
  EXPECT_FALSE(std::filesystem::exists(deleteRecordPath(*rt, id)));
  EXPECT_EQ(code(call("Library", "DeleteVideo", {id})), "invalid.argument");
}

// A source deleted while the player holds it leaves nothing to play: a page still showing the
// source must not go on playing media that is no longer in the library.
// The real player (a fake sound output) over the runtime's store.
RuntimeOptions withRealPlayer(RuntimeOptions o) {
  auto log = std::make_shared<player::testing::OutputLog>();
  o.openPlayer = [log](Runtime& r) -> Result<std::unique_ptr<PlayerPart>> {
    player::Config cfg;
    cfg.Root = r.ingestRoot();
    cfg.Store = player::storeRepository(r.store());
    cfg.Clock = std::make_shared<player::ManualClock>();
    cfg.Output = player::testing::fakeOutputs(log);
    return OpenPlayerPart(std::move(cfg));
  };
  return o;
}

TEST_F(Library, ADeletedSourceLeavesThePlayerNothingToPlay) {
  open(withRealPlayer(options()));
  const std::string id = importReady();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(code(call("Player", "Load", {id})), "ok");
  const json::Value atOne = {{"rate", 1.0}};
  auto played = call("Player", "PlaySource", {0, atOne});
  ASSERT_EQ(code(played), "ok") << message(played);
  // A page loading the source again while it goes (after the player let go of it, before its
  // row is gone) is refused, and takes nothing back.
  std::vector<std::string> loads;
  TEST_setDeletionHook([&](const std::string& step) -> Error {
    if (step == "journal" || step == "release") loads.push_back(step + " " + code(call("Player", "Load", {id})));
    return {};
  });
  auto deleted = call("Library", "Delete", {id});
  TEST_setDeletionHook(nullptr);
  ASSERT_EQ(code(deleted), "ok");
  EXPECT_EQ(loads, (std::vector<std::string>{"journal invalid.argument", "release invalid.argument"}));
  // Once it is gone, loads are refused as for any unknown source.
  EXPECT_EQ(code(call("Player", "Load", {id})), "invalid.argument");

  struct Case {
    const char* method;
    json::Value args;
  } cases[] = {{"PlaySource", {0, atOne}}, {"SeekTo", {500}}, {"SetRate", {1.0}}, {"Pause", json::Value::array()}};
  for (const auto& c : cases) EXPECT_EQ(code(call("Player", c.method, c.args)), "invalid.argument") << c.method;
  auto state = call("Player", "State");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["sourceId"], "");
  EXPECT_EQ((*state)["playing"], false);
}

// A start at which a source's audio is gone fails the source; playing one of its sentences then
// (the done view's "hear it once more") names the file and says to bring it back, not that the
// request was wrong.
TEST_F(Library, ASourceWhoseFileWentAtTheStartSaysItsFileIsGone) {
  open(withRealPlayer(options()));
  const std::string id = importReady();
  ASSERT_FALSE(id.empty());
  auto row = store::GetSource(rt->context(), rt->store(), id);
  ASSERT_TRUE(row);
  const std::string audio = row->AudioPath;
  ASSERT_FALSE(rt->Close());
  rt.reset();
  ASSERT_TRUE(std::filesystem::remove(audio));
  open(withRealPlayer(options()));
  std::string status;
  for (int i = 0; i < 3000 && status != "failed"; ++i) {
    auto got = call("Library", "Get", {id});
    ASSERT_TRUE(got) << message(got);
    status = (*got)["status"].get<std::string>();
    if (status != "failed") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(status, "failed");
  auto load = call("Player", "Load", {id});
  EXPECT_EQ(code(load), "audio.missing");
  const locales::Arg file{"file", audio};
  EXPECT_EQ(message(load), "audio.missing: " + locales::Message("mediaFileGone", {&file, 1}));
}

// A deletion refused once it has begun (here at its journal) leaves the source as it was: the
// player, which refused it while the deletion ran, loads it again.
TEST_F(Library, ASourceWhoseDeletionWasRefusedLoadsAgain) {
  open(withRealPlayer(options()));
  const std::string id = importReady();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(code(call("Player", "Load", {id})), "ok");
  std::string during;
  TEST_setDeletionHook([&](const std::string& step) -> Error {
    if (step != "journal") return {};
    during = code(call("Player", "Load", {id}));
    return publicError("source.busy");
  });
  auto refused = call("Library", "Delete", {id});
  TEST_setDeletionHook(nullptr);
  ASSERT_EQ(code(refused), "source.busy");
  EXPECT_EQ(during, "invalid.argument");
  EXPECT_EQ(code(call("Library", "Get", {id})), "ok");
  EXPECT_EQ(code(call("Player", "Load", {id})), "ok");
  auto played = call("Player", "PlaySource", {0, {{"rate", 1.0}}});
  EXPECT_EQ(code(played), "ok") << message(played);
}

// Two deletions of one source at once each keep it from the player: the one that ends first (here
// refused at its journal) leaves the other's mark, and a load while the other runs is refused.
TEST_F(Library, TwoDeletionsOfOneSourceEachKeepItFromThePlayer) {
  open(withRealPlayer(options()));
  const std::string id = importReady();
  ASSERT_FALSE(id.empty());
  std::mutex mu;
  std::condition_variable cv;
  bool firstHeld = false, go = false;
  std::atomic<int> calls{0};
  TEST_setDeletionHook([&](const std::string& step) -> Error {
    if (step != "journal") return {};
    if (calls++ > 0) return publicError("source.busy");
    std::unique_lock lock(mu);
    firstHeld = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
    return {};
  });
  auto first = std::async(std::launch::async, [&] { return call("Library", "Delete", {id}); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return firstHeld; });
  }
  EXPECT_EQ(code(call("Library", "Delete", {id})), "source.busy");
  const std::string meanwhile = code(call("Player", "Load", {id}));
  {
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  }
  auto deleted = first.get();
  TEST_setDeletionHook(nullptr);
  EXPECT_EQ(meanwhile, "invalid.argument") << "a load took the source while a deletion of it ran";
  EXPECT_EQ(code(deleted), "ok") << message(deleted);
  EXPECT_EQ(code(call("Library", "Get", {id})), "invalid.argument");
}

// A deletion of the source a Load is still preparing gives that load up: the preparation ends
// only after the deletion did (its mark is gone by then), yet the load takes nothing and answers
// an error, and the player holds nothing of the deleted source.
TEST_F(Library, ADeletionGivesUpTheLoadThatPreparesItsSource) {
  open(withRealPlayer(options()));
  const std::string id = importReady();
  ASSERT_FALSE(id.empty());
  std::mutex mu;
  std::condition_variable cv;
  bool prepared = false, go = false;
  TEST_setLoadPreparedHook([&](const std::string&) {
    std::unique_lock lock(mu);
    prepared = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  });
  auto load = std::async(std::launch::async, [&] { return call("Player", "Load", {id}); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return prepared; });
  }
  auto deleted = call("Library", "Delete", {id});
  auto meanwhile = call("Player", "State");
  {
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  }
  ASSERT_EQ(code(deleted), "ok") << message(deleted);
  ASSERT_TRUE(meanwhile);
  EXPECT_FALSE(meanwhile->contains("loading")) << "the state shows the deleted source loading";
  auto loaded = load.get();
  EXPECT_NE(code(loaded), "ok");
  auto state = call("Player", "State");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["sourceId"], "");
  EXPECT_FALSE(state->contains("loading")) << state->dump();
  EXPECT_EQ(code(call("Player", "PlaySource", {0, {{"rate", 1.0}}})), "invalid.argument");
}

// A load that hangs holds neither the library nor the player's commands: deleting a source the
// player does not hold answers at once, and so do imports and the listing after it; deleting the
// source it loads, or the one the player held before it, stops the player, gives the load up and
// goes through, without waiting for the hung read.
TEST_F(Library, AHungLoadHoldsUpNoDeletionOrImport) {
  std::shared_ptr<StallingRepository> repo;
  open(stallingPlayer(repo));
  const std::string other = importReady();
  ASSERT_FALSE(other.empty());
  // Rows only, their media in the import area (a deletion refuses any outside it).
  auto row = [&](const std::string& id) {
    auto s = makeSource(id);
    s.AudioPath = rt->ingestRoot() + "/" + id + "/audio.ogg";
    return s;
  };
  put(row("stalled"));
  // Sources with a thumbnail, which the listing asks the player for.
  auto thumbed = [&](const std::string& id) {
    auto s = row(id);
    s.ThumbPath = rt->ingestRoot() + "/" + id + "/thumb.png";
    std::filesystem::create_directories(rt->ingestRoot() + "/" + id);
    writeText(*s.ThumbPath, std::string("\x89PNG\r\n\x1A\n", 8) + "data");
    put(s);
  };
  thumbed("held");
  thumbed("thumbed");

  std::thread load([&] { EXPECT_FALSE(call("Player", "Load", {"stalled"})); });
  repo->waitEntered();
  // What the player showed before the hung Load: the source it held.
  rt->setCachedPlayerState({"held", "", 0, false, 1});

  EXPECT_EQ(code(call("Library", "Delete", {other})), "ok");
  EXPECT_FALSE(repo->gaveUp()) << "deleting a source the player does not hold waited for the hung Load";
  EXPECT_EQ(code(call("Library", "Get", {other})), "invalid.argument");

  const std::string later = importReady();
  EXPECT_FALSE(later.empty());
  EXPECT_FALSE(repo->gaveUp()) << "an import waited for the hung Load";

  auto listed = call("Library", "List");
  ASSERT_TRUE(listed) << message(listed);
  EXPECT_FALSE(repo->gaveUp()) << "the listing waited for the hung Load";
  std::string heldThumb;
  bool sawThumb = false;
  for (const auto& s : *listed) {
    if (s["id"] == "thumbed") sawThumb = s["thumbUrl"].get<std::string>().starts_with("dovira://thumb/");
    if (s["id"] == "held") heldThumb = s["thumbUrl"].get<std::string>();
  }
  EXPECT_TRUE(sawThumb) << listed->dump();
  ASSERT_TRUE(heldThumb.starts_with("dovira://")) << listed->dump();
  auto serveHeldThumb = [&] { return rt->Handler()({"GET", heldThumb.substr(9), "", {}}).status; };
  ASSERT_EQ(serveHeldThumb(), 200);

  for (std::string held : {"stalled", "held"}) {
    SCOPED_TRACE(held);
    EXPECT_EQ(code(call("Library", "Delete", {held})), "ok");
    EXPECT_EQ(code(call("Library", "Get", {held})), "invalid.argument");
    EXPECT_FALSE(std::filesystem::exists(deleteRecordPath(*rt, held)));
  }
  EXPECT_EQ(serveHeldThumb(), 404) << "a deleted source's picture is still served";
  EXPECT_FALSE(repo->gaveUp()) << "a deletion waited for the hung Load";
  auto state = call("Player", "State");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["sourceId"], "");

  repo->release();
  load.join();
  // The given-up load takes nothing once its read returns.
  state = call("Player", "State");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["sourceId"], "");
}

// Quitting while a Load hangs in a read: the shutdown stops waiting for the player, closes the
// store cleanly with everything in it, and says that a call was left running.
TEST_F(Library, ShutdownDoesNotWaitForAHungLoad) {
  std::shared_ptr<StallingRepository> repo;
  auto o = stallingPlayer(repo);
  o.TEST_shutdownWait = std::chrono::milliseconds(100);
  open(std::move(o));
  const std::string kept = importReady();
  ASSERT_FALSE(kept.empty());
  put(makeSource("stalled"));

  std::thread load([&] { EXPECT_FALSE(call("Player", "Load", {"stalled"})); });
  repo->waitEntered();
  Error closed = rt->Close();
  EXPECT_FALSE(repo->gaveUp()) << "the shutdown waited for the hung Load";
  EXPECT_FALSE(closed) << closed.text();
  EXPECT_TRUE(rt->leftCallsRunning());
  EXPECT_EQ(code(call("Library", "List")), "internal") << "a closed runtime took a call";

  // The data folder opens again with what was stored, while the hung read still waits.
  std::shared_ptr<Runtime> hung = std::move(rt);
  open();
  EXPECT_EQ(code(call("Library", "Get", {kept})), "ok");
  EXPECT_EQ(code(call("Library", "Get", {"stalled"})), "ok");
  EXPECT_FALSE(rt->leftCallsRunning());

  // Once the read returns the command ends, and the old runtime goes away with its player.
  repo->release();
  load.join();
  hung.reset();
}

TEST_F(Library, AudioOutsideTheImportRootIsRefusedBeforeTheJournal) {
  open();
  auto s = makeSource("out");
  s.AudioPath = root + "/elsewhere.ogg";
  put(s);
  EXPECT_EQ(code(call("Library", "Delete", {"out"})), "store.io");
  EXPECT_FALSE(std::filesystem::exists(deleteRecordPath(*rt, "out")));
  EXPECT_EQ(code(call("Library", "Get", {"out"})), "ok");
}

// A row that changed while its files were looked at (without the domain mutex) is not deleted.
TEST_F(Library, ARowChangedWhileItsFilesAreLookedAtIsNotDeleted) {
  open();
  const std::string id = importReady();
  ASSERT_FALSE(id.empty());
  TEST_setDeletionHook([&](const std::string& step) -> Error {
    if (step != "checked") return {};
    auto row = store::GetSource(rt->context(), rt->store(), id);
    if (!row) return row.error();
    row->ThumbPath = rt->ingestRoot() + "/elsewhere.jpg";
    return store::PutSource(rt->context(), rt->store(), *row);
  });
  auto deleted = call("Library", "Delete", {id});
  TEST_setDeletionHook(nullptr);
  EXPECT_EQ(code(deleted), "source.busy");
  EXPECT_EQ(code(call("Library", "Get", {id})), "ok");
  EXPECT_FALSE(std::filesystem::exists(deleteRecordPath(*rt, id)));
}

// A deletion cut short after each step is finished by the next start.
TEST_F(Library, InterruptedDeletionFinishesAtTheNextStart) {
  for (std::string step : {"journal", "release", "row", "file"}) {
    SCOPED_TRACE(step);
    open();
    const std::string id = importReady();
    ASSERT_FALSE(id.empty());
    TEST_setDeletionHook([step](const std::string& s) { return s == step ? newError("killed") : Error{}; });
    EXPECT_FALSE(call("Library", "Delete", {id}));
    TEST_setDeletionHook(nullptr);
    const std::string journal = deleteRecordPath(*rt, id);
    ASSERT_TRUE(std::filesystem::exists(journal));
    struct stat st{};
    ASSERT_EQ(::stat(journal.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_FALSE(rt->Close());
    rt.reset();

    open();
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_EQ(code(call("Library", "Get", {id})), "invalid.argument");
    EXPECT_EQ(files(rt->ingestRoot()), 0);
    ASSERT_FALSE(rt->Close());
    rt.reset();
  }
}

TEST_F(Library, StartFailsOnAJournalThatIsNotOurs) {
  open();
  ASSERT_FALSE(rt->Close());
  rt.reset();
  // A valid record under the name of another source.
  ASSERT_FALSE(writePrivateJSON(root + "/.delete-" + sha256Hex("other") + ".json", {{"SourceID", "mine"}, {"Files", nullptr}}));
  auto r = OpenRuntime(options());
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "store.io");
  std::filesystem::remove(root + "/.delete-" + sha256Hex("other") + ".json");
  // A pending deletion of a source that is already gone only loses its journal.
  ASSERT_FALSE(writePrivateJSON(root + "/.delete-" + sha256Hex("gone") + ".json", {{"SourceID", "gone"}, {"Files", nullptr}}));
  open();
  EXPECT_FALSE(std::filesystem::exists(root + "/.delete-" + sha256Hex("gone") + ".json"));
}

// A runtime whose import root lies on a drive that stops answering when the test says so: the
// data folder's "ingest" links into the drive. Sources A and B have their audio (and A a video)
// on it, with their peak files made; A has a sentence to practise and a saved word.
class StalledMedia : public Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    outside = freshDir("stalled-media");
    auto d = dovira::testing::StallDrive::Mount(outside + "/backing", outside + "/mnt");
    if (!d) GTEST_SKIP() << d.error().text();
    drive = std::move(*d);
    std::filesystem::create_directories(outside + "/mnt/ingest");
    std::filesystem::create_directory_symlink(outside + "/mnt/ingest", root + "/ingest");
  }
  void TearDown() override {
    // The drive goes first: whatever still hangs in it fails, and every call left behind ends.
    drive.reset();
    for (auto& c : calls) c.wait();
    Library::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(outside, ec);
  }
  RuntimeOptions realPeaks() {
    auto o = options();
    o.openPeaks = nullptr;
    return o;
  }
  // Opens the runtime and, on its first start, makes the sources.
  void openWithSources() {
    open(realPeaks());
    if (fresh) {
      fresh = false;
      for (const std::string id : {"A", "B"}) {
        std::filesystem::create_directories(rt->ingestRoot() + "/job" + id);
        writeWav(rt->ingestRoot() + "/job" + id + "/audio.wav", 3000);
        auto s = makeSource(id);
        s.AudioPath = rt->ingestRoot() + "/job" + id + "/audio.wav";
        s.AudioFormat = "wav";
        s.DurationMs = 3000;
        if (id == "A") {
          writeText(rt->ingestRoot() + "/jobA/video.mp4", "not really a video");
          s.VideoPath = rt->ingestRoot() + "/jobA/video.mp4";
        }
        put(s);
        // The first request schedules the peaks, the one after the generation serves them.
        ASSERT_EQ(code(call("Media", "Peaks", {id, 0, 1000})), "ok");
        rt->peaks().manager()->TEST_WaitIdle(id);
        auto ready = call("Media", "Peaks", {id, 0, 1000});
        ASSERT_TRUE(ready) << message(ready);
        ASSERT_EQ((*ready)["state"], "available") << id;
      }
      put({makeSegment("ship", "A", 0, "The ship sails into the harbour.")});
      auto word = call("Vocabulary", "Add", {{{"segmentId", "ship"},
                                               {"segmentTextHash", vocab::TextHash("The ship sails into the harbour.")},
                                               {"segmentTextHashVersion", 1},
                                               {"tokenizationVersion", 1},
                                               {"lookupNormalizationVersion", 1},
                                               {"tokenStart", 1},
                                               {"tokenEnd", 2}}});
      ASSERT_TRUE(word) << message(word);
      wordId = (*word)["id"].get<std::string>();
    }
  }
  // The call on a thread of its own: the test waits for its answer with `answered`.
  std::shared_future<Result<json::Value>> start(const std::string& object, const std::string& method, json::Value args) {
    std::shared_future<Result<json::Value>> f =
        std::async(std::launch::async, [this, object, method, args] { return call(object, method, args); }).share();
    calls.push_back(f);
    return f;
  }
  // Its answer; none when it did not come within a limit that only turns a hang into a failure.
  std::optional<Result<json::Value>> answered(const std::shared_future<Result<json::Value>>& f) {
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
  // The drive answers again, and every call it held has returned.
  void driveBack() {
    drive->Release();
    for (int i = 0; i < 6000 && drive::TEST_leftBehind() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(drive::TEST_leftBehind(), 0);
  }
  // Closes the runtime and opens it again over the same drive.
  void restart() {
    ASSERT_FALSE(rt->Close());
    rt.reset();
    openWithSources();
  }
  std::string jobOf(const std::string& source) {
    for (const auto& j : rt->imports().manager()->Jobs()) {
      if (j.SourceID == source) return j.ID;
    }
    return "";
  }
  // Gives an imported source a video, in its job's record and in its row, and opens the runtime
  // again with every check of the start done.
  void giveVideo(const std::string& source, const std::string& job) {
    const std::string folder = rt->ingestRoot() + "/" + job;
    ASSERT_FALSE(rt->Close());
    rt.reset();
    const std::string data = "not really a video of " + source;
    writeText(folder + "/video.mp4", data);
    auto m = ingest::readManifest(folder);
    ASSERT_TRUE(m) << m.error().text();
    (*m->Assets)["video"] = ingest::artifact{"video.mp4", static_cast<int64_t>(data.size()), sha256Hex(data)};
    m->Source.VideoPath = folder + "/video.mp4";
    ASSERT_FALSE(ingest::atomicJSON(folder + "/job.json", ingest::toJson(*m)));
    openWithSources();
    auto row = store::GetSource(rt->context(), rt->store(), source);
    ASSERT_TRUE(row);
    row->VideoPath = folder + "/video.mp4";
    put(*row);
    rt->imports().manager()->TEST_WaitRecoveryChecked();
  }
  // The journals of the data folder and of the import root, which none is left behind in.
  std::vector<std::string> journals() {
    std::vector<std::string> out;
    for (const std::string& dir : {root, outside + "/backing/ingest"}) {
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string n = e.path().filename();
        if (n.starts_with(".video-") || n.starts_with(".release-") || n.starts_with(".delete-")) out.push_back(n);
      }
    }
    return out;
  }
  // What of the drive stops answering for a deletion, and what the deletion answers then.
  struct Hung {
    const char* name;
    bool looks;        // every look at the file hangs; otherwise every change of it
    std::string file;  // relative to the mount; "{job}" stands for the source's job
    const char* answer;
  };
  void hang(const Hung& c, const std::string& job) {
    std::string file = c.file;
    if (auto at = file.find("{job}"); at != std::string::npos) file.replace(at, 5, job);
    if (c.looks) {
      drive->HangLooks(file);
    } else {
      drive->HangWrites(file);
    }
  }
  // Runs `run` for each case on a source imported for it, once for the drive answering again while
  // the program runs and once for it answering only after the quit.
  void eachHang(const std::vector<Hung>& cases,
                const std::function<void(const Hung&, bool answeredWhileRunning, const std::string& source,
                                         const std::string& job)>& run) {
    int64_t ms = 3000;
    for (const auto& c : cases) {
      for (bool whileRunning : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + (whileRunning ? ", answering while it runs" : ", answering after the quit"));
        const std::string source = importReady(ms += 100);
        ASSERT_FALSE(source.empty());
        run(c, whileRunning, source, jobOf(source));
        if (HasFatalFailure()) return;
      }
    }
  }
  // Quits and starts again, the drive answering again before the quit or only after it.
  void quitAndStart(bool answeredWhileRunning) {
    if (answeredWhileRunning) driveBack();
    ASSERT_FALSE(rt->Close());
    rt.reset();
    if (!answeredWhileRunning) driveBack();
    openWithSources();
  }
  // While a call is hung in the drive: calls that take the library's lock (a deletion of a
  // source that is not there), or none, answer well within one bound of the drive.
  void othersAnswerAtOnce() {
    const struct {
      const char* object;
      const char* method;
      json::Value args;
    } others[] = {{"Library", "Delete", {"never-was"}}, {"Import", "Jobs", json::Value::array()}, {"Stats", "Overview", {7}}};
    for (const auto& o : others) {
      const auto began = std::chrono::steady_clock::now();
      auto got = answered(start(o.object, o.method, o.args));
      const auto took = std::chrono::steady_clock::now() - began;
      ASSERT_TRUE(got) << o.object << "." << o.method << " did not answer";
      EXPECT_TRUE(*got) << o.object << "." << o.method << ": " << message(*got);
      EXPECT_LT(took, drive::Bound() / 2) << o.object << "." << o.method << " waited for the hung call";
    }
  }

  std::string peakFile(const std::string& id) {
    return "ingest/job" + id + "/" + waveform::Path("/job/audio.wav", id).substr(5);
  }

  // While Media.Peaks(A) waits on `file` of the drive (every look at it hangs, or its reads do),
  // every other call answers, practice and notes among them; Peaks(A) itself answers
  // "unavailable"; and what was saved meanwhile is there after the runtime is opened again.
  void othersAnswerWhilePeaksWaitOn(const std::string& file, bool looks) {
    openWithSources();
    if (HasFatalFailure()) return;
    if (looks) {
      drive->HangLooks(file);
    } else {
      drive->HangReads(file);
    }
    auto peaksA = start("Media", "Peaks", {"A", 0, 1000});
    ASSERT_TRUE(drive->WaitStalled(file));

    writeWav(root + "/in.wav", 1000);
    writeText(root + "/in.srt", "1\n00:00:00,000 --> 00:00:00,800\nOne two.\n");
    const json::Value answer = {{"mode", "full"}, {"input", "the ship sails"}, {"rate", 1.0}, {"durationMs", 3000}};
    const std::string note = "noted while the drive hung";
    struct Other {
      const char* object;
      const char* method;
      json::Value args;
    };
    const Other others[] = {
        {"Practice", "Submit", {"ship", answer}},
        {"Vocabulary", "Update", {{{"id", wordId}, {"note", note}}}},
        {"Stats", "Overview", {7}},
        {"Import", "FromFiles", {root + "/in.wav", root + "/in.srt", json::Value::object()}},
        {"Library", "List", json::Value::array()},
        {"Library", "Get", {"A"}},
        {"Media", "Peaks", {"B", 0, 1000}},
    };
    std::string attemptId;
    for (const auto& o : others) {
      auto got = answered(start(o.object, o.method, o.args));
      ASSERT_TRUE(got) << o.object << "." << o.method << " did not answer";
      ASSERT_TRUE(*got) << o.object << "." << o.method << ": " << message(*got);
      const std::string method = o.method;
      if (method == "Submit") attemptId = (**got)["attemptId"].get<std::string>();
      if (method == "Peaks") EXPECT_EQ((**got)["state"], "available");
      if (method == "FromFiles") {
        auto done = rt->imports().manager()->Wait(rt->context(), (**got).get<std::string>());
        EXPECT_TRUE(done && done->State == "done");
      }
    }
    auto a = answered(peaksA);
    ASSERT_TRUE(a) << "Media.Peaks(A) did not answer";
    ASSERT_TRUE(*a) << message(*a);
    EXPECT_EQ((**a)["state"], "unavailable");
    EXPECT_EQ((**a)["values"], json::Value::array());

    // Closed with the drive's call still hung, and opened again over the same drive.
    ASSERT_FALSE(rt->Close());
    rt.reset();
    openWithSources();
    EXPECT_TRUE(store::GetAttempt(rt->context(), rt->store(), attemptId)) << attemptId;
    auto word = store::GetVocabulary(rt->context(), rt->store(), wordId);
    ASSERT_TRUE(word);
    EXPECT_EQ(word->Note, note);
  }

  std::string outside;
  std::unique_ptr<dovira::testing::StallDrive> drive;
  std::vector<std::shared_future<Result<json::Value>>> calls;
  bool fresh = true;
  std::string wordId;
};

TEST_F(StalledMedia, AHungAudioStatHoldsUpNoOtherCall) { othersAnswerWhilePeaksWaitOn("ingest/jobA/audio.wav", true); }

TEST_F(StalledMedia, AHungPeakFileReadHoldsUpNoOtherCall) { othersAnswerWhilePeaksWaitOn(peakFile("A"), false); }

// A video that no stat answers counts as absent in the listing, which still answers, and within
// one bound however many videos hang: A's and D's stored where they are, C's stored at the data
// folder's earlier place (finding it here looks at the drive).
TEST_F(StalledMedia, AHungVideoListsAsAbsent) {
  openWithSources();
  if (HasFatalFailure()) return;
  for (const std::string id : {"C", "D"}) {
    std::filesystem::create_directories(rt->ingestRoot() + "/job" + id);
    writeText(rt->ingestRoot() + "/job" + id + "/video.mp4", "not really a video");
  }
  auto c = makeSource("C", 2000);
  c.VideoPath = "/moved-from/data/ingest/jobC/video.mp4";
  put(c);
  auto d = makeSource("D", 2000);
  d.VideoPath = rt->ingestRoot() + "/jobD/video.mp4";
  put(d);
  auto before = call("Library", "List");
  ASSERT_TRUE(before) << message(before);
  ASSERT_EQ(before->size(), 4u);
  for (const auto& s : *before) {
    if (s["id"] != "B") EXPECT_EQ(s["hasVideo"], true) << s["id"];
  }

  for (const char* id : {"A", "C", "D"}) drive->HangLooks(std::string("ingest/job") + id + "/video.mp4");
  const struct {
    const char* method;
    json::Value args;
  } asked[] = {{"List", json::Value::array()}, {"Get", {"A"}}, {"Get", {"C"}}};
  for (const auto& a : asked) {
    SCOPED_TRACE(std::string(a.method) + " " + a.args.dump());
    const auto began = std::chrono::steady_clock::now();
    auto got = answered(start("Library", a.method, a.args));
    ASSERT_TRUE(got) << "did not answer";
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2 * drive::Bound());
    ASSERT_TRUE(*got) << message(*got);
    const json::Value listed = a.args.empty() ? **got : json::Value::array({**got});
    for (const auto& s : listed) {
      if (s["id"] != "B") EXPECT_EQ(s["hasVideo"], false) << s["id"];
    }
  }
}

// The storage figure reads each import folder's record and looks at its files: a folder whose
// drive does not answer fails the figure, naming the folder, instead of holding it forever.
TEST_F(StalledMedia, StorageUsageOfAHungImportFolderNamesIt) {
  openWithSources();
  if (HasFatalFailure()) return;
  ASSERT_NE(importReady(), "");
  const std::vector<std::string> jobs = rt->imports().jobIds();
  ASSERT_EQ(jobs.size(), 1u);
  auto before = call("Data", "CacheUsage");
  ASSERT_TRUE(before) << message(before);
  EXPECT_GT((*before)["audioBytes"].get<int64_t>(), 0);

  drive->HangLooks("ingest/" + jobs[0] + "/job.json");
  auto got = answered(start("Data", "CacheUsage", json::Value::array()));
  ASSERT_TRUE(got) << "Data.CacheUsage did not answer";
  ASSERT_FALSE(*got);
  EXPECT_EQ(code(*got), "store.io");
  EXPECT_NE(message(*got).find(rt->ingestRoot() + "/" + jobs[0]), std::string::npos) << message(*got);
}

// A deletion whose media do not answer is refused with the drive's error naming the file, and
// holds up no other call while it waits; nothing of the source is gone.
TEST_F(StalledMedia, ADeletionOfHungMediaIsRefusedAndHoldsNothing) {
  openWithSources();
  if (HasFatalFailure()) return;
  drive->HangLooks("ingest/jobA/audio.wav");
  auto deletion = start("Library", "Delete", {"A"});
  ASSERT_TRUE(drive->WaitStalled("ingest/jobA/audio.wav"));
  auto stats = answered(start("Stats", "Overview", {7}));
  ASSERT_TRUE(stats) << "Stats.Overview did not answer";
  EXPECT_TRUE(*stats) << message(*stats);

  auto deleted = answered(deletion);
  ASSERT_TRUE(deleted) << "Library.Delete did not answer";
  ASSERT_FALSE(*deleted);
  EXPECT_EQ(code(*deleted), "store.io");
  EXPECT_NE(message(*deleted).find(rt->ingestRoot() + "/jobA/audio.wav"), std::string::npos) << message(*deleted);
  EXPECT_FALSE(std::filesystem::exists(deleteRecordPath(*rt, "A")));
  EXPECT_EQ(code(call("Library", "Get", {"A"})), "ok");
}

// A deletion whose folders their permissions keep from this user (owned by another user after a
// run with sudo) is refused before anything changes, naming the folder and why; once the folder
// is writable again, the source deletes.
TEST_F(StalledMedia, ADeletionThePermissionsRefuseNamesTheFolderAndChangesNothing) {
  openWithSources();
  if (HasFatalFailure()) return;
  const struct {
    const char* method;
    const char* folder;  // on the drive
    std::string named;
  } rows[] = {
      {"Delete", "ingest/jobA", rt->ingestRoot() + "/jobA"},
      {"Delete", "ingest", rt->ingestRoot()},
      {"DeleteVideo", "ingest/jobA", rt->ingestRoot() + "/jobA"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " in " + row.folder);
    drive->Refuse(row.folder);
    auto got = call("Library", row.method, {"A"});
    ASSERT_FALSE(got);
    EXPECT_EQ(code(got), "store.io");
    EXPECT_NE(message(got).find(row.named + ":"), std::string::npos) << message(got);
    EXPECT_NE(message(got).find("permissions"), std::string::npos) << message(got);
    drive->Answer();
    auto a = call("Library", "Get", {"A"});
    ASSERT_TRUE(a) << message(a);
    EXPECT_EQ((*a)["hasVideo"], true);
    EXPECT_FALSE(std::filesystem::exists(deleteRecordPath(*rt, "A")));
    EXPECT_TRUE(std::filesystem::exists(rt->ingestRoot() + "/jobA/audio.wav"));
    for (const auto& e : std::filesystem::directory_iterator(rt->ingestRoot())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".video-")) << e.path();
    }
  }
  EXPECT_EQ(code(call("Library", "Delete", {"A"})), "ok");
  EXPECT_FALSE(std::filesystem::exists(rt->ingestRoot() + "/jobA/audio.wav"));
}

// A file whose removal its permissions refuse once the source is gone: the answer says the source
// is deleted and names the file and why; no start is refused for it, and the start after the file
// can go removes it.
TEST_F(StalledMedia, AFileThePermissionsKeepAfterTheSourceWentIsNamedAndRemovedLater) {
  openWithSources();
  if (HasFatalFailure()) return;
  const std::string audio = rt->ingestRoot() + "/jobA/audio.wav";
  drive->Refuse("ingest/jobA/audio.wav");
  auto got = call("Library", "Delete", {"A"});
  ASSERT_FALSE(got);
  EXPECT_EQ(code(got), "library.delete_unfinished");
  EXPECT_NE(message(got).find(audio + ":"), std::string::npos) << message(got);
  EXPECT_NE(message(got).find("permissions"), std::string::npos) << message(got);
  EXPECT_EQ(code(call("Library", "Get", {"A"})), "invalid.argument");
  EXPECT_TRUE(std::filesystem::exists(deleteRecordPath(*rt, "A")));

  // Still refused at the next start, which opens all the same; removed once it can be.
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "still refused" : "writable again");
    if (!refused) drive->Answer();
    ASSERT_FALSE(rt->Close());
    rt.reset();
    openWithSources();
    if (HasFatalFailure()) return;
    EXPECT_EQ(std::filesystem::exists(audio), refused);
    EXPECT_EQ(std::filesystem::exists(deleteRecordPath(*rt, "A")), refused);
  }
}

// With the media drive's writes hung, every import, dismissal, deletion and video deletion is
// refused, naming a file of the drive, while practice, notes, statistics and the job list answer
// meanwhile; when the drive answers again, nothing refused was carried out, at a start either.
TEST_F(StalledMedia, HungWritesRefuseTheImportRecordsAndHoldNothing) {
  openWithSources();
  if (HasFatalFailure()) return;
  const std::string kept = importReady();
  ASSERT_FALSE(kept.empty());
  writeText(root + "/bad.srt", "not subtitles at all");
  auto failing = call("Import", "FromFiles", {root + "/in.wav", root + "/bad.srt", json::Value::object()});
  ASSERT_TRUE(failing) << message(failing);
  const std::string failed = failing->get<std::string>();
  auto over = rt->imports().manager()->Wait(rt->context(), failed);
  ASSERT_TRUE(over && over->State == "failed");

  drive->HangWrites("ingest/*");
  const json::Value answer = {{"mode", "full"}, {"input", "the ship sails"}, {"rate", 1.0}, {"durationMs", 3000}};
  struct Refused {
    const char* object;
    const char* method;
    json::Value args;
  };
  const Refused refused[] = {
      {"Import", "FromFiles", {root + "/in.wav", root + "/in.srt", json::Value::object()}},
      {"Import", "Dismiss", {failed}},
      {"Library", "Delete", {kept}},
      {"Library", "DeleteVideo", {"A"}},
  };
  bool first = true;
  for (const auto& r : refused) {
    SCOPED_TRACE(std::string(r.object) + "." + r.method);
    auto pending = start(r.object, r.method, r.args);
    // The first call meets the hung drive; the later ones are refused at once while its call
    // is still left behind.
    if (first) {
      ASSERT_TRUE(drive->WaitAnyStall());
    }
    first = false;
    for (const auto& other : {std::pair<std::string, std::string>{"Practice", "Submit"}, {"Stats", "Overview"},
                              {"Import", "Jobs"}, {"Vocabulary", "Update"}}) {
      json::Value args = other.second == "Submit"   ? json::Value({"ship", answer})
                         : other.second == "Overview" ? json::Value({7})
                         : other.second == "Update" ? json::Value({{{"id", wordId}, {"note", "meanwhile"}}})
                                                    : json::Value::array();
      auto got = answered(start(other.first, other.second, args));
      ASSERT_TRUE(got) << other.first << "." << other.second << " did not answer";
      EXPECT_TRUE(*got) << other.first << "." << other.second << ": " << message(*got);
    }
    auto got = answered(pending);
    ASSERT_TRUE(got) << "did not answer";
    ASSERT_FALSE(*got);
    EXPECT_EQ(code(*got), "store.io") << message(*got);
    EXPECT_NE(message(*got).find(rt->ingestRoot()), std::string::npos) << message(*got);
  }
  EXPECT_FALSE(std::filesystem::exists(deleteRecordPath(*rt, kept)));

  driveBack();
  ASSERT_FALSE(rt->Close());
  rt.reset();
  openWithSources();
  EXPECT_EQ(code(call("Library", "Get", {kept})), "ok");
  auto a = call("Library", "Get", {"A"});
  ASSERT_TRUE(a) << message(a);
  EXPECT_EQ((*a)["hasVideo"], true);
  EXPECT_TRUE(rt->imports().manager()->Visible(failed));
  auto jobs = call("Import", "Jobs");
  ASSERT_TRUE(jobs) << message(jobs);
  EXPECT_EQ(jobs->size(), 2u);
}

// A start whose import folder does not answer (every look at it hangs), or whose dismissal
// record fails to read, opens all the same and names the folder; a deletion of a source waits
// until the folder has been read.
TEST_F(StalledMedia, AStartOpensPastAnImportFolderThatDoesNotAnswer) {
  for (bool hang : {true, false}) {
    SCOPED_TRACE(hang ? "hung folder" : "failing record");
    openWithSources();
    if (HasFatalFailure()) return;
    const std::string source = importReady();
    ASSERT_FALSE(source.empty());
    std::string job;
    for (const auto& j : rt->imports().manager()->Jobs()) {
      if (j.SourceID == source) job = j.ID;
    }
    ASSERT_FALSE(job.empty());
    writeText(rt->ingestRoot() + "/" + job + "/.dismissed.json", R"({"Version":1,"JobID":")" + job + "\"}");
    ASSERT_FALSE(rt->Close());
    rt.reset();

    if (hang) {
      drive->HangLooks("ingest/" + job);
      drive->HangLooks("ingest/" + job + "/*");
    } else {
      drive->FailReads("ingest/" + job + "/.dismissed.json");
    }
    auto opened = std::async(std::launch::async, [this] {
      openWithSources();
      return !HasFatalFailure();
    });
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the start did not end";
    ASSERT_TRUE(opened.get());
    auto listed = call("Library", "List");
    ASSERT_TRUE(listed) << message(listed);
    EXPECT_EQ(listed->size(), 3u);
    EXPECT_TRUE(call("Import", "Jobs"));
    if (hang) {
      auto deleted = answered(start("Library", "Delete", {source}));
      ASSERT_TRUE(deleted) << "Library.Delete did not answer";
      ASSERT_FALSE(*deleted);
      EXPECT_NE(message(*deleted).find(job), std::string::npos) << message(*deleted);
    }
    driveBack();
    ASSERT_FALSE(rt->Close());
    rt.reset();
    std::filesystem::remove(outside + "/backing/ingest/" + job + "/.dismissed.json");
    // The folder answers again: its job is read, and the source can go.
    openWithSources();
    auto jobs = call("Import", "Jobs");
    ASSERT_TRUE(jobs) << message(jobs);
    bool seen = false;
    for (const auto& j : *jobs) seen = seen || j["id"] == job;
    EXPECT_TRUE(seen);
    auto deleted = call("Library", "Delete", {source});
    EXPECT_TRUE(deleted) << message(deleted) << " " << jobs->dump();
    ASSERT_FALSE(rt->Close());
    rt.reset();
  }
}

// A deletion cut short after its row went, whose files' drive then stops answering, waits for a
// later start: the start in between opens, and the one after finishes it.
TEST_F(StalledMedia, AResumedDeletionWhoseDriveDoesNotAnswerWaitsForALaterStart) {
  openWithSources();
  if (HasFatalFailure()) return;
  TEST_setDeletionHook([](const std::string& step) { return step == "row" ? newError("killed") : Error{}; });
  EXPECT_FALSE(call("Library", "Delete", {"A"}));
  TEST_setDeletionHook(nullptr);
  const std::string journal = deleteRecordPath(*rt, "A");
  ASSERT_TRUE(std::filesystem::exists(journal));
  ASSERT_FALSE(rt->Close());
  rt.reset();

  drive->HangLooks("ingest/jobA/*");
  auto opened = std::async(std::launch::async, [this] {
    openWithSources();
    return !HasFatalFailure();
  });
  ASSERT_EQ(opened.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the start did not end";
  ASSERT_TRUE(opened.get());
  EXPECT_TRUE(std::filesystem::exists(journal));
  driveBack();
  ASSERT_FALSE(rt->Close());
  rt.reset();

  openWithSources();
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_FALSE(std::filesystem::exists(outside + "/backing/ingest/jobA/audio.wav"));
}

// The media folder itself does not answer at the start: "ingest" links to a folder of a drive
// that hangs, or "ingest" is the mount of a drive whose own root hangs. The start opens within a
// few seconds all the same, and once the drive answers, with no new start, the imports made
// before are listed, the source's peaks are made and the player loads it.
TEST_F(Library, AStartOpensWhileItsMediaFolderDoesNotAnswerAndUsesItOnceItDoes) {
  const struct {
    const char* name;
    bool mountIsIngest;  // else "ingest" links to the drive's folder "ingest"
    const char* hung;    // HangLooks pattern
  } cases[] = {
      {"link to a hung folder", false, "ingest"},
      {"mount with a hung root", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string outside = freshDir("hung-media");
    auto d = dovira::testing::StallDrive::Mount(outside + "/backing", c.mountIsIngest ? root + "/ingest" : outside + "/mnt");
    if (!d) GTEST_SKIP() << d.error().text();
    std::unique_ptr<dovira::testing::StallDrive> drive = std::move(*d);
    std::shared_ptr<void> cleanup(nullptr, [&](void*) {
      if (rt) (void)rt->Close();
      rt.reset();
      drive.reset();
      std::error_code ec;
      std::filesystem::remove_all(root + "/ingest", ec);
      std::filesystem::remove_all(outside, ec);
    });
    if (!c.mountIsIngest) {
      std::filesystem::create_directories(outside + "/mnt/ingest");
      std::filesystem::create_directory_symlink(outside + "/mnt/ingest", root + "/ingest");
    }
    auto o = options();
    o.openPeaks = nullptr;
    o.openPlayer = nullptr;
    open(o);
    const std::string source = importReady();
    ASSERT_FALSE(source.empty());
    std::string job;
    for (const auto& j : rt->imports().manager()->Jobs()) job = j.ID;
    ASSERT_FALSE(rt->Close());
    rt.reset();

    drive->HangLooks(c.hung);
    const auto began = std::chrono::steady_clock::now();
    auto opened = std::async(std::launch::async, [&] { return OpenRuntime(o); });
    if (opened.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      drive.reset();  // ends the hung calls, so that the start returns
      opened.wait();
      FAIL() << "the start did not end while the media folder hung";
    }
    const auto took = std::chrono::steady_clock::now() - began;
    auto r = opened.get();
    ASSERT_TRUE(r) << r.error().text();
    rt = *r;
    EXPECT_LT(took, 2 * drive::Bound()) << "the start waited for the media folder more than once";
    auto listed = call("Library", "List");
    ASSERT_TRUE(listed) << message(listed);
    bool listsIt = false;
    for (const auto& l : *listed) listsIt = listsIt || l["id"] == source;
    EXPECT_TRUE(listsIt) << listed->dump();

    drive->Release();
    // Every part opens the folder by itself: the import made before is read, its peaks made and
    // served, and it loads.
    bool seen = false;
    for (int i = 0; i < 600 && !seen; ++i) {
      for (const auto& j : rt->imports().manager()->Jobs()) seen = seen || j.ID == job;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(seen) << "the import folder was not read once the drive answered";
    ASSERT_EQ(code(call("Media", "Peaks", {source, 0, 1000})), "ok");
    rt->peaks().manager()->TEST_WaitIdle(source);
    auto peaks = call("Media", "Peaks", {source, 0, 1000});
    ASSERT_TRUE(peaks) << message(peaks);
    EXPECT_EQ((*peaks)["state"], "available");
    EXPECT_EQ(code(call("Player", "Load", {source})), "ok");
  }
}

// A video deletion answers what it did, and every later start shows exactly that, whether the
// drive answered again while the program ran or only after it quit. Refused (a look at the video
// does not answer): nothing is gone. Carried out while the drive holds back the job's record, the
// file's removal or every write: the source has no video from then on, and its file and the video
// in its record go at the next start once the drive answers. The library's other calls answer
// meanwhile, well within one bound.
TEST_F(StalledMedia, AVideoDeletionIsWhatItsAnswerSaid) {
  openWithSources();
  if (HasFatalFailure()) return;
  const std::vector<Hung> cases = {
      {"its look", true, "ingest/{job}/video.mp4", "store.io"},
      {"its record", true, "ingest/{job}/job.json", "library.delete_unfinished"},
      {"its removal", false, "ingest/{job}/video.mp4", "library.delete_unfinished"},
      {"every write", false, "ingest/*", "library.delete_unfinished"},
  };
  eachHang(cases, [&](const Hung& c, bool whileRunning, const std::string& source, const std::string& job) {
    giveVideo(source, job);
    if (HasFatalFailure()) return;
    hang(c, job);
    auto deletion = start("Library", "DeleteVideo", {source});
    ASSERT_TRUE(drive->WaitAnyStall());
    othersAnswerAtOnce();
    auto got = answered(deletion);
    ASSERT_TRUE(got) << "Library.DeleteVideo did not answer";
    EXPECT_EQ(code(*got), c.answer) << message(*got);
    const bool refused = code(*got) == "store.io";
    // Refused or finished later, the answer names the file whose drive holds it up.
    EXPECT_NE(message(*got).find(rt->ingestRoot()), std::string::npos) << message(*got);

    quitAndStart(whileRunning);
    if (HasFatalFailure()) return;
    // Twice: a start does not undo what the one before it showed.
    for (int starts = 0; starts < 2; ++starts) {
      auto now = call("Library", "Get", {source});
      ASSERT_TRUE(now) << message(now);
      EXPECT_EQ((*now)["hasVideo"], refused);
      const std::string folder = outside + "/backing/ingest/" + job;
      EXPECT_EQ(std::filesystem::exists(folder + "/video.mp4"), refused);
      auto record = ingest::readManifest(folder);
      ASSERT_TRUE(record) << record.error().text();
      EXPECT_EQ(record->Assets->count("video"), refused ? 1u : 0u);
      EXPECT_EQ(record->Source.VideoPath.has_value(), refused);
      EXPECT_EQ(journals(), std::vector<std::string>{});
      restart();
    }
  });
}

// A source deletion answers what it did, and every later start shows exactly that, whether the
// drive answered again while the program ran or only after it quit. Refused (a look into its
// import folder does not answer): the source stays, and the player goes on with it as it was.
// Carried out while the drive holds back the removal of a file of its folder or every write: the
// source is gone and the player let go of it; its folder goes at the next start once the drive
// answers.
TEST_F(StalledMedia, ASourceDeletionIsWhatItsAnswerSaid) {
  openWithSources();
  if (HasFatalFailure()) return;
  const std::vector<Hung> cases = {
      {"a look into its folder", true, "ingest/{job}/job.json", "store.io"},
      {"a file of its folder", false, "ingest/{job}/kept/*", "library.delete_unfinished"},
      {"every write", false, "ingest/*", "library.delete_unfinished"},
  };
  eachHang(cases, [&](const Hung& c, bool whileRunning, const std::string& source, const std::string& job) {
    rt->imports().manager()->TEST_WaitRecoveryChecked();
    std::filesystem::create_directories(rt->ingestRoot() + "/" + job + "/kept");
    writeText(rt->ingestRoot() + "/" + job + "/kept/file", "kept");
    const PlayerState playing{source, "", 1200, true, 1};
    rt->setCachedPlayerState(playing);
    auto stops = [&] {
      auto lines = fakes.journal.get();
      return std::count(lines.begin(), lines.end(), "stop player");
    };
    const auto stoppedBefore = stops();
    hang(c, job);
    auto deletion = start("Library", "Delete", {source});
    ASSERT_TRUE(drive->WaitAnyStall());
    auto got = answered(deletion);
    ASSERT_TRUE(got) << "Library.Delete did not answer";
    EXPECT_EQ(code(*got), c.answer) << message(*got);
    const bool refused = code(*got) == "store.io";
    EXPECT_NE(message(*got).find(rt->ingestRoot()), std::string::npos) << message(*got);
    EXPECT_EQ(stops() == stoppedBefore, refused) << "the player was stopped by a refused deletion, or not by one carried out";
    auto state = call("Player", "State");
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["sourceId"], refused ? source : "");

    quitAndStart(whileRunning);
    if (HasFatalFailure()) return;
    for (int starts = 0; starts < 2; ++starts) {
      EXPECT_EQ(code(call("Library", "Get", {source})), refused ? "ok" : "invalid.argument");
      EXPECT_EQ(std::filesystem::exists(outside + "/backing/ingest/" + job), refused);
      EXPECT_EQ(journals(), std::vector<std::string>{});
      restart();
    }
  });
}

// A video journal in the import root is an earlier version's, written before anything changed and
// perhaps long after its call was refused: a start removes the video only when the row already let
// go of it, and otherwise leaves the video as the row has it.
TEST_F(StalledMedia, AnImportRootVideoJournalIsDecidedByTheRow) {
  openWithSources();
  if (HasFatalFailure()) return;
  int64_t ms = 3000;
  for (bool rowLetGo : {false, true}) {
    SCOPED_TRACE(rowLetGo ? "the row let go of the video" : "the row still has its video");
    const std::string source = importReady(ms += 100);
    ASSERT_FALSE(source.empty());
    const std::string job = jobOf(source);
    giveVideo(source, job);
    if (HasFatalFailure()) return;
    const std::string video = rt->ingestRoot() + "/" + job + "/video.mp4";
    writeText(rt->ingestRoot() + "/.video-" + sha256Hex(source) + ".json",
              json::Value({{"SourceID", source}, {"Files", json::Value::array({video})}}).dump());
    if (rowLetGo) {
      auto row = store::GetSource(rt->context(), rt->store(), source);
      ASSERT_TRUE(row);
      row->VideoPath.reset();
      put(*row);
    }
    restart();
    if (HasFatalFailure()) return;
    EXPECT_EQ(std::filesystem::exists(video), !rowLetGo);
    auto now = call("Library", "Get", {source});
    ASSERT_TRUE(now) << message(now);
    EXPECT_EQ((*now)["hasVideo"], !rowLetGo);
    EXPECT_EQ(journals(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace dovira::service
