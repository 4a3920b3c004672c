/*
 * Records a termination signal in one process-wide flag, which sleeping and polling code reads;
 * the flag is not cleared again.
 */
#include "cli/stop_signal.h"

#include <signal.h>

#include <algorithm>
#include <csignal>
#include <thread>

namespace kavo {
namespace {

// volatile sig_atomic_t is a type that a signal handler may write.
volatile std::sig_atomic_t stop_requested = 0;

void onSignal(int) { stop_requested = 1; }

}  // namespace

void StopSignal::install() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool StopSignal::requested() { return stop_requested != 0; }

bool StopSignal::sleepUntil(std::chrono::steady_clock::time_point until) {
  using Clock = std::chrono::steady_clock;
  while (Clock::now() < until) {
    if (requested()) return false;
    // Sleeps at most 50 ms at a time, so a stop is noticed within about that long.
    std::this_thread::sleep_for(std::min<Clock::duration>(
        until - Clock::now(), std::chrono::milliseconds(50)));
  }
  return !requested();
}

}  // namespace kavo
