#include "bench/process_cpu.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace kavo {

bool ProcessCpu::read(pid_t pid, double* seconds, std::string* error) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line)) {
    *error = "cannot read " + path + " (no such process?)";
    return false;
  }
  return parse(line, seconds, error);
}

bool ProcessCpu::parse(const std::string& stat_line, double* seconds,
                       std::string* error) {
  // The command name (field 2) is in parentheses and may hold spaces and
  // parentheses itself: the fields after it start after the last ')'.
  const std::size_t name_end = stat_line.rfind(')');
  if (name_end == std::string::npos) {
    *error = "not a /proc stat line";
    return false;
  }
  std::istringstream fields(stat_line.substr(name_end + 1));
  // Fields 3 (state) to 13 come before utime (14) and stime (15).
  std::string skipped;
  for (int field = 3; field <= 13; ++field) fields >> skipped;
  unsigned long long user_ticks = 0;
  unsigned long long system_ticks = 0;
  if (!(fields >> user_ticks >> system_ticks)) {
    *error = "a /proc stat line without CPU times";
    return false;
  }
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  *seconds = static_cast<double>(user_ticks + system_ticks) /
             static_cast<double>(ticks_per_second > 0 ? ticks_per_second : 100);
  return true;
}

}  // namespace kavo
