// One end-to-end playback through the real output on SDL's dummy driver (which takes samples at
// real time without sound). The checks only bound what cannot happen however loaded the
// machine is: a pass cannot be reported before its audio and tail were heard.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "player/fakes.h"
#include "player/player.h"

namespace dovira::player {
namespace {

using codec::testing::TempDir;
using codec::testing::writeFile;
using namespace std::chrono_literals;

TEST(PlaybackTest, LoopingSegmentOnTheDummyDriverReportsPassesAfterTheirTail) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  TempDir dir;
  const std::string root = dir / "ingest";
  std::filesystem::create_directories(root + "/a");
  auto repo = std::make_shared<testing::FakeRepository>();
  store::Source s;
  s.ID = "a";
  s.Status = "ready";
  s.AudioPath = root + "/a/audio.wav";
  s.AudioFormat = "wav";
  s.DurationMs = 2000;
  const std::string bytes = testing::wavOf(16000, 8000);
  writeFile(s.AudioPath, bytes);
  writeFile(root + "/a/job.json", testing::manifestFor(s, bytes, "audio.wav"));
  repo->put(s);
  store::Segment g;
  g.ID = "seg";
  g.SourceID = "a";
  g.StartMs = 200;
  g.EndMs = 500;
  repo->put(g);

  Config c;
  c.Root = root;
  c.Store = repo;
  auto p = Player::Open(c);
  ASSERT_TRUE(p.ok()) << p.error().text();
  auto& player = **p;
  ASSERT_FALSE(player.Load("a"));
  for (double rate : {1.5, 0.75}) {
    SCOPED_TRACE(rate);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_FALSE(player.PlaySegment("seg", {rate, 0, true, 200}));  // a cycle of 0.5 s
    std::vector<std::pair<int64_t, double>> seen;
    auto ctx = Context::background().withTimeout(20s);
    while (seen.size() < 2) {
      auto ev = player.NextEvent(ctx);
      ASSERT_TRUE(ev.ok()) << ev.error().text();
      ASSERT_TRUE(ev->Ended) << ev->Error->Message;
      EXPECT_EQ(ev->Ended->SegmentID, "seg");
      seen.push_back({ev->Ended->LoopCount, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()});
    }
    EXPECT_EQ(seen[0].first, 1);
    EXPECT_EQ(seen[1].first, 2);
    // Pass n ends when n × 0.5 s of sequence was heard, which takes n × 0.5 / rate of wall time.
    EXPECT_GE(seen[0].second, 0.5 / rate * 0.9);
    EXPECT_GE(seen[1].second, 1.0 / rate * 0.9);
    auto st = player.State();
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->Playing);
    EXPECT_GE(st->PositionMs, 200);
    EXPECT_LE(st->PositionMs, 500);
    ASSERT_FALSE(player.Stop());
  }
  EXPECT_FALSE(player.Close());
}

}  // namespace
}  // namespace dovira::player
