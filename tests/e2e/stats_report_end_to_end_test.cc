#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "e2e/relay_test_server.h"
#include "report/history_html.h"
#include "report/history_rates.h"
#include "stats/stats_history_reader.h"

namespace kavo::test {
namespace {

// Sum of the values of the points of every series in `html`, by name; a
// series named in `rates` is per second, and each of its points counts
// times its interval's length.
std::map<std::string, double> seriesSums(
    const std::string& html, const HistoryRates& rates,
    const std::set<std::string>& per_second) {
  std::map<std::string, double> sums;
  const std::regex point(
      "<circle class=\"point\" data-series=\"([^\"]+)\" data-t=\"(\\d+)\" "
      "data-v=\"([0-9.]+)\"");
  for (std::sregex_iterator it(html.begin(), html.end(), point), end; it != end;
       ++it) {
    const std::string name = (*it)[1];
    const double value = std::stod((*it)[3]);
    const double weight =
        per_second.count(name) != 0
            ? static_cast<double>(rates.intervalSeconds(std::stoll((*it)[2])))
            : 1.0;
    sums[name] += value * weight;
  }
  return sums;
}

// Frames in and out of `channel` over every snapshot recorded so far.
std::pair<uint64_t, uint64_t> channelTotals(const StatsHistory& history,
                                            uint32_t channel) {
  std::pair<uint64_t, uint64_t> totals;
  for (const ChannelSample& sample : history.channels) {
    if (sample.session_id != 1501 || sample.channel_id != channel) continue;
    totals.first += sample.frames_in;
    totals.second += sample.frames_out;
  }
  return totals;
}

// The report of a real server's statistics file, read while it runs.
TEST(StatsReportEndToEndTest, ChartsShowTheTrafficOfARealServer) {
  TempDir db_dir;
  RelayTestServer::Options options;
  options.stats_members = "\"db_dir\": \"" + db_dir.path() +
                          "\", \"stats_interval_seconds\": 1, "
                          "\"console_output\": false";
  options.extra_args = {"--enable-stats", "true"};
  RelayTestServer server(options);
  ASSERT_TRUE(server.waitStarted()) << server.process().err();

  ASSERT_TRUE(server.join(1501, "arm", {1, 2}, {}).success());
  ASSERT_TRUE(server.join(1501, "viewer", {}, {1, 2}).success());
  // Every pause advised to the arm is counted.
  int pauses = 0;
  for (uint32_t channel : {1, 2}) {
    for (uint64_t sequence = 1; sequence <= (channel == 1 ? 5 : 3);
         ++sequence) {
      const PublishFrameResponse answer =
          server.publish(1501, channel, "arm", sequence);
      ASSERT_TRUE(answer.success());
      pauses +=
          answer.flow_control().action() == FlowControlAction::PAUSE_CYCLES;
    }
  }
  EXPECT_EQ(server.subscribe(1501, 1, "viewer").frames_size(), 5);

  // Every frame lands in some interval's snapshot within a few cycles.
  const std::string path = db_dir.path() + "/kavo_stats.db";
  StatsHistory history;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    std::string error;
    if (StatsHistoryReader::read(path, &history, &error) &&
        channelTotals(history, 1) == std::make_pair(uint64_t{5}, uint64_t{5}) &&
        channelTotals(history, 2).first == 3 && history.sessions.size() >= 2) {
      // Two cycles at least: the first one's length is known from the gap
      // to the second.
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << error;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  const std::string html = HistoryHtml::render(history, path);
  // Frames per second over each interval add up to the frames.
  std::map<std::string, double> sums = seriesSums(
      html, HistoryRates(history),
      {"channel 1 in", "channel 1 out", "channel 2 in", "channel 2 out"});
  EXPECT_NEAR(sums["channel 1 in"], 5, 0.05);
  EXPECT_NEAR(sums["channel 1 out"], 5, 0.05);
  EXPECT_NEAR(sums["channel 2 in"], 3, 0.05);
  EXPECT_EQ(sums["channel 2 out"], 0);
  EXPECT_TRUE(sums.count("channel 1 queue") == 1 &&
              sums.count("channel 2 queue") == 1)
      << "a queue-size series per channel";
  // Each session snapshot shows the two clients.
  EXPECT_EQ(
      sums["clients"],
      2.0 * static_cast<double>(std::count_if(
                history.sessions.begin(), history.sessions.end(),
                [](const SessionSample& s) { return s.session_id == 1501; })));
  // Each advice is counted once, in the interval it was given in.
  EXPECT_EQ(sums["pauses"], pauses);
  EXPECT_NE(html.find("<section class=\"session\" id=\"session-1501\">"),
            std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
}

}  // namespace
}  // namespace kavo::test
