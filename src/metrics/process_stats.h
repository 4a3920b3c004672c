#ifndef KAVO_METRICS_PROCESS_STATS_H_
#define KAVO_METRICS_PROCESS_STATS_H_

#include <cstdint>

namespace kavo {

// This process's resource use, read from the kernel when asked.
struct ProcessStats {
  double cpu_seconds = 0;  // user plus system time
  uint64_t resident_memory_bytes = 0;
  uint64_t virtual_memory_bytes = 0;
  uint64_t open_fds = 0;  // entries of /proc/self/fd
  uint64_t max_fds = 0;   // the soft limit on descriptors
  // When the process started, in seconds since the Unix epoch; 0 when the
  // kernel's files cannot be read.
  double start_time_seconds = 0;

  static ProcessStats read();
  // The start time alone, read once and kept.
  static double startTimeSeconds();
};

}  // namespace kavo

#endif  // KAVO_METRICS_PROCESS_STATS_H_
