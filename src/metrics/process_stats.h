#ifndef KAVO_METRICS_PROCESS_STATS_H_
#define KAVO_METRICS_PROCESS_STATS_H_

#include <cstdint>

namespace kavo {

// This process's resource use, read from the kernel when asked.
struct ProcessStats {
  double cpu_seconds = 0;  // user plus system time
  uint64_t resident_memory_bytes = 0;
  uint64_t virtual_memory_bytes = 0;

  static ProcessStats read();
};

}  // namespace kavo

#endif  // KAVO_METRICS_PROCESS_STATS_H_
