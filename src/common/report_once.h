#ifndef KAVO_COMMON_REPORT_ONCE_H_
#define KAVO_COMMON_REPORT_ONCE_H_

#include <cstddef>
#include <deque>
#include <string>

namespace kavo {

// Tells whether a failure message is new, so that a failure that repeats at
// every run of a background loop is printed once and not every second. It
// remembers the last few distinct messages (a bounded number: a message
// with a changing number in it cannot make it grow). Not thread-safe: each
// loop owns its own.
class ReportOnce {
 public:
  static constexpr size_t kRemembered = 8;

  // True when `message` is not among the messages remembered, which it
  // then joins (the oldest is forgotten beyond kRemembered).
  bool isNew(const std::string& message);
  // Forgets every message: after a success, the same failure is news again.
  void clear() { seen_.clear(); }

 private:
  std::deque<std::string> seen_;
};

}  // namespace kavo

#endif  // KAVO_COMMON_REPORT_ONCE_H_
