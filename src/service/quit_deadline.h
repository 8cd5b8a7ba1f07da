// One bound for the whole of a quit. Shutting down waits for many things (calls, imports, the
// player, the peaks, the page host's connections), and any of them can sit in a read of a file on
// a drive that stopped answering. Rather than bounding each wait, the quit as a whole gets one
// deadline, counted from the moment the quit was asked for (the key's own time, the signal's):
// once it passes, the process ends with whatever still waits. Nothing is lost by that: every
// answer the page was told is saved is its own committed transaction, and whatever was running
// reads as interrupted at the next start.
//
// Keys typed just before the quit may still be on their way to the window's page, which a busy
// machine hands them one at a time: while the page keeps taking them, each one moves the
// deadline to a full limit after it, never past the outer bound from the request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace dovira::service {

// About ten seconds from the request, or from the last key typed before it that the page took;
// the README promises no longer.
inline constexpr std::chrono::milliseconds kQuitDeadline{10000};
// However long the page keeps taking keys, a quit never lasts longer than this from the request.
inline constexpr std::chrono::milliseconds kQuitOuterBound{60000};

class QuitDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  // `beforeExit` runs on the watching thread when the deadline passes, just before the process
  // ends with status 0 (flush output, remove a temporary data folder).
  explicit QuitDeadline(std::chrono::milliseconds limit = kQuitDeadline, std::function<void()> beforeExit = {},
                        std::chrono::milliseconds outer = kQuitOuterBound);
  // A quit that finished in time ends the watch; the process goes on to end normally. One that
  // finished past its deadline before the watch could act says so.
  ~QuitDeadline();
  QuitDeadline(const QuitDeadline&) = delete;
  QuitDeadline& operator=(const QuitDeadline&) = delete;

  // The quit was asked for at `asked` (never later than now). Safe from any thread and more than
  // once: the first call counts. Answers when the process ends unless the quit finished first
  // (also for later calls).
  Clock::time_point start(Clock::time_point asked = Clock::now());
  // The page took one more of the keys typed before the quit, at `now`: the deadline moves to a
  // full limit after it, within the outer bound. Never earlier. Answers the deadline; without a
  // quit started, nothing changes (time_point::max()).
  Clock::time_point progress(Clock::time_point now = Clock::now());

  // Test seam, set before start(): runs on the watching thread each time it has read the
  // deadline it is about to wait for, before it waits.
  std::function<void()> TEST_beforeWait;
  // Test seam: runs in the destructor once the quit counts as finished, before the watch ends.
  std::function<void()> TEST_afterFinish;

 private:
  void watch();

  const std::chrono::milliseconds limit_;
  const std::chrono::milliseconds outer_;
  std::function<void()> beforeExit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  Clock::time_point asked_;
  Clock::time_point until_;
  bool finished_ = false;
  bool fired_ = false;
  std::thread watcher_;
};

}  // namespace dovira::service
