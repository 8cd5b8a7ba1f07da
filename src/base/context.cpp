#include "base/context.h"

#include <map>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace dovira {

const Error ErrCanceled = newError("context canceled");
const Error ErrDeadlineExceeded = newError("context deadline exceeded");

struct Context::Registration::Impl {
  std::recursive_mutex m;  // held while `f` runs; reset waits on it
  std::function<void()> f;
  bool finished = false;
  std::weak_ptr<Context::State> state;
  uint64_t id = 0;
};

namespace {

// One thread for every deadline of the process, started on first use. A deadline stops being
// watched when its context finishes or goes away, so cancelled work with a long time limit
// leaves nothing behind until that limit would have passed.
class DeadlineTimer {
 public:
  using Key = std::pair<Context::TimePoint, uint64_t>;

  static DeadlineTimer& instance() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: contexts may outlive main
    return *t;
  }

  Key add(Context::TimePoint when, std::weak_ptr<Context::State> s);
  void remove(const Key& key) {
    std::lock_guard<std::mutex> g(m_);
    pending_.erase(key);
  }
  size_t pending() {
    std::lock_guard<std::mutex> g(m_);
    return pending_.size();
  }

 private:
  void run();

  std::mutex m_;
  std::condition_variable cv_;
  bool started_ = false;
  // When the thread sleeps, the time it will wake at (the latest time: until told); the
  // earliest time while it is awake and will look at the list again before sleeping. Only a
  // deadline before it needs to wake the thread: a lookup made many times a second with the
  // same timeout would otherwise wake it, and switch to it, on every call.
  Context::TimePoint wakesAt_ = Context::TimePoint::min();
  uint64_t nextSeq_ = 0;
  std::map<Key, std::weak_ptr<Context::State>> pending_;
};

}  // namespace

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Error err;
  Error cause;
  std::optional<TimePoint> deadline;
  uint64_t nextId = 1;
  std::map<uint64_t, std::shared_ptr<Registration::Impl>> callbacks;
  // Keeps the parent alive and unregisters from it when this context goes away, so a
  // long-lived parent does not collect dead children.
  Registration parentReg;
  // This context's own deadline, while the timer watches it.
  std::optional<DeadlineTimer::Key> timer;

  ~State() {
    if (timer) DeadlineTimer::instance().remove(*timer);
  }

  // Marks done and runs the callbacks; returns false when it already was done.
  bool finish(Error e, Error c) {
    std::map<uint64_t, std::shared_ptr<Registration::Impl>> cbs;
    std::optional<DeadlineTimer::Key> watched;
    {
      std::lock_guard<std::mutex> g(m);
      if (done) return false;
      done = true;
      err = std::move(e);
      cause = c ? std::move(c) : err;
      cbs.swap(callbacks);
      watched.swap(timer);
    }
    if (watched) DeadlineTimer::instance().remove(*watched);
    cv.notify_all();
    for (auto& [id, cb] : cbs) {
      std::lock_guard<std::recursive_mutex> g(cb->m);
      if (cb->finished) continue;
      cb->finished = true;
      auto f = std::move(cb->f);
      if (f) f();
    }
    return true;
  }
};

namespace {

DeadlineTimer::Key DeadlineTimer::add(Context::TimePoint when, std::weak_ptr<Context::State> s) {
  std::lock_guard<std::mutex> g(m_);
  if (!started_) {
    started_ = true;
    std::thread([this] { run(); }).detach();
  }
  Key key{when, nextSeq_++};
  pending_.emplace(key, std::move(s));
  if (when < wakesAt_) cv_.notify_one();
  return key;
}

void DeadlineTimer::run() {
  std::unique_lock<std::mutex> lock(m_);
  for (;;) {
    if (pending_.empty()) {
      wakesAt_ = Context::TimePoint::max();
      cv_.wait(lock);
      wakesAt_ = Context::TimePoint::min();
      continue;
    }
    auto when = pending_.begin()->first.first;
    if (std::chrono::steady_clock::now() < when) {
      wakesAt_ = when;
      cv_.wait_until(lock, when);
      wakesAt_ = Context::TimePoint::min();
      continue;
    }
    auto s = pending_.begin()->second.lock();
    pending_.erase(pending_.begin());
    if (!s) continue;
    lock.unlock();
    s->finish(ErrDeadlineExceeded, {});
    s.reset();  // the last owner's destructor takes m_
    lock.lock();
  }
}

// `now + timeout`, held within the clock's range; the latest time stands for no limit.
Context::TimePoint deadlineAfter(std::chrono::nanoseconds timeout) {
  using Duration = Context::TimePoint::duration;
  static_assert(std::is_same_v<Duration, std::chrono::nanoseconds>);
  __int128 sum = static_cast<__int128>(std::chrono::steady_clock::now().time_since_epoch().count()) + timeout.count();
  if (sum >= Duration::max().count()) return Context::TimePoint::max();
  if (sum <= Duration::min().count()) return Context::TimePoint::min();
  return Context::TimePoint(Duration(static_cast<Duration::rep>(sum)));
}

}  // namespace

Context::Registration::~Registration() { reset(); }

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

void Context::Registration::reset() {
  if (!impl_) return;
  std::shared_ptr<Impl> impl = std::move(impl_);
  {
    std::lock_guard<std::recursive_mutex> g(impl->m);
    impl->finished = true;
    impl->f = nullptr;
  }
  if (auto s = impl->state.lock()) {
    std::lock_guard<std::mutex> g(s->m);
    s->callbacks.erase(impl->id);
  }
}

Context Context::background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

Context::Registration Context::onDone(std::function<void()> f) const {
  Registration reg;
  auto impl = std::make_shared<Registration::Impl>();
  impl->f = std::move(f);
  impl->state = s_;
  {
    std::lock_guard<std::mutex> g(s_->m);
    if (!s_->done) {
      impl->id = s_->nextId++;
      s_->callbacks.emplace(impl->id, impl);
      reg.impl_ = std::move(impl);
      return reg;
    }
  }
  impl->finished = true;
  if (impl->f) impl->f();
  impl->f = nullptr;
  return reg;
}

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard<std::mutex> g(s_->m);
    child->deadline = s_->deadline;
  }
  std::weak_ptr<State> weak = child;
  std::shared_ptr<State> parent = s_;
  child->parentReg = Context(parent).onDone([weak, parent] {
    if (auto c = weak.lock()) {
      Error e, cause;
      {
        std::lock_guard<std::mutex> g(parent->m);
        e = parent->err;
        cause = parent->cause;
      }
      c->finish(e, cause);
    }
  });
  return Context(child);
}

Context Context::withDeadline(TimePoint deadline) const {
  Context child = withCancel();
  bool passed = false;
  {
    std::lock_guard<std::mutex> g(child.s_->m);
    if (child.s_->deadline && *child.s_->deadline <= deadline) return child;  // the parent's comes first
    child.s_->deadline = deadline;
    if (child.s_->done) return child;
    if (std::chrono::steady_clock::now() >= deadline) {
      passed = true;
    } else if (deadline != TimePoint::max()) {  // the latest time never passes
      child.s_->timer = DeadlineTimer::instance().add(deadline, child.s_);
    }
  }
  if (passed) child.s_->finish(ErrDeadlineExceeded, {});
  return child;
}

Context Context::withTimeout(std::chrono::nanoseconds timeout) const {
  return withDeadline(deadlineAfter(timeout));
}

void Context::cancel(Error cause) const {
  if (s_ == background().s_) return;  // the root is never done
  s_->finish(ErrCanceled, std::move(cause));
}

bool Context::done() const {
  std::lock_guard<std::mutex> g(s_->m);
  return s_->done;
}

Error Context::err() const {
  std::lock_guard<std::mutex> g(s_->m);
  return s_->err;
}

Error Context::cause() const {
  std::lock_guard<std::mutex> g(s_->m);
  return s_->cause;
}

std::optional<Context::TimePoint> Context::deadline() const {
  std::lock_guard<std::mutex> g(s_->m);
  return s_->deadline;
}

bool Context::waitFor(std::chrono::nanoseconds timeout) const {
  TimePoint until = deadlineAfter(timeout);
  std::unique_lock<std::mutex> lock(s_->m);
  if (until == TimePoint::max()) {
    s_->cv.wait(lock, [&] { return s_->done; });
    return true;
  }
  return s_->cv.wait_until(lock, until, [&] { return s_->done; });
}

void Context::wait() const {
  std::unique_lock<std::mutex> lock(s_->m);
  s_->cv.wait(lock, [&] { return s_->done; });
}

namespace test_seam {
size_t pendingDeadlineTimers() { return DeadlineTimer::instance().pending(); }
size_t registeredCallbacks(const Context& ctx) {
  std::lock_guard<std::mutex> g(ctx.s_->m);
  return ctx.s_->callbacks.size();
}
}  // namespace test_seam

}  // namespace dovira
