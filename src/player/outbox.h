// The event outbox: carries the player's events from the player (which queues them under its
// command mutex) to one consumer that takes them one at a time. Consecutive loop counts of one
// segment are kept as one run, so a looping segment never floods the queue; the player bounds
// the queue by refusing new playback while `room` is false. All operations are thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "player/events.h"

namespace dovira::player {

// Pending runs at which new playback commands are refused.
inline constexpr size_t kMaxPendingRuns = 254;

class outbox {
 public:
  // True while fewer than kMaxPendingRuns entries are pending.
  bool room() const;
  // Queues the segment-ended events for loop counts first..last; never refused.
  void ends(const std::string& segment, int64_t first, int64_t last);
  // Queues one error event; never refused.
  void fail(const std::string& code, const std::string& message, dovira::Error cause = {});
  // Pending events are still delivered, then ErrEndOfEvents on every call.
  void close();
  // The next event, waiting for one; the context's error when it is done (even with events
  // pending, which stay queued).
  Result<Event> NextEvent(const Context& ctx);
  size_t pendingRuns() const;

 private:
  struct entry {
    std::string segment;
    int64_t next = 0, last = 0;
    bool failure = false;
    PlayerError error;
  };
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<entry> runs_;
  bool closed_ = false;
};

}  // namespace dovira::player
