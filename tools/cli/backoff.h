#ifndef KAVO_TOOLS_CLI_BACKOFF_H_
#define KAVO_TOOLS_CLI_BACKOFF_H_

#include <chrono>

namespace kavo {

// The waits between attempts to reach a server again: the first wait, then
// twice the previous one, never more than the ceiling; `reset` after a
// success starts over. Not thread-safe.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds ceiling);
  // The wait before the next attempt; the one after it is doubled.
  std::chrono::milliseconds next();
  void reset();

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds ceiling_;
  std::chrono::milliseconds current_;
};

}  // namespace kavo

#endif  // KAVO_TOOLS_CLI_BACKOFF_H_
