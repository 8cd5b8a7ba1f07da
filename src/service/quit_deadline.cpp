#include "service/quit_deadline.h"

#include <unistd.h>

#include <cstdio>

namespace dovira::service {

QuitDeadline::QuitDeadline(std::chrono::milliseconds limit, std::function<void()> beforeExit)
    : limit_(limit), beforeExit_(std::move(beforeExit)) {}

QuitDeadline::~QuitDeadline() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

std::chrono::steady_clock::time_point QuitDeadline::start() {
  std::lock_guard lock(mu_);
  if (started_ || finished_) return started_ ? until_ : std::chrono::steady_clock::time_point::max();
  started_ = true;
  // Counted from the request, not from when the watching thread first runs on a busy machine.
  until_ = std::chrono::steady_clock::now() + limit_;
  watcher_ = std::thread([this] { watch(); });
  return until_;
}

void QuitDeadline::watch() {
  {
    std::unique_lock lock(mu_);
    if (cv_.wait_until(lock, until_, [&] { return finished_; })) return;
  }
  std::fprintf(stderr, "Dovira: the quit did not finish within %.1f s; ending with reads still waiting\n",
               static_cast<double>(limit_.count()) / 1000.0);
  if (beforeExit_) beforeExit_();
  std::fflush(nullptr);
  // Not exit(): the static destructors would wait for the very threads that hang.
  _exit(0);
}

}  // namespace dovira::service
