#include "bench/load_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/baseline_server.h"
#include "bench/manual_load_clock.h"
#include "bench/poll_cost_probe.h"
#include "support/test_process.h"

namespace kavo {
namespace {

using std::chrono::milliseconds;

// Runs a LoadRunner on a thread of its own while the test moves the clock.
class ClockedRun {
 public:
  ClockedRun(LoadRunner& runner, test::ManualLoadClock& clock)
      : clock_(clock), thread_([this, &runner] {
          ok_ = runner.run(&result_, &error_);
          done_ = true;
        }) {}
  ~ClockedRun() { finish(); }

  // Waits for the run to end. A run whose subscribers still wait for
  // frames after a generous real-time wait gets the clock moved on until
  // their drain limit has passed, so that it ends all the same.
  void finish() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    while (!done_) {
      clock_.advance(milliseconds(100));
      std::this_thread::sleep_for(milliseconds(1));
    }
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  const LoadResult& result() const { return result_; }
  const std::string& error() const { return error_; }

 private:
  test::ManualLoadClock& clock_;
  bool ok_ = false;
  LoadResult result_;
  std::string error_;
  std::atomic<bool> done_{false};
  std::thread thread_;  // last: started once the members above exist
};

class LoadRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start("127.0.0.1", 0, &error)) << error;
    spec_.target = server_.target();
    spec_.session_id = 3;
    spec_.duration = milliseconds(400);
    // Subscribers poll back to back: only the publishers sleep on the clock.
    spec_.poll_interval = std::chrono::microseconds(0);
  }

  // Moves the clock `steps` times by `period`, each time once the
  // `sleepers` paced threads are all waiting for a later time.
  void drive(int steps, std::chrono::microseconds period, int sleepers) {
    for (int i = 0; i < steps; ++i) {
      ASSERT_TRUE(clock_.waitForSleepers(sleepers)) << "step " << i;
      clock_.advance(period);
    }
  }

  BaselineServer server_;
  LoadSpec spec_;
  test::ManualLoadClock clock_;
};

TEST_F(LoadRunnerTest, EveryFrameReachesEverySubscriberOnceAtThePacedRate) {
  spec_.publishers = 2;
  spec_.subscribers = 2;
  spec_.channels = 2;
  spec_.rate_hz = 200;
  spec_.ack = true;
  LoadRunner runner(spec_);
  runner.setClock(&clock_);
  ClockedRun run(runner, clock_);
  // 400 ms at one frame each 5 ms: frames at 0, 5, ... 395 ms, 80 each.
  drive(80, std::chrono::microseconds(5000), 2);
  run.finish();

  ASSERT_TRUE(run.ok()) << run.error();
  const LoadResult& result = run.result();
  EXPECT_EQ(result.first_error, "");
  EXPECT_EQ(result.published, 160u);
  EXPECT_EQ(result.publish_calls, 160u);
  EXPECT_DOUBLE_EQ(result.publish_seconds, 0.4);
  EXPECT_DOUBLE_EQ(result.publish_calls_per_s, 400);
  EXPECT_EQ(result.expected, 320u);
  EXPECT_EQ(result.delivered, result.expected);
  EXPECT_EQ(result.lost, 0u);
  EXPECT_EQ(result.duplicated, 0u);
  EXPECT_EQ(result.foreign, 0u);
  EXPECT_EQ(result.pauses_advised, 0u);
  EXPECT_EQ(result.latency_samples, result.delivered);
  // Latencies are real time, whatever the run's clock says.
  EXPECT_GT(result.latency_p50_us, 0);
  EXPECT_LE(result.latency_p50_us, result.latency_p99_us);
  EXPECT_LE(result.latency_p99_us, result.latency_max_us);
  EXPECT_GT(result.delivered_per_s, 0);
}

TEST_F(LoadRunnerTest, SessionsEachCarryTheirOwnLoad) {
  // Each subscriber gets its own session's frames only, and a run ends as
  // soon as every session has what it is due.
  spec_.sessions = 3;
  spec_.publishers = 1;
  spec_.subscribers = 2;
  spec_.rate_hz = 200;
  LoadRunner runner(spec_);
  runner.setClock(&clock_);
  ClockedRun run(runner, clock_);
  drive(80, std::chrono::microseconds(5000), 3);
  run.finish();

  ASSERT_TRUE(run.ok()) << run.error();
  const LoadResult& result = run.result();
  EXPECT_EQ(result.first_error, "");
  EXPECT_EQ(result.published, 240u);
  EXPECT_EQ(result.expected, 480u);
  EXPECT_EQ(result.delivered, result.expected);
  EXPECT_EQ(result.lost, 0u);
  EXPECT_EQ(result.duplicated, 0u);
  EXPECT_EQ(result.foreign, 0u);
}

TEST_F(LoadRunnerTest, ReportsProgressAtEveryWholeSecond) {
  spec_.duration = milliseconds(2500);
  spec_.rate_hz = 10;
  std::mutex mutex;  // guards reports
  std::condition_variable reported;
  std::vector<LoadProgress> reports;
  LoadRunner runner(spec_);
  runner.setClock(&clock_);
  runner.setProgressCallback([&](const LoadProgress& progress) {
    std::lock_guard<std::mutex> lock(mutex);
    reports.push_back(progress);
    reported.notify_all();
  });
  auto waitForReports = [&](size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return reported.wait_for(lock, std::chrono::seconds(30),
                             [&] { return reports.size() >= count; });
  };
  ClockedRun run(runner, clock_);
  // Ten frames a second; the clock stands still at each whole second until
  // that second's report has come.
  for (int second = 1; second <= 2; ++second) {
    drive(10, std::chrono::microseconds(100'000), 1);
    ASSERT_TRUE(waitForReports(second)) << second;
  }
  drive(5, std::chrono::microseconds(100'000), 1);
  std::vector<LoadProgress> seen;
  {
    std::lock_guard<std::mutex> lock(mutex);
    seen = reports;
  }
  run.finish();
  ASSERT_TRUE(run.ok()) << run.error();

  ASSERT_EQ(seen.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(seen[i].elapsed_seconds, i + 1.0);
    // The frame of the whole second itself may or may not be out yet.
    EXPECT_GE(seen[i].publish_calls, 10u * (i + 1));
    EXPECT_LE(seen[i].publish_calls, 10u * (i + 1) + 1);
    EXPECT_LE(seen[i].delivered, seen[i].publish_calls);
  }
  EXPECT_EQ(run.result().published, 25u);
}

TEST_F(LoadRunnerTest, RefusesAnUnreachableServerBeforeAnyLoad) {
  spec_.target = "127.0.0.1:" + std::to_string(test::freeLoopbackPort());
  LoadResult result;
  std::string error;
  EXPECT_FALSE(LoadRunner(spec_).run(&result, &error));
  EXPECT_NE(error.find("bench-sub-0 could not join session 3"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("UNAVAILABLE"), std::string::npos);

  spec_.target = server_.target();
  spec_.publishers = 0;
  EXPECT_FALSE(LoadRunner(spec_).run(&result, &error));
  EXPECT_NE(error.find("at least one publisher"), std::string::npos);
}

TEST_F(LoadRunnerTest, PollCostProbeMeasuresEachBacklog) {
  PollCostSpec spec;
  spec.target = server_.target();
  spec.backlogs = {10, 300};
  spec.iterations = 20;
  std::vector<PollCost> costs;
  std::string error;
  ASSERT_TRUE(PollCostProbe(spec).run(&costs, &error)) << error;
  ASSERT_EQ(costs.size(), 2u);
  EXPECT_EQ(costs[0].backlog, 10u);
  EXPECT_EQ(costs[1].backlog, 300u);
  for (const PollCost& cost : costs) {
    EXPECT_GT(cost.mean_us, 0);
    EXPECT_LE(cost.p50_us, cost.p99_us);
  }
}

}  // namespace
}  // namespace kavo
