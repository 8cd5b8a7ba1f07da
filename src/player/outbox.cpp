/*
 * Turns queued runs back into single events. `ends` and `fail` append at the back, `NextEvent`
 * consumes from the front, and one condition variable wakes the consumer for new entries and for
 * closing.
 */
#include "player/outbox.h"

namespace dovira::player {

const dovira::Error ErrEndOfEvents = newError("player: no more events");

bool outbox::room() const {
  std::lock_guard lock(mu_);
  return runs_.size() < kMaxPendingRuns;
}

size_t outbox::pendingRuns() const {
  std::lock_guard lock(mu_);
  return runs_.size();
}

void outbox::ends(const std::string& segment, int64_t first, int64_t last) {
  if (last < first) return;
  std::lock_guard lock(mu_);
  // Only the newest entry can grow: 1..4 followed by 5..7 becomes 1..7, while a count restarting
  // at 1 or a failure in between starts a new entry.
  if (!runs_.empty() && !runs_.back().failure && runs_.back().segment == segment && first == runs_.back().last + 1) {
    runs_.back().last = last;
  } else {
    runs_.push_back({segment, first, last, false, {}});
  }
  wake_.notify_all();
}

void outbox::fail(const std::string& code, const std::string& message, dovira::Error cause) {
  std::lock_guard lock(mu_);
  runs_.push_back({"", 0, 0, true, {code, message, std::move(cause)}});
  wake_.notify_all();
}

void outbox::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  wake_.notify_all();
}

Result<Event> outbox::NextEvent(const Context& ctx) {
  if (ctx.done()) return ctx.err();
  std::unique_lock lock(mu_);
  if (!waitUntil(ctx, lock, wake_, [&] { return !runs_.empty() || closed_; })) return ctx.err();
  // Empty after a successful wait can only mean closed.
  if (runs_.empty()) return ErrEndOfEvents;
  entry& e = runs_.front();
  Event ev;
  if (e.failure) {
    ev.Error = e.error;
    runs_.pop_front();
  } else {
    ev.Ended = PlayerSegmentEnded{e.segment, e.next};
    // The run stays in front until its last count is delivered.
    if (++e.next > e.last) runs_.pop_front();
  }
  return ev;
}

}  // namespace dovira::player
