// A writer-preferring reader/writer lock: once a writer waits, new readers wait behind it, so
// a backup or a shutdown cannot be starved by a stream of short readers (glibc's default rwlock,
// behind std::shared_mutex, prefers readers). Meets the SharedMutex requirements, so
// std::unique_lock and std::shared_lock work with it. Not recursive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dovira {

class RWLock {
 public:
  void lock();
  bool try_lock();
  // Waits for exclusive ownership until `deadline`; false, owning nothing, when it passed.
  bool try_lock_until(std::chrono::steady_clock::time_point deadline);
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  std::mutex m_;
  std::condition_variable readersCv_;
  std::condition_variable writersCv_;
  int readers_ = 0;
  int waitingWriters_ = 0;
  bool writer_ = false;
};

}  // namespace dovira
