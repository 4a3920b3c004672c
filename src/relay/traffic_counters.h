#ifndef KAVO_RELAY_TRAFFIC_COUNTERS_H_
#define KAVO_RELAY_TRAFFIC_COUNTERS_H_

#include <atomic>
#include <cstdint>

namespace kavo {

// Totals of the data path since the server started, kept whether or not
// statistics are on, for the metrics endpoint. Lock-free; any thread.
struct TrafficCounters {
  std::atomic<uint64_t> frames_published{0};
  std::atomic<uint64_t> frames_delivered{0};
  std::atomic<uint64_t> pauses_advised{0};  // PAUSE_CYCLES answers

  static void add(std::atomic<uint64_t>& counter, uint64_t amount) {
    counter.fetch_add(amount, std::memory_order_relaxed);
  }
};

}  // namespace kavo

#endif  // KAVO_RELAY_TRAFFIC_COUNTERS_H_
