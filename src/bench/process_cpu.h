#ifndef KAVO_BENCH_PROCESS_CPU_H_
#define KAVO_BENCH_PROCESS_CPU_H_

#include <sys/types.h>

#include <string>

namespace kavo {

// The CPU time another process of this machine has used, read from
// /proc/<pid>/stat (user plus system time of all its threads, in clock
// ticks: 10 ms on most kernels, so measure over seconds, not
// milliseconds). Lets the bench put a server's CPU per delivered frame
// beside its latency. Stateless; safe from any thread.
class ProcessCpu {
 public:
  // Reads the CPU time used so far by `pid`. False with `error` set when
  // the process does not exist or its stat line cannot be read.
  static bool read(pid_t pid, double* seconds, std::string* error);
  // The same from the text of a stat file; exposed for tests.
  static bool parse(const std::string& stat_line, double* seconds,
                    std::string* error);
};

}  // namespace kavo

#endif  // KAVO_BENCH_PROCESS_CPU_H_
