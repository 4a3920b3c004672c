#ifndef KAVO_TESTS_SESSION_SESSION_TEST_UTIL_H_
#define KAVO_TESTS_SESSION_SESSION_TEST_UTIL_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "session/channel.h"
#include "support/join_request.h"
#include "support/output_capture.h"

namespace kavo::test {

// The payloads of dequeued frames, oldest first.
inline std::vector<std::string> payloads(
    const std::vector<QueuedFrame>& frames) {
  std::vector<std::string> result;
  for (const QueuedFrame& frame : frames) result.push_back(*frame.payload);
  return result;
}

// A settable wall clock in microseconds, safe to read from any thread.
class FakeClock {
 public:
  explicit FakeClock(int64_t start_us) : now_us_(start_us) {}
  int64_t now() const { return now_us_.load(); }
  void set(int64_t now_us) { now_us_.store(now_us); }
  void advance(int64_t delta_us) { now_us_.fetch_add(delta_us); }

 private:
  std::atomic<int64_t> now_us_;
};

}  // namespace kavo::test

#endif  // KAVO_TESTS_SESSION_SESSION_TEST_UTIL_H_
