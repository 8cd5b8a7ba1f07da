#include "base/context.h"

#include <map>
#include <thread>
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

  // Marks done and runs the callbacks; returns false when it already was done.
  bool finish(Error e, Error c) {
    std::map<uint64_t, std::shared_ptr<Registration::Impl>> cbs;
    {
      std::lock_guard<std::mutex> g(m);
      if (done) return false;
      done = true;
      err = std::move(e);
      cause = c ? std::move(c) : err;
      cbs.swap(callbacks);
    }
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

// One thread for every deadline of the process, started on first use.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: contexts may outlive main
    return *t;
  }

  void add(Context::TimePoint when, std::weak_ptr<Context::State> s) {
    std::lock_guard<std::mutex> g(m_);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    bool earliest = pending_.empty() || when < pending_.begin()->first;
    pending_.emplace(when, std::move(s));
    if (earliest) cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = pending_.begin()->first;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto s = pending_.begin()->second.lock();
      pending_.erase(pending_.begin());
      if (!s) continue;
      lock.unlock();
      s->finish(ErrDeadlineExceeded, {});
      lock.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool started_ = false;
  std::multimap<Context::TimePoint, std::weak_ptr<Context::State>> pending_;
};

}  // namespace

Context::Registration::~Registration() { reset(); }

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
  bool sooner;
  {
    std::lock_guard<std::mutex> g(child.s_->m);
    sooner = !child.s_->deadline || deadline < *child.s_->deadline;
    if (sooner) child.s_->deadline = deadline;
  }
  if (sooner) {
    if (std::chrono::steady_clock::now() >= deadline) {
      child.s_->finish(ErrDeadlineExceeded, {});
    } else {
      DeadlineTimer::instance().add(deadline, child.s_);
    }
  }
  return child;
}

Context Context::withTimeout(std::chrono::nanoseconds timeout) const {
  return withDeadline(std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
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
  std::unique_lock<std::mutex> lock(s_->m);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->done; });
}

void Context::wait() const {
  std::unique_lock<std::mutex> lock(s_->m);
  s_->cv.wait(lock, [&] { return s_->done; });
}

}  // namespace dovira
