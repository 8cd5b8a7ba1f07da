/*
 * Checks the outbox's merging, its limit and its waiting, mostly by comparing events rendered as
 * strings. The first two tests run on one thread; the last adds threads that queue an event or
 * cancel the context while the consumer waits.
 */
#include "player/outbox.h"

#include <gtest/gtest.h>

#include <thread>

namespace dovira::player {
namespace {

std::string describe(const Result<Event>& r) {
  if (!r.ok()) return "error " + r.error().text();
  if (r->Ended) return "ended " + r->Ended->SegmentID + " " + std::to_string(r->Ended->LoopCount);
  return "failed " + r->Error->Code + " " + r->Error->Message;
}

// Closes first, since on an open outbox the loop would block once the queue ran dry. The end error
// is kept as the last string, so expected lists include it.
std::vector<std::string> drainClosed(outbox& box) {
  box.close();
  std::vector<std::string> out;
  while (true) {
    auto r = box.NextEvent(Context::background());
    out.push_back(describe(r));
    if (!r.ok()) return out;
  }
}

TEST(OutboxTest, RunsGrowOnlyWhenContiguousAndKeepTheirOrder) {
  outbox box;
  box.ends("a", 1, 4);
  box.ends("a", 5, 7);  // one tick noticed three passes after count 4: same run
  EXPECT_EQ(box.pendingRuns(), 1u);
  box.ends("a", 1, 1);  // a new playback of the same segment: a run of its own
  box.fail("audio.decode", "read");
  box.ends("b", 3, 2);  // nothing
  box.ends("", 1, 1);
  // Four runs: a 1..7, a 1..1, the failure and the whole-source pass. The reversed range 3..2 adds
  // none.
  EXPECT_EQ(box.pendingRuns(), 3u + 1u);
  EXPECT_EQ(drainClosed(box),
            (std::vector<std::string>{"ended a 1", "ended a 2", "ended a 3", "ended a 4", "ended a 5", "ended a 6",
                                      "ended a 7", "ended a 1", "failed audio.decode read", "ended  1",
                                      "error player: no more events"}));
  // Every later call sees the end too.
  EXPECT_EQ(describe(box.NextEvent(Context::background())), "error player: no more events");
}

TEST(OutboxTest, RoomIsOnlyAdvisory) {
  outbox box;
  for (int i = 0; i < 253; ++i) box.ends("s" + std::to_string(i), 1, 1);
  // 253 entries are one below the limit of 254, so the next one closes the room. Two more are
  // still accepted, making 256, and three deliveries bring it back to 253.
  EXPECT_TRUE(box.room());
  box.ends("x", 1, 1);
  EXPECT_FALSE(box.room());
  box.ends("y", 1, 1);
  box.fail("audio.decode", "output");
  EXPECT_EQ(box.pendingRuns(), 256u);
  ASSERT_TRUE(box.NextEvent(Context::background()).ok());
  ASSERT_TRUE(box.NextEvent(Context::background()).ok());
  ASSERT_TRUE(box.NextEvent(Context::background()).ok());
  EXPECT_TRUE(box.room());
}

TEST(OutboxTest, CancelledTokenWinsOverPendingEventsAndWaitsEnd) {
  outbox box;
  box.ends("a", 1, 1);
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  EXPECT_EQ(describe(box.NextEvent(ctx)), "error context canceled");
  EXPECT_EQ(box.pendingRuns(), 1u);
  ASSERT_EQ(describe(box.NextEvent(Context::background())), "ended a 1");

  // An open, empty outbox waits until something is queued...
  std::thread producer([&] {
    // The pause makes it likely that the consumer is already waiting; the expected result holds in
    // either order.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    box.ends("late", 1, 1);
  });
  EXPECT_EQ(describe(box.NextEvent(Context::background())), "ended late 1");
  producer.join();
  // ...or its token is cancelled.
  auto waiting = Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    waiting.cancel();
  });
  EXPECT_EQ(describe(box.NextEvent(waiting)), "error context canceled");
  canceller.join();
}

}  // namespace
}  // namespace dovira::player
