#ifndef KAVO_REPORT_UTC_TIME_H_
#define KAVO_REPORT_UTC_TIME_H_

#include <cstdint>
#include <string>

namespace kavo {

// Unix seconds as "2026-03-03 14:05:09" (UTC). Reports use UTC so that they
// read the same wherever they are made.
std::string utcTimeText(int64_t unix_seconds);
// Only the time of day, "14:05:09" (UTC).
std::string utcClockText(int64_t unix_seconds);

}  // namespace kavo

#endif  // KAVO_REPORT_UTC_TIME_H_
