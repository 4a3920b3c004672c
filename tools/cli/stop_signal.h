#ifndef KAVO_TOOLS_CLI_STOP_SIGNAL_H_
#define KAVO_TOOLS_CLI_STOP_SIGNAL_H_

#include <chrono>

namespace kavo {

// Turns SIGINT and SIGTERM into a flag that a polling loop checks, so that
// an interrupted subscriber finishes the line it is writing and exits
// normally. Process-wide; `install` once from the main thread.
class StopSignal {
 public:
  static void install();
  // True once SIGINT or SIGTERM arrived. Safe from any thread.
  static bool requested();
  // Sleeps until `until` in short steps; false, as soon as it is noticed,
  // if a stop was requested.
  static bool sleepUntil(std::chrono::steady_clock::time_point until);
};

}  // namespace kavo

#endif  // KAVO_TOOLS_CLI_STOP_SIGNAL_H_
