// The import manager's rule for its records on the drive: one operation at a time holds the
// records lock, and its calls of the drive are bounded and made without the manager's mutex.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "base/result.h"
#include "ingest/manager.h"

namespace dovira::ingest {

// Holds the records lock (waiting for it at most `wait`) and then the manager's mutex. Without the
// records lock it still holds the mutex, and `error` says that the drive is busy with another
// operation's call: public operations refuse then; a job's own bookkeeping goes on with what the
// drive allows. Either way the drive's calls made through `onRoot` by the holder let the mutex go
// while they wait. On its end, what a left-behind call may change later is noted on the local disk.
class Manager::Records {
 public:
  explicit Records(Manager& m, std::optional<std::chrono::milliseconds> wait = std::nullopt);
  ~Records();
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;
  bool owns() const { return owns_; }
  const dovira::Error& error() const { return err_; }

 private:
  friend class Manager;
  // The hold of the calling thread, for `onRoot` to let the mutex go.
  static thread_local Records* current_;
  Manager& m_;
  bool owns_ = false;
  std::unique_lock<std::mutex> lk_;
  dovira::Error err_;
  Records* outer_ = nullptr;
};

}  // namespace dovira::ingest
