// The position clock's ticker: the system's, and a manual one for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace dovira::player {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Waits for the next tick: true on a tick, false once `ctx` is done or the ticker stopped.
  virtual bool wait(const Context& ctx) = 0;
  virtual void Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period) = 0;
};

// Ticks at a fixed period on the steady clock; ticks missed while the caller was busy are
// dropped, not delivered in a burst.
std::shared_ptr<Clock> systemClock();

// Ticks only when told to.
class ManualClock final : public Clock {
 public:
  std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period) override;
  // Delivers one tick and waits until the ticker's owner asked for the next one (so the work of
  // this tick is done), unless no ticker exists or it stopped.
  void Tick();
  std::chrono::nanoseconds period() const;

  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int64_t sent = 0, taken = 0;
    bool waiting = false;
    bool stopped = false;
    bool exists = false;
    std::chrono::nanoseconds period{0};
  };

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace dovira::player
