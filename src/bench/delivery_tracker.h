#ifndef KAVO_BENCH_DELIVERY_TRACKER_H_
#define KAVO_BENCH_DELIVERY_TRACKER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavo {

// Which frames one subscriber has received, by publisher index and sequence
// number, so that a benchmark can count duplicates as they arrive and,
// against the publishers' logs, the frames that never arrived. Memory grows
// with the highest sequence seen (one byte per sequence and publisher).
// Not thread-safe: owned by one subscriber thread.
class DeliveryTracker {
 public:
  // Sequences above this are not tracked: `record` rejects them as foreign.
  static constexpr uint64_t kMaxSequence = uint64_t{1} << 28;

  // Records one receipt. Returns false for a duplicate (already received)
  // or for a sequence beyond kMaxSequence, which is counted as foreign.
  bool record(std::size_t publisher, uint64_t sequence);
  // Counts a frame that no tracked publisher sent.
  void recordForeign() { ++foreign_; }

  bool received(std::size_t publisher, uint64_t sequence) const;
  uint64_t distinct() const { return distinct_; }
  uint64_t duplicates() const { return duplicates_; }
  uint64_t foreign() const { return foreign_; }
  // Sequences flagged non-zero in `published` (indexed by sequence) that
  // were not received from that publisher.
  uint64_t missing(std::size_t publisher,
                   const std::vector<uint8_t>& published) const;

 private:
  std::vector<std::vector<uint8_t>> seen_;  // [publisher][sequence]
  uint64_t distinct_ = 0;
  uint64_t duplicates_ = 0;
  uint64_t foreign_ = 0;
};

}  // namespace kavo

#endif  // KAVO_BENCH_DELIVERY_TRACKER_H_
