/*
 * Exercises cancellation, deadlines, callbacks and `waitUntil` with real threads and the real
 * steady clock. Deadlines meant to stay ahead lie at least half an hour away, so a slow machine
 * does not reach them. The timer's list of pending deadlines is shared by the whole process, so
 * tests that count it compare with a count taken at their start. The permit test steers its waiter
 * through file-level state and a global hook, which it clears once the waiter has ended.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace dovira {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::background();
  // `cancel` returns early for the root, which is one shared state: finishing it would leave every
  // later context in the process done from birth.
  bg.cancel();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline().has_value());
}

TEST(ContextTest, CancelReachesDescendantsNotAncestors) {
  Context parent = Context::background().withCancel();
  Context child = parent.withCancel();
  Context grandchild = child.withTimeout(1h);
  Context sibling = parent.withCancel();
  // Descendants finish through callbacks run inside `cancel` on this thread, so the checks below
  // need no waiting.
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(is(grandchild.err(), ErrCanceled));
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());
}

TEST(ContextTest, CauseIsKeptAndInherited) {
  Error why = newError("closing");
  Context parent = Context::background().withCancel();
  Context child = parent.withCancel();
  parent.cancel(why);
  parent.cancel(newError("second call loses"));
  EXPECT_TRUE(is(parent.err(), ErrCanceled));
  EXPECT_TRUE(is(parent.cause(), why));
  EXPECT_TRUE(is(child.cause(), why));
  // Deriving from a finished parent runs the child's callback at once, so it is born done with the
  // parent's error and cause.
  Context late = parent.withCancel();
  EXPECT_TRUE(late.done());
  EXPECT_TRUE(is(late.cause(), why));
}

TEST(ContextTest, DeadlinePassesAndTakesTheEarlierOne) {
  // Not done before its deadline: one far enough away that no pause of this thread reaches it.
  Context ahead = Context::background().withTimeout(1h);
  EXPECT_FALSE(ahead.done());
  EXPECT_FALSE(ahead.err());
  // Done once it passed; the long wait only turns a missed deadline into a failure.
  Context ctx = Context::background().withTimeout(20ms);
  EXPECT_TRUE(ctx.waitFor(10min));
  EXPECT_TRUE(is(ctx.err(), ErrDeadlineExceeded));
  Context outer = Context::background().withTimeout(1h);
  Context inner = outer.withTimeout(2h);
  // The inherited 1h comes before 2h, so `inner` gets no timer entry of its own and would finish
  // through `outer`.
  EXPECT_EQ(inner.deadline(), outer.deadline());
  // A deadline already behind finishes the context inside `withDeadline`, without the timer.
  Context past = Context::background().withDeadline(std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(past.done());
}

// The timer sleeps until the earliest deadline it knows of and is woken only for an earlier
// one; a deadline before, after, or once the one it sleeps for is gone must pass all the same.
// The long waits only turn a missed deadline into a failure.
TEST(ContextTest, EveryDeadlinePassesWhateverTheTimerSleepsUntil) {
  const Context bg = Context::background();
  {
    Context late = bg.withTimeout(1h);
    // 30ms comes before the 1h the timer may be sleeping towards, so adding it has to wake the
    // thread.
    Context soon = bg.withTimeout(30ms);
    EXPECT_TRUE(soon.waitFor(10min));
    EXPECT_FALSE(late.done());
  }
  {
    Context first = bg.withTimeout(30ms);
    Context second = bg.withTimeout(60ms);
    EXPECT_TRUE(second.waitFor(10min));
    // One thread finishes deadlines in time order, so the 30ms context is done before the 60ms
    // one.
    EXPECT_TRUE(first.done());
  }
  {
    { Context gone = bg.withTimeout(30ms); }
    // The 30ms entry went with its context, but the timer may still wake at that time; it must
    // then sleep on until this deadline.
    Context after = bg.withTimeout(60ms);
    EXPECT_TRUE(after.waitFor(10min));
    EXPECT_TRUE(is(after.err(), ErrDeadlineExceeded));
  }
}

TEST(ContextTest, OnDoneRunsOnceAndResetStopsIt) {
  Context ctx = Context::background().withCancel();
  std::atomic<int> calls{0}, dropped{0};
  auto reg = ctx.onDone([&] { calls++; });
  auto reg2 = ctx.onDone([&] { dropped++; });
  reg2.reset();
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped, 0);
  // On a finished context the callback runs before `onDone` returns, taking the count from 1 to 2.
  auto late = ctx.onDone([&] { calls++; });
  EXPECT_EQ(calls, 2);
}

TEST(ContextTest, AssigningARegistrationEndsTheOldOne) {
  Context ctx = Context::background().withCancel();
  std::atomic<int> first{0}, second{0};
  auto reg = ctx.onDone([&] { first++; });
  reg = ctx.onDone([&] { second++; });
  ctx.cancel();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(ContextTest, TimeoutsBeyondTheClockMeanNoLimit) {
  Context forever = Context::background().withTimeout(std::chrono::nanoseconds::max());
  EXPECT_FALSE(forever.done());
  EXPECT_FALSE(forever.waitFor(1ms));
  // 2562047 hours are 9223369200 seconds, about 47 minutes short of the largest nanosecond count,
  // so the cast itself does not overflow.
  Context hours = Context::background().withTimeout(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::hours(2562047)));  // about 292 years: past the clock's range from now
  EXPECT_FALSE(hours.done());
  Context never = Context::background().withTimeout(std::chrono::nanoseconds::min());
  EXPECT_TRUE(never.done());
  EXPECT_TRUE(is(never.err(), ErrDeadlineExceeded));

  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    forever.cancel();
  });
  EXPECT_TRUE(forever.waitFor(std::chrono::nanoseconds::max()));
  t.join();
  EXPECT_TRUE(is(forever.err(), ErrCanceled));
}

TEST(ContextTest, FinishedDeadlinesAreNoLongerWatched) {
  const size_t before = test_seam::pendingDeadlineTimers();
  {
    Context a = Context::background().withTimeout(1h);
    Context b = a.withTimeout(30min);
    // 30min is earlier than the inherited 1h, so `b` is watched separately from `a`: two entries.
    EXPECT_EQ(test_seam::pendingDeadlineTimers(), before + 2);
    b.cancel();
    EXPECT_EQ(test_seam::pendingDeadlineTimers(), before + 1);
  }
  EXPECT_EQ(test_seam::pendingDeadlineTimers(), before);  // gone with its context
  Context parent = Context::background().withCancel();
  std::vector<Context> children;
  // The vector keeps the children alive, so their entries can only leave through the parent's
  // cancellation.
  for (int i = 0; i < 100; ++i) children.push_back(parent.withTimeout(1h));
  EXPECT_EQ(test_seam::pendingDeadlineTimers(), before + 100);
  parent.cancel();
  EXPECT_EQ(test_seam::pendingDeadlineTimers(), before);
}

TEST(ContextTest, DeadlinesCancelsAndDropsRaceCleanly) {
  const size_t before = test_seam::pendingDeadlineTimers();
  Context parent = Context::background().withCancel();
  std::atomic<int> fired{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Timeouts run from 0 to 299 microseconds, as with i = 50 and t = 2: 352 % 300 = 52. Zero
        // is done at once; the others race with the cancel, the wait and the handle's destruction.
        Context c = parent.withTimeout(std::chrono::microseconds((i * 7 + t) % 300));
        auto reg = c.onDone([&] { fired++; });
        if (i % 3 == 0) c.cancel();
        if (i % 5 == 0) c.waitFor(50us);
        // Children made after this are born done and run their callback at once, so `fired` cannot
        // stay at zero.
        if (i == 1000 && t == 0) parent.cancel();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_GT(fired.load(), 0);
  EXPECT_EQ(test_seam::pendingDeadlineTimers(), before);
}

TEST(ContextTest, WaitUntilWakesOnCancel) {
  Context ctx = Context::background().withCancel();
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  std::unique_lock<std::mutex> lock(m);
  // `ready` stays false, so only the cancellation can end this wait.
  EXPECT_FALSE(waitUntil(ctx, lock, cv, [&] { return ready; }));
  lock.unlock();
  t.join();
  EXPECT_TRUE(ctx.done());
}

// A permit handed over and taken back by another thread while the waiter re-takes the lock:
// the waiter must not come back believing it holds it.
std::mutex permitMu;
int permits = 0;
std::thread::id permitWaiter;
std::atomic<bool> takenInWindow{false};

// Runs on the waiter's thread while `waitUntil` has the mutex released, hence the lock here. It
// acts once, so the second permit is left for the waiter.
void takeThePermitInTheWindow() {
  if (std::this_thread::get_id() != permitWaiter || takenInWindow) return;
  std::lock_guard g(permitMu);
  permits = 0;
  takenInWindow = true;
  takenInWindow.notify_all();
}

TEST(ContextTest, WaitUntilAnswersWhatHoldsUnderTheLock) {
  Context ctx = Context::background().withCancel();
  std::condition_variable cv;
  // A start value that no count of permits reaches, so a result never stored cannot pass for 0.
  std::atomic<int> seenAfterTaking{-100};
  std::atomic<bool> answered{false};
  std::atomic<bool> asked{false};
  TEST_afterWake = &takeThePermitInTheWindow;
  std::thread waiter([&] {
    permitWaiter = std::this_thread::get_id();
    std::unique_lock lock(permitMu);
    bool got = waitUntil(ctx, lock, cv, [&] {
      if (permits > 0) return true;
      asked = true;
      asked.notify_all();
      return false;
    });
    // With the permit really there this goes from 1 to 0; trusting the first wake-up would go from
    // 0 to -1.
    if (got) --permits;
    seenAfterTaking = permits;
    answered = got;
  });
  asked.wait(false);  // the waiter found none: whatever comes next wakes it
  {
    std::lock_guard g(permitMu);
    permits = 1;
    cv.notify_all();
  }
  // The second permit must come after the first was taken, or the hook would wipe out both and the
  // waiter would sleep forever.
  takenInWindow.wait(false);
  {
    std::lock_guard g(permitMu);
    permits = 1;
    cv.notify_all();
  }
  waiter.join();
  // Cleared after the join, when the waiter can no longer call it.
  TEST_afterWake = nullptr;
  EXPECT_TRUE(answered);
  EXPECT_EQ(seenAfterTaking.load(), 0) << "the waiter took a permit that was no longer there";
}

TEST(ContextTest, ManyShortLivedChildrenDoNotAccumulate) {
  Context parent = Context::background().withCancel();
  for (int i = 0; i < 1000; ++i) {
    Context c = parent.withCancel();
    Context d = c.withTimeout(std::chrono::hours(1));
    // `d` is registered with `c`, not with `parent`, and the last round's `c` has unregistered
    // itself, so one callback remains.
    EXPECT_EQ(test_seam::registeredCallbacks(parent), 1u);
  }
  EXPECT_EQ(test_seam::registeredCallbacks(parent), 0u) << "a child that went away stays registered";
  {
    Context live = parent.withCancel();
    auto reg = parent.onDone([] {});
    // The child's own registration and the explicit one count alike.
    EXPECT_EQ(test_seam::registeredCallbacks(parent), 2u);
    reg.reset();
    EXPECT_EQ(test_seam::registeredCallbacks(parent), 1u);
  }
  EXPECT_EQ(test_seam::registeredCallbacks(parent), 0u);
  parent.cancel();
}

}  // namespace
}  // namespace dovira
