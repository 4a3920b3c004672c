/*
 * Runs a PeriodicTask whose function keeps throwing and checks that it goes on running while each
 * distinct failure is printed once. The task and the test share an atomic counter: the test polls
 * it until enough runs have passed, then stops the task and examines the captured error text.
 */
#include "common/periodic_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/output_capture.h"

namespace kavo::test {
namespace {

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  // Resuming one character further on means overlapping matches count too.
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// A task that throws, whatever it throws, runs again at its next time; each
// distinct message is printed once however often it repeats.
TEST(PeriodicTaskTest, ATaskThatThrowsIsReportedOnceAndRunsOn) {
  std::atomic<int> runs{0};
  const CapturedOutput output = captureOutput([&] {
    PeriodicTask task;
    task.start(
        0,
        [&] {
          // fetch_add returns the value before the addition, so runs 0, 1 and 2 throw an
          // exception, throw an int and return normally, and then the pattern repeats.
          const int run = runs.fetch_add(1);
          if (run % 3 == 0) throw std::runtime_error("disk gone");
          if (run % 3 == 1) throw 42;
        },
        PeriodicTask::FirstRun::kAtOnce, "The test task");
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The deadline keeps a task that no longer runs from hanging the test.
    while (runs.load() < 30 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    task.stop();
  });
  EXPECT_GE(runs.load(), 30);
  EXPECT_EQ(countOf(output.err,
                    "⚠️  The test task failed: disk gone; it "
                    "carries on\n"),
            1u)
      << output.err;
  EXPECT_EQ(countOf(output.err, "an exception of unknown type"), 1u);
  // Two line ends in all: one line per distinct failure and nothing else.
  EXPECT_EQ(countOf(output.err, "\n"), 2u);
}

}  // namespace
}  // namespace kavo::test
