// Clock: the wall clock as Unix milliseconds, injectable so that tests can set the time.
#pragma once

#include <atomic>
#include <cstdint>

namespace dovira {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01T00:00:00Z.
  virtual int64_t nowMs() const = 0;
};

// The system's real-time clock.
const Clock& systemClock();

// A clock that only moves when told to.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t ms = 0) : ms_(ms) {}
  int64_t nowMs() const override { return ms_.load(); }
  void set(int64_t ms) { ms_.store(ms); }
  void advance(int64_t ms) { ms_.fetch_add(ms); }

 private:
  std::atomic<int64_t> ms_;
};

}  // namespace dovira
