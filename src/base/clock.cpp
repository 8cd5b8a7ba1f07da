/*
 * Reads the wall clock, cut to whole milliseconds, through one stateless object built on first
 * call and shared.
 */
#include "base/clock.h"

#include <chrono>

namespace dovira {

namespace {
class SystemClock final : public Clock {
 public:
  int64_t nowMs() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
};
}  // namespace

const Clock& systemClock() {
  static const SystemClock c;
  return c;
}

}  // namespace dovira
