#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "e2e/relay_test_server.h"
#include "report/history_html.h"
#include "stats/stats_history_reader.h"

namespace kavo::test {
namespace {

// Sum of the values of the points of every series in `html`, by name.
std::map<std::string, double> seriesSums(const std::string& html) {
  std::map<std::string, double> sums;
  const std::regex point(
      "<circle class=\"point\" data-series=\"([^\"]+)\" data-t=\"\\d+\" "
      "data-v=\"([0-9.]+)\"");
  for (std::sregex_iterator it(html.begin(), html.end(), point), end; it != end;
       ++it) {
    sums[(*it)[1]] += std::stod((*it)[2]);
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
        channelTotals(history, 2).first == 3) {
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << error;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  const std::string html = HistoryHtml::render(history, path);
  const std::map<std::string, double> sums = seriesSums(html);
  EXPECT_EQ(sums.at("channel 1 in"), 5);
  EXPECT_EQ(sums.at("channel 1 out"), 5);
  EXPECT_EQ(sums.at("channel 2 in"), 3);
  EXPECT_EQ(sums.at("channel 2 out"), 0);
  EXPECT_TRUE(sums.count("channel 1") == 1 && sums.count("channel 2") == 1)
      << "a queue-size series per channel";
  // Each session snapshot shows the two clients.
  EXPECT_EQ(
      sums.at("clients"),
      2.0 * static_cast<double>(std::count_if(
                history.sessions.begin(), history.sessions.end(),
                [](const SessionSample& s) { return s.session_id == 1501; })));
  // Each advice is counted once, in the interval it was given in.
  EXPECT_EQ(sums.at("pauses"), pauses);
  EXPECT_NE(html.find("<section class=\"session\" id=\"session-1501\">"),
            std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
}

}  // namespace
}  // namespace kavo::test
