#include "metrics/process_stats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>

namespace kavo {
namespace {

// The boot time in seconds since the Unix epoch ("btime" of /proc/stat).
double bootTimeSeconds() {
  std::ifstream stat("/proc/stat");
  std::string key;
  while (stat >> key) {
    if (key == "btime") {
      double seconds = 0;
      return stat >> seconds ? seconds : 0;
    }
    stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// The process's start in clock ticks after boot: field 22 of
// /proc/self/stat, counted after the command name, which is in parentheses
// and may itself hold spaces or parentheses.
double startTicksAfterBoot() {
  std::ifstream file("/proc/self/stat");
  const std::string text((std::istreambuf_iterator<char>(file)),
                         std::istreambuf_iterator<char>());
  const size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(text.substr(name_end + 1));
  std::string field;
  // Fields 3 to 21 come before it.
  for (int i = 3; i <= 21; ++i) {
    if (!(fields >> field)) return -1;
  }
  double ticks = 0;
  return fields >> ticks ? ticks : -1;
}

double readStartTime() {
  const double boot = bootTimeSeconds();
  const double ticks = startTicksAfterBoot();
  const long per_second = sysconf(_SC_CLK_TCK);
  if (boot <= 0 || ticks < 0 || per_second <= 0) return 0;
  return boot + ticks / static_cast<double>(per_second);
}

uint64_t countOpenFds() {
  std::error_code error;
  uint64_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  // The iterator's own descriptor is among those counted.
  return count > 0 ? count - 1 : 0;
}

}  // namespace

double ProcessStats::startTimeSeconds() {
  static const double start = readStartTime();
  return start;
}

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
  stats.open_fds = countOpenFds();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY) {
    stats.max_fds = limit.rlim_cur;
  }
  stats.start_time_seconds = startTimeSeconds();
  return stats;
}

}  // namespace kavo
