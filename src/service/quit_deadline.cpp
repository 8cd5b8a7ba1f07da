#include "service/quit_deadline.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace dovira::service {

QuitDeadline::QuitDeadline(std::chrono::milliseconds limit, std::function<void()> beforeExit,
                           std::chrono::milliseconds outer)
    : limit_(limit), outer_(std::max(outer, limit)), beforeExit_(std::move(beforeExit)) {}

QuitDeadline::~QuitDeadline() {
  bool late = false;
  double bound = 0, took = 0;
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    // The watch may not have run in time on a busy machine; the quit still went past its bound.
    const auto now = Clock::now();
    late = started_ && !fired_ && now > until_;
    bound = std::chrono::duration<double>(until_ - asked_).count();
    took = std::chrono::duration<double>(now - asked_).count();
  }
  cv_.notify_all();
  if (TEST_afterFinish) TEST_afterFinish();
  if (watcher_.joinable()) watcher_.join();
  if (late) std::fprintf(stderr, "Dovira: the quit did not finish within %.1f s; it took %.1f s\n", bound, took);
}

QuitDeadline::Clock::time_point QuitDeadline::start(Clock::time_point asked) {
  std::lock_guard lock(mu_);
  if (started_ || finished_) return started_ ? until_ : Clock::time_point::max();
  started_ = true;
  // Counted from the request, not from when the program got to it or the watching thread first
  // runs on a busy machine.
  asked_ = std::min(asked, Clock::now());
  until_ = asked_ + limit_;
  watcher_ = std::thread([this] { watch(); });
  return until_;
}

QuitDeadline::Clock::time_point QuitDeadline::progress(Clock::time_point now) {
  {
    std::lock_guard lock(mu_);
    if (!started_ || finished_ || fired_) return started_ ? until_ : Clock::time_point::max();
    until_ = std::max(until_, std::min(now + limit_, asked_ + outer_));
  }
  cv_.notify_all();
  std::lock_guard lock(mu_);
  return until_;
}

void QuitDeadline::watch() {
  double bound = 0;
  {
    std::unique_lock lock(mu_);
    // The deadline only moves later: wait again for the one in force when woken.
    for (;;) {
      const auto until = until_;
      if (TEST_beforeWait) {
        lock.unlock();
        TEST_beforeWait();
        lock.lock();
      }
      if (cv_.wait_until(lock, until, [&] { return finished_ || until_ != until; })) {
        if (finished_) return;
        continue;
      }
      break;
    }
    fired_ = true;
    bound = std::chrono::duration<double>(until_ - asked_).count();
  }
  // What still waits is not known here (a read, a page's save): the line claims nothing of it.
  std::fprintf(stderr, "Dovira: the quit did not finish within %.1f s; ending it without waiting longer\n", bound);
  if (beforeExit_) beforeExit_();
  std::fflush(nullptr);
  // Not exit(): the static destructors would wait for the very threads that hang.
  _exit(0);
}

}  // namespace dovira::service
