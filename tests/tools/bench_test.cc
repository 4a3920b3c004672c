/*
 * Runs the kavomesh-bench program as a child process and checks its JSON report, its exit status
 * and its error text. Each test has a ToolHarness of its own and, except for the one about an
 * unreachable server, starts a server first. The figures depend on the machine, so the tests check
 * relations that must hold anywhere, such as positive rates, ordered percentiles and no lost
 * frames. expectSaneRun() holds the checks shared by the runs under load.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/tool_harness.h"

namespace kavo::test {
namespace {

using nlohmann::json;

// Takes one side of a report, the server or the baseline. Lost and duplicated frames are checked
// besides the delivered total, because one of each could cancel out in a sum.
void expectSaneRun(const json& run) {
  // Adds the whole run as JSON to each failure below, since a single figure seldom explains
  // itself.
  SCOPED_TRACE(run.dump());
  EXPECT_GT(run["published"].get<uint64_t>(), 0u);
  EXPECT_EQ(run["publish_errors"], 0);
  EXPECT_EQ(run["poll_errors"], 0);
  EXPECT_EQ(run["delivered"], run["expected"]);
  EXPECT_EQ(run["lost"], 0);
  EXPECT_EQ(run["duplicated"], 0);
  EXPECT_GT(run["publish_calls_per_s"].get<double>(), 0);
  EXPECT_GT(run["delivered_per_s"].get<double>(), 0);
  const json& latency = run["latency_us"];
  EXPECT_GT(latency["p50"].get<double>(), 0);
  EXPECT_LE(latency["p50"].get<double>(), latency["p99"].get<double>());
  EXPECT_LE(latency["p99"].get<double>(), latency["max"].get<double>());
}

TEST(BenchTest, ReportsSaneFiguresAgainstServerAndBaseline) {
  ToolHarness harness;
  ASSERT_TRUE(harness.startServer()) << harness.serverOutput();
  ProcessResult result =
      harness.run("kavomesh-bench",
                  {"-d", "0.6", "-p", "2", "-s", "2", "-c", "2", "-r", "300",
                   "--json", "--baseline", "--rounds", "2", "--warmup", "0.2"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  // Two rounds and a baseline still make one line of JSON. Other text on standard output would
  // break json::parse(), so this check shows the output first.
  ASSERT_EQ(splitLines(result.out).size(), 1u) << result.out;
  json report = json::parse(result.out);
  expectSaneRun(report["server"]);
  expectSaneRun(report["baseline"]);
  EXPECT_EQ(report["server"]["target"], harness.target());
  // The baseline must be a different endpoint, or the ratio would compare the server with itself.
  EXPECT_NE(report["baseline"]["target"], harness.target());
  EXPECT_GT(report["server"]["pauses_advised"].get<uint64_t>(), 0u)
      << "subscribers publish nothing, so the server advises pauses";
  EXPECT_EQ(report["baseline"]["pauses_advised"], 0);
  EXPECT_GT(report["ratio"]["publish_calls_per_s"].get<double>(), 0);
  ASSERT_EQ(report["rounds"].size(), 2u);
  EXPECT_GT(report["rounds"][1]["ratio"]["delivered_per_s"].get<double>(), 0);
}

TEST(BenchTest, CompareDeliveryRunsBothPathsSideBySide) {
  ToolHarness harness;
  ASSERT_TRUE(harness.startServer()) << harness.serverOutput();
  ProcessResult result =
      harness.run("kavomesh-bench",
                  {"-d", "0.8", "-p", "2", "-s", "2", "-r", "300", "--json",
                   "--compare-delivery", "--baseline", "--warmup", "0.2",
                   "--server-pid", harness.serverPid()});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  json report = json::parse(result.out);
  // Each name serves twice: as the key of its part of the report and as the delivery mode that
  // part must state.
  for (const char* path : {"poll", "stream"}) {
    SCOPED_TRACE(path);
    const json& side = report[path];
    EXPECT_EQ(side["load"]["delivery"], path);
    EXPECT_EQ(side["load"]["publish"], "unary");
    expectSaneRun(side["server"]);
    expectSaneRun(side["baseline"]);
    EXPECT_GT(side["server"]["server_cpu_seconds"].get<double>(), 0);
    EXPECT_GT(side["server"]["server_cpu_us_per_frame"].get<double>(), 0);
    EXPECT_GT(side["baseline"]["server_cpu_seconds"].get<double>(), 0)
        << "the child baseline's CPU is measured too";
  }
  // The call counters show that each side really used its own path: polling makes poll calls,
  // streaming makes none and counts stream messages instead.
  EXPECT_GT(report["poll"]["server"]["poll_calls"].get<uint64_t>(), 0u);
  EXPECT_EQ(report["stream"]["server"]["poll_calls"], 0);
  EXPECT_GT(report["stream"]["server"]["stream_messages"].get<uint64_t>(), 0u);
  for (const char* side : {"server", "baseline"}) {
    SCOPED_TRACE(side);
    const json& ratio = report["stream_vs_poll"][side];
    EXPECT_GT(ratio["latency_p50"].get<double>(), 0);
    EXPECT_GT(ratio["delivered_per_s"].get<double>(), 0);
    EXPECT_GT(ratio["server_cpu_per_frame"].get<double>(), 0);
  }
}

TEST(BenchTest, PublishStreamsFeedStreamingSubscribersWithoutLoss) {
  ToolHarness harness;
  ASSERT_TRUE(harness.startServer()) << harness.serverOutput();
  ProcessResult result = harness.run(
      "kavomesh-bench", {"-d", "0.5", "-p", "1", "-s", "2", "--publish",
                         "stream", "--delivery", "stream", "--json", "--warmup",
                         "0", "--max-count", "50", "--publish-window", "20"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  json report = json::parse(result.out);
  EXPECT_EQ(report["load"]["publish"], "stream");
  // The value of --publish-window has to come back in the report, which shows that the option
  // reached the load settings.
  EXPECT_EQ(report["load"]["publish_window"], 20);
  expectSaneRun(report["server"]);
  EXPECT_EQ(report["server"]["poll_calls"], 0);
}

TEST(BenchTest, PollCostComparesBacklogs) {
  ToolHarness harness;
  ASSERT_TRUE(harness.startServer()) << harness.serverOutput();
  ProcessResult result = harness.run(
      "kavomesh-bench", {"--poll-cost", "--backlogs", "10,200", "--iterations",
                         "20", "--json", "--baseline-in-process"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  json report = json::parse(result.out)["poll_cost"];
  for (const char* side : {"server", "baseline"}) {
    SCOPED_TRACE(side);
    // "10,200" gives two entries in the order of the option, so index 1 below is the backlog of
    // 200. The size is asserted before that entry is read.
    ASSERT_EQ(report[side].size(), 2u);
    EXPECT_EQ(report[side][1]["backlog"], 200);
    EXPECT_GT(report[side][1]["mean_us"].get<double>(), 0);
  }
  EXPECT_GT(report["server_growth"].get<double>(), 0);
}

TEST(BenchTest, UnknownPathsAndServerProcessesAreErrors) {
  ToolHarness harness;
  ASSERT_TRUE(harness.startServer()) << harness.serverOutput();
  // Each command has one bad value: an unknown delivery path, an unknown publish path, and a
  // process id that fits 32 bits but lies above the largest one Linux assigns (4194304).
  const std::vector<std::string> commands[] = {
      {"--delivery", "pigeon"},
      {"--publish", "batch"},
      {"-d", "0.2", "--server-pid", "2147483632"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    ProcessResult result = harness.run("kavomesh-bench", args);
    EXPECT_NE(result.exit_status, 0);
    EXPECT_NE(result.err, "");
  }
}

TEST(BenchTest, StoppedServerIsAnError) {
  ToolHarness harness;  // no server started
  ProcessResult result =
      harness.run("kavomesh-bench", {"-d", "1", "--baseline"});
  EXPECT_EQ(result.exit_status, 1);
  // The message must give both the step that failed and its cause, so the two parts are looked for
  // separately.
  EXPECT_NE(result.err.find("could not join session"), std::string::npos);
  EXPECT_NE(result.err.find("server unreachable"), std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace kavo::test
