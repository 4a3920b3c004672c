#ifndef KAVO_COMMON_CLOCK_H_
#define KAVO_COMMON_CLOCK_H_

#include <cstdint>
#include <functional>

namespace kavo {

// The clocks every layer reads. Classes that keep time take one of these as
// an injectable function, so that tests can hand them a fake.

// Microseconds since the Unix epoch, from the wall clock.
using MicrosClock = std::function<int64_t()>;
// Whole seconds since the Unix epoch, from the wall clock.
using SecondsClock = std::function<int64_t()>;

// The wall clock (real time, Unix epoch) in microseconds, truncated.
int64_t wallClockMicros();
// The wall clock in whole seconds, truncated.
int64_t wallClockSeconds();
// The monotonic clock in microseconds since an unspecified start; for
// measuring spans, never for time stamps that leave the process.
int64_t steadyClockMicros();

}  // namespace kavo

#endif  // KAVO_COMMON_CLOCK_H_
