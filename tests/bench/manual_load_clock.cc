/*
 * Keeps a simulated time that moves on only through advance, with one condition variable serving
 * both directions: sleepers announce themselves through it, and advance wakes them through it.
 */
#include "bench/manual_load_clock.h"

namespace kavo::test {

LoadClock::TimePoint ManualLoadClock::now() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

void ManualLoadClock::sleepUntil(TimePoint until) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::thread::id me = std::this_thread::get_id();
  wake_times_[me] = until;
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= until; });
  wake_times_.erase(me);
}

void ManualLoadClock::advance(std::chrono::steady_clock::duration step) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_ += step;
  changed_.notify_all();
}

bool ManualLoadClock::waitForSleepers(int count,
                                      std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return sleepersLocked() == count; });
}

int ManualLoadClock::sleepersLocked() const {
  int count = 0;
  for (const auto& [thread, until] : wake_times_) {
    // A thread released by advance may not have erased its entry yet, so entries already due are
    // left out: with now_ at 5, wake times 5 and 8 count as one sleeper.
    if (until > now_) ++count;
  }
  return count;
}

}  // namespace kavo::test
