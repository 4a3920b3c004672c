/*
 * Turns a count of Unix seconds into UTC text through strftime; the two public functions differ
 * only in the pattern they hand to format().
 */
#include "report/utc_time.h"

#include <ctime>

namespace kavo {
namespace {

std::string format(int64_t unix_seconds, const char* pattern) {
  const std::time_t when = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  // gmtime_r fails when the year overflows tm's int; the bare number is returned then.
  if (gmtime_r(&when, &utc) == nullptr) return std::to_string(unix_seconds);
  char buffer[64];
  const size_t length = std::strftime(buffer, sizeof(buffer), pattern, &utc);
  return std::string(buffer, length);
}

}  // namespace

std::string utcTimeText(int64_t unix_seconds) {
  return format(unix_seconds, "%Y-%m-%d %H:%M:%S");
}

std::string utcClockText(int64_t unix_seconds) {
  return format(unix_seconds, "%H:%M:%S");
}

}  // namespace kavo
