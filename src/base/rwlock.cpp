#include "base/rwlock.h"

namespace dovira {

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

void RWLock::unlock() {
  bool writersWait;
  {
    std::lock_guard<std::mutex> g(m_);
    writer_ = false;
    writersWait = waitingWriters_ > 0;
  }
  // The next writer goes first; readers are woken only when no writer waits.
  if (writersWait) {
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
  bool wakeWriter;
  {
    std::lock_guard<std::mutex> g(m_);
    --readers_;
    wakeWriter = readers_ == 0 && waitingWriters_ > 0;
  }
  if (wakeWriter) writersCv_.notify_one();
}

}  // namespace dovira
