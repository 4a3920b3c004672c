/*
 * Supplies the process-wide LoadClock on top of std::chrono::steady_clock.
 */
#include "bench/load_clock.h"

#include <thread>

namespace kavo {
namespace {

class SteadyLoadClock : public LoadClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleepUntil(TimePoint until) override {
    std::this_thread::sleep_until(until);
  }
};

}  // namespace

LoadClock& LoadClock::steady() {
  // Not deleted, so threads still running during static destruction can use it.
  static SteadyLoadClock* clock = new SteadyLoadClock();
  return *clock;
}

}  // namespace kavo
