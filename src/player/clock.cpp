/*
 * Supplies the tickers that pace a periodic loop: one driven by the steady clock, one stepped by
 * hand. A loop calls `wait` repeatedly and leaves on false. The manual ticker and its clock share
 * one mutex-guarded `State`, where `sent` and `taken` count ticks, so `Tick` can block until the
 * loop has finished its work.
 */
#include "player/clock.h"

namespace dovira::player {
namespace {

class SystemTicker final : public Ticker {
 public:
  explicit SystemTicker(std::chrono::nanoseconds period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}
  bool wait(const Context& ctx) override {
    if (stopped_) return false;
    auto now = std::chrono::steady_clock::now();
    if (next_ > now && ctx.waitFor(next_ - now)) return false;
    if (ctx.done() || stopped_) return false;
    now = std::chrono::steady_clock::now();
    next_ += period_;
    // Starts a fresh period when the schedule has fallen behind. With a 10 ms period and a tick
    // due at 100 taken at 135, `next_` becomes 110, already past, so it moves to 145.
    if (next_ <= now) next_ = now + period_;
    return true;
  }
  void Stop() override { stopped_ = true; }

 private:
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
  std::atomic<bool> stopped_{false};
};

class SystemClockImpl final : public Clock {
 public:
  std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period) override {
    return std::make_unique<SystemTicker>(period);
  }
};

class ManualTicker final : public Ticker {
 public:
  explicit ManualTicker(std::shared_ptr<ManualClock::State> s) : s_(std::move(s)) {}
  bool wait(const Context& ctx) override {
    std::unique_lock lock(s_->mu);
    s_->waiting = true;
    s_->cv.notify_all();
    // `waiting` stays true only inside this wait; `Tick` relies on that to tell a loop that came
    // back from one still working.
    bool got = waitUntil(ctx, lock, s_->cv, [&] { return s_->sent > s_->taken || s_->stopped; });
    s_->waiting = false;
    if (!got || s_->stopped || ctx.done()) return false;
    s_->taken++;
    return true;
  }
  void Stop() override {
    std::lock_guard lock(s_->mu);
    s_->stopped = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<ManualClock::State> s_;
};

}  // namespace

std::shared_ptr<Clock> systemClock() {
  static std::shared_ptr<Clock> clock = std::make_shared<SystemClockImpl>();
  return clock;
}

std::unique_ptr<Ticker> ManualClock::NewTicker(std::chrono::nanoseconds period) {
  std::lock_guard lock(state_->mu);
  state_->exists = true;
  state_->period = period;
  return std::make_unique<ManualTicker>(state_);
}

void ManualClock::Tick() {
  std::unique_lock lock(state_->mu);
  // Without a running ticker nobody would raise `taken`, and the wait below would not end. For the
  // same reason a loop that leaves must call `Stop`, which releases a `Tick` in progress.
  if (!state_->exists || state_->stopped) return;
  state_->sent++;
  state_->cv.notify_all();
  // The tick is handled once the ticker's owner took it and came back for the next one.
  state_->cv.wait(lock, [&] { return state_->stopped || (state_->taken == state_->sent && state_->waiting); });
}

std::chrono::nanoseconds ManualClock::period() const {
  std::lock_guard lock(state_->mu);
  return state_->period;
}

}  // namespace dovira::player
