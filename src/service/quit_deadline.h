// One bound for the whole of a quit. Shutting down waits for many things (calls, imports, the
// player, the peaks, the page host's connections), and any of them can sit in a read of a file on
// a drive that stopped answering. Rather than bounding each wait, the quit as a whole gets one
// deadline, counted from the moment the quit was asked for: once it passes, the process ends
// with whatever still waits. Nothing is lost by that: every answer the page was told is saved is
// its own committed transaction, and whatever was running reads as interrupted at the next start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace dovira::service {

// About ten seconds from the request; the README promises no longer.
inline constexpr std::chrono::milliseconds kQuitDeadline{10000};

class QuitDeadline {
 public:
  // `beforeExit` runs on the watching thread when the deadline passes, just before the process
  // ends with status 0 (flush output, remove a temporary data folder).
  explicit QuitDeadline(std::chrono::milliseconds limit = kQuitDeadline, std::function<void()> beforeExit = {});
  // A quit that finished in time ends the watch; the process goes on to end normally.
  ~QuitDeadline();
  QuitDeadline(const QuitDeadline&) = delete;
  QuitDeadline& operator=(const QuitDeadline&) = delete;

  // The quit was asked for. Safe from any thread and more than once: the first call counts.
  // Answers when the process ends unless the quit finished first (also for later calls).
  std::chrono::steady_clock::time_point start();

 private:
  void watch();

  const std::chrono::milliseconds limit_;
  std::function<void()> beforeExit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::chrono::steady_clock::time_point until_;
  bool finished_ = false;
  std::thread watcher_;
};

}  // namespace dovira::service
