#include "cli/stop_signal.h"

#include <signal.h>

#include <csignal>

namespace kavo {
namespace {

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

}  // namespace kavo
