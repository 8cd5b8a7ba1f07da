#include "base/rwlock.h"

namespace dovira {

// Wake-ups are sent with the mutex held: a thread that takes the lock may destroy it at once
// (a shutdown taking it exclusively, then freeing its owner), so a releasing thread must not
// touch the lock after its mutex is released.

void RWLock::lock() {
  std::unique_lock<std::mutex> g(m_);
  ++waitingWriters_;
  writersCv_.wait(g, [this] { return !writer_ && readers_ == 0; });
  --waitingWriters_;
  writer_ = true;
}

bool RWLock::try_lock() {
  std::lock_guard<std::mutex> g(m_);
  if (writer_ || readers_ > 0) return false;
  writer_ = true;
  return true;
}

bool RWLock::try_lock_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> g(m_);
  ++waitingWriters_;
  const bool got = writersCv_.wait_until(g, deadline, [this] { return !writer_ && readers_ == 0; });
  --waitingWriters_;
  if (got) {
    writer_ = true;
  } else if (waitingWriters_ == 0 && !writer_) {
    // Readers held back behind this writer may go again.
    readersCv_.notify_all();
  }
  return got;
}

void RWLock::unlock() {
  std::lock_guard<std::mutex> g(m_);
  writer_ = false;
  // The next writer goes first; readers are woken only when no writer waits.
  if (waitingWriters_ > 0) {
    writersCv_.notify_one();
  } else {
    readersCv_.notify_all();
  }
}

void RWLock::lock_shared() {
  std::unique_lock<std::mutex> g(m_);
  readersCv_.wait(g, [this] { return !writer_ && waitingWriters_ == 0; });
  ++readers_;
}

bool RWLock::try_lock_shared() {
  std::lock_guard<std::mutex> g(m_);
  if (writer_ || waitingWriters_ > 0) return false;
  ++readers_;
  return true;
}

void RWLock::unlock_shared() {
  std::lock_guard<std::mutex> g(m_);
  --readers_;
  if (readers_ == 0 && waitingWriters_ > 0) writersCv_.notify_one();
}

}  // namespace dovira
