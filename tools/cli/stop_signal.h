#ifndef KAVO_TOOLS_CLI_STOP_SIGNAL_H_
#define KAVO_TOOLS_CLI_STOP_SIGNAL_H_

namespace kavo {

// Turns SIGINT and SIGTERM into a flag that a polling loop checks, so that
// an interrupted subscriber finishes the line it is writing and exits
// normally. Process-wide; `install` once from the main thread.
class StopSignal {
 public:
  static void install();
  // True once SIGINT or SIGTERM arrived. Safe from any thread.
  static bool requested();
};

}  // namespace kavo

#endif  // KAVO_TOOLS_CLI_STOP_SIGNAL_H_
