/*
 * Keeps one growable byte row per publisher, indexed by sequence, so that recording, spotting
 * duplicates and the later comparison with a publisher's log are plain lookups.
 */
#include "bench/delivery_tracker.h"

#include <algorithm>

namespace kavo {

bool DeliveryTracker::record(std::size_t publisher, uint64_t sequence) {
  if (sequence > kMaxSequence) {
    ++foreign_;
    return false;
  }
  if (publisher >= seen_.size()) seen_.resize(publisher + 1);
  std::vector<uint8_t>& seen = seen_[publisher];
  if (sequence >= seen.size()) {
    // Growing to at least double keeps rising sequences from reallocating on each call: sequence
    // 100 on a 100-byte row gives max(101, 200) = 200.
    seen.resize(std::max<std::size_t>(sequence + 1, seen.size() * 2));
  }
  if (seen[sequence]) {
    ++duplicates_;
    return false;
  }
  seen[sequence] = 1;
  ++distinct_;
  return true;
}

bool DeliveryTracker::received(std::size_t publisher, uint64_t sequence) const {
  return publisher < seen_.size() && sequence < seen_[publisher].size() &&
         seen_[publisher][sequence] != 0;
}

uint64_t DeliveryTracker::missing(std::size_t publisher,
                                  const std::vector<uint8_t>& published) const {
  uint64_t count = 0;
  for (std::size_t sequence = 0; sequence < published.size(); ++sequence) {
    if (published[sequence] && !received(publisher, sequence)) ++count;
  }
  return count;
}

}  // namespace kavo
