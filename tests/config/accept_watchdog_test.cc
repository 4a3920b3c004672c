/*
 * Checks which log messages AcceptWatchdog takes for accept failures, and how a waiting thread
 * learns of one. report() and close() are called from a second thread while the test's own thread
 * sits in wait(); either side may get there first, and the result must be the same.
 */
#include "server/accept_watchdog.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

namespace kavo {
namespace {

TEST(AcceptWatchdogTest, RecognisesOnlyTheLibrarysAcceptFailure) {
  // A failure needs both error severity and the accept4 wording, and a null message is simply no
  // failure.
  struct Case {
    gpr_log_severity severity;
    const char* message;
    bool failure;
  };
  const Case cases[] = {
      {GPR_LOG_SEVERITY_ERROR, "Failed accept4: Too many open files", true},
      {GPR_LOG_SEVERITY_ERROR, "Failed accept4: Cannot allocate memory", true},
      {GPR_LOG_SEVERITY_INFO, "Failed accept4: Too many open files", false},
      {GPR_LOG_SEVERITY_ERROR, "accept4 failed", false},
      {GPR_LOG_SEVERITY_ERROR, "Failed accept", false},
      {GPR_LOG_SEVERITY_ERROR, "", false},
      {GPR_LOG_SEVERITY_ERROR, nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AcceptWatchdog::isAcceptFailure(c.severity, c.message), c.failure)
        << (c.message ? c.message : "(null)");
  }
}

// The second report must not replace the first, even if both arrive before wait() looks.
TEST(AcceptWatchdogTest, WaitReturnsTheFirstFailureReportedFromAnotherThread) {
  AcceptWatchdog watchdog;
  std::thread reporter([&] {
    watchdog.report("Failed accept4: Too many open files");
    watchdog.report("Failed accept4: second");
  });
  EXPECT_EQ(watchdog.wait(),
            std::optional<std::string>("Failed accept4: Too many open files"));
  // The reporter may still be in its second report here, so it is joined before the watchdog is
  // destroyed.
  reporter.join();
}

TEST(AcceptWatchdogTest, CloseEndsTheWaitWithoutAFailure) {
  AcceptWatchdog watchdog;
  std::thread closer([&] { watchdog.close(); });
  EXPECT_EQ(watchdog.wait(), std::nullopt);
  closer.join();
}

}  // namespace
}  // namespace kavo
