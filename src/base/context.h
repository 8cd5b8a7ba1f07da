// Context: cancellation and deadline for long operations. A context is a cheap shared handle;
// cancelling it cancels every context derived from it. Deadlines run on the steady clock.
// All operations are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace dovira {

// The error of a context cancelled by `cancel` and the one of a context whose deadline passed.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context;
namespace test_seam {
// The callbacks (children and `onDone` registrations) a context still holds.
size_t registeredCallbacks(const Context& ctx);
}  // namespace test_seam

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The root: never done, no deadline.
  static Context background();

  // A child that is done when this one is, or when it is cancelled itself.
  Context withCancel() const;
  // A child that is also done when `deadline` passes (the earlier of its and this one's).
  Context withDeadline(TimePoint deadline) const;
  Context withTimeout(std::chrono::nanoseconds timeout) const;

  // Cancels this context and every descendant; the first call wins. `cause` (default
  // ErrCanceled) is reported by `cause()`; `err()` is ErrCanceled either way.
  void cancel(Error cause = {}) const;

  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; no error before.
  Error err() const;
  // The cause given to `cancel` (or inherited from an ancestor), else `err()`.
  Error cause() const;
  std::optional<TimePoint> deadline() const;

  // Blocks until done, or until `timeout` passed; returns whether the context is done. Timeouts
  // too long for the steady clock (here and in `withTimeout`) mean no limit.
  bool waitFor(std::chrono::nanoseconds timeout) const;
  void wait() const;

  // Runs `f` once when the context becomes done (at once, on this thread, if it already is).
  // The registration ends when the returned handle is destroyed or reset, which waits for a
  // call of `f` in flight: do not reset while holding a lock that `f` takes. `f` runs on the
  // thread that cancels (or the deadline timer), so it must be short.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    // Ends the registration held before, as `reset` does.
    Registration& operator=(Registration&& o) noexcept;
    ~Registration();
    void reset();

   private:
    friend class Context;
    struct Impl;
    std::shared_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration onDone(std::function<void()> f) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  friend size_t test_seam::registeredCallbacks(const Context& ctx);
  std::shared_ptr<State> s_;
};

namespace test_seam {
// Deadlines the timer still watches (a context that finished or went away is no longer watched).
size_t pendingDeadlineTimers();
}  // namespace test_seam

// Runs on a waiter's thread after it woke and before it looks at the predicate for its answer,
// with the lock released: the window where another thread can undo what woke it. Null outside
// the tests that hold a waiter there.
inline std::atomic<void (*)()> TEST_afterWake{nullptr};

// Waits on `cv` (with `lock` held on entry and return) until `pred()` holds or `ctx` is done.
// Returns `pred()` as it stands under the lock at the return, so a true answer can be trusted:
// a waker whose work was undone while the waiter re-took the lock (a slot emptied again, a
// permit taken by another) sends it back to waiting. The waker of `cv` must change the
// predicate's state under the same mutex.
template <class Pred>
bool waitUntil(const Context& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred) {
  std::mutex* m = lock.mutex();
  for (;;) {
    if (pred()) return true;
    if (ctx.done()) return false;
    // The callback takes the mutex, and may run at once on this thread: register unlocked.
    lock.unlock();
    auto reg = ctx.onDone([m, &cv] {
      std::lock_guard<std::mutex> g(*m);
      cv.notify_all();
    });
    lock.lock();
    cv.wait(lock, [&] { return pred() || ctx.done(); });
    // Resetting waits for a callback in flight, which needs the mutex.
    lock.unlock();
    if (auto hook = TEST_afterWake.load()) hook();
    reg.reset();
    lock.lock();
  }
}

}  // namespace dovira
