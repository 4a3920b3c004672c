#ifndef KAVO_SESSION_WAIT_HISTOGRAM_H_
#define KAVO_SESSION_WAIT_HISTOGRAM_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kavo {

// The counts of a WaitHistogram at one moment: a plain value that can be
// subtracted from a later one to describe the frames in between.
struct WaitSnapshot {
  static constexpr size_t kBounds = 21;
  // Upper bounds of the buckets in microseconds, ascending (1-2-5 steps
  // from 10 µs to 60 s); one more bucket above the last catches the rest.
  static const std::array<int64_t, kBounds>& boundsMicros();

  // counts[i]: waits above bound i-1 and at most bound i; counts[kBounds]:
  // waits above the last bound. Not cumulative.
  std::array<uint64_t, kBounds + 1> counts{};
  uint64_t sum_micros = 0;

  uint64_t count() const;
  // The wait below which a fraction `q` (0 to 1) of the waits fall,
  // interpolated linearly inside its bucket, in microseconds; 0 without
  // waits. A rank in the overflow bucket reads as the last bound.
  double percentileMicros(double q) const;
  // This snapshot less an earlier one of the same histogram (per bucket,
  // never below 0).
  WaitSnapshot since(const WaitSnapshot& earlier) const;
  WaitSnapshot& operator+=(const WaitSnapshot& other);
};

// How long frames waited between their acceptance and their delivery, in
// fixed buckets. Recording is two relaxed atomic adds and takes no lock, so
// it can sit on the data path; reading takes a snapshot that may be torn
// across buckets by concurrent records (each bucket is exact, their sum is
// not taken in one instant). Thread-safe. Not copyable.
class WaitHistogram {
 public:
  WaitHistogram() = default;
  WaitHistogram(const WaitHistogram&) = delete;
  WaitHistogram& operator=(const WaitHistogram&) = delete;

  // Counts one wait; a negative one counts as 0.
  void record(int64_t wait_micros);
  WaitSnapshot snapshot() const;

  // Index of the bucket that counts `wait_micros`.
  static size_t bucketOf(int64_t wait_micros);

 private:
  std::array<std::atomic<uint64_t>, WaitSnapshot::kBounds + 1> counts_{};
  std::atomic<uint64_t> sum_micros_{0};
};

}  // namespace kavo

#endif  // KAVO_SESSION_WAIT_HISTOGRAM_H_
