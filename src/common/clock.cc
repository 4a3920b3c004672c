/*
 * Reads the system and steady clocks through one template that turns the time since a clock's own
 * epoch into an integer count.
 */
#include "common/clock.h"

#include <chrono>

namespace kavo {
namespace {

template <typename Unit, typename SourceClock>
int64_t sinceEpoch() {
  // The cast truncates toward zero: 1,999,999 microseconds become 1 second.
  return std::chrono::duration_cast<Unit>(SourceClock::now().time_since_epoch())
      .count();
}

}  // namespace

int64_t wallClockMicros() {
  return sinceEpoch<std::chrono::microseconds, std::chrono::system_clock>();
}

int64_t wallClockSeconds() {
  return sinceEpoch<std::chrono::seconds, std::chrono::system_clock>();
}

int64_t steadyClockMicros() {
  return sinceEpoch<std::chrono::microseconds, std::chrono::steady_clock>();
}

}  // namespace kavo
