/*
 * Checks that a process's CPU time is read from its stat line as user plus system ticks, given in
 * seconds, for fixed texts and for real process ids.
 */
#include "bench/process_cpu.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace kavo {
namespace {

TEST(ProcessCpuTest, ParsesUserAndSystemTimeAfterTheCommandName) {
  // The expected values follow the machine's own tick rate: at 100 ticks a second, the 250 + 50
  // ticks of the plain case are 3 seconds.
  const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  struct Case {
    const char* what;
    std::string line;
    bool ok;
    double seconds;
  };
  const std::vector<Case> cases = {
      {"plain",
       "1234 (kavomesh-server) S 1 1234 1234 0 -1 4194560 900 0 0 0 "
       "250 50 0 0 20 0 12 0 5000 0 0",
       true, 300 * tick},
      {"name with blanks and parentheses",
       "42 (odd ) name)) R 1 42 42 0 -1 0 0 0 0 0 7 3 0 0 20 0 1 0", true,
       10 * tick},
      {"cut short", "42 (x) R 1 42 42 0 -1 0 0 0 0 0 7", false, 0},
      {"no command name", "42 x R 1 42", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double seconds = -1;
    std::string error;
    EXPECT_EQ(ProcessCpu::parse(c.line, &seconds, &error), c.ok);
    if (c.ok) {
      EXPECT_DOUBLE_EQ(seconds, c.seconds);
    } else {
      EXPECT_NE(error, "");
    }
  }
}

TEST(ProcessCpuTest, ReadsALiveProcessAndReportsAMissingOne) {
  double seconds = -1;
  std::string error;
  ASSERT_TRUE(ProcessCpu::read(getpid(), &seconds, &error)) << error;
  EXPECT_GE(seconds, 0);
  // 0x7ffffff0 is 2147483632, far above the largest process id Linux hands out, so the read has to
  // fail and name that path.
  EXPECT_FALSE(ProcessCpu::read(0x7ffffff0, &seconds, &error));
  EXPECT_NE(error.find("/proc/2147483632/stat"), std::string::npos) << error;
}

}  // namespace
}  // namespace kavo
