#include "metrics/process_stats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

namespace kavo {

ProcessStats ProcessStats::read() {
  ProcessStats stats;
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    stats.cpu_seconds =
        static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) /
            1e6;
  }
  // statm: sizes in pages, total then resident.
  std::ifstream statm("/proc/self/statm");
  uint64_t total_pages = 0;
  uint64_t resident_pages = 0;
  if (statm >> total_pages >> resident_pages) {
    const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    stats.virtual_memory_bytes = total_pages * page;
    stats.resident_memory_bytes = resident_pages * page;
  }
  return stats;
}

}  // namespace kavo
