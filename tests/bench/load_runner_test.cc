#include "bench/load_runner.h"

#include <gtest/gtest.h>

#include <atomic>

#include "bench/baseline_server.h"
#include "bench/poll_cost_probe.h"
#include "support/test_process.h"

namespace kavo {
namespace {

class LoadRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start("127.0.0.1", 0, &error)) << error;
    spec_.target = server_.target();
    spec_.session_id = 3;
    spec_.duration = std::chrono::milliseconds(400);
  }

  BaselineServer server_;
  LoadSpec spec_;
};

TEST_F(LoadRunnerTest, EveryFrameReachesEverySubscriberOnce) {
  spec_.publishers = 2;
  spec_.subscribers = 2;
  spec_.channels = 2;
  spec_.rate_hz = 200;
  spec_.ack = true;
  LoadResult result;
  std::string error;
  ASSERT_TRUE(LoadRunner(spec_).run(&result, &error)) << error;
  EXPECT_EQ(result.first_error, "");
  EXPECT_GT(result.published, 50u);
  EXPECT_LE(result.published, 2 * 200 * 0.4 + 4);  // paced, not flat out
  EXPECT_EQ(result.publish_calls, result.published);
  EXPECT_EQ(result.expected, result.published * 2);
  EXPECT_EQ(result.delivered, result.expected);
  EXPECT_EQ(result.lost, 0u);
  EXPECT_EQ(result.duplicated, 0u);
  EXPECT_EQ(result.foreign, 0u);
  EXPECT_EQ(result.pauses_advised, 0u);
  EXPECT_EQ(result.latency_samples, result.delivered);
  EXPECT_GT(result.latency_p50_us, 0);
  EXPECT_LE(result.latency_p50_us, result.latency_p99_us);
  EXPECT_LE(result.latency_p99_us, result.latency_max_us);
  EXPECT_GT(result.publish_calls_per_s, 0);
  EXPECT_GT(result.delivered_per_s, 0);
}

TEST_F(LoadRunnerTest, ReportsProgressOncePerSecond) {
  spec_.duration = std::chrono::milliseconds(1300);
  spec_.rate_hz = 100;
  std::atomic<int> calls{0};
  LoadRunner runner(spec_);
  runner.setProgressCallback([&calls](const LoadProgress& progress) {
    EXPECT_GE(progress.elapsed_seconds, 0.9);
    EXPECT_GT(progress.publish_calls, 0u);
    ++calls;
  });
  LoadResult result;
  std::string error;
  ASSERT_TRUE(runner.run(&result, &error)) << error;
  EXPECT_GE(calls.load(), 1);
  EXPECT_LE(calls.load(), 2);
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
