// The HTML report of a real server's statistics database, after a load
// that drops frames and a subscriber that polls late, rendered in headless
// Chromium: the page loads without errors and shows the drops, the waits
// and the totals. The screenshot is kept in the build tree
// (history_report.png).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/headless_chromium.h"
#include "e2e/relay_test_server.h"
#include "report/history_html.h"
#include "stats/stats_history_reader.h"

namespace kavo::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Reads the database until `ready` holds for its history, for up to a
// minute; the server writes a cycle every second.
template <typename Ready>
bool readUntil(const std::string& path, StatsHistory* history, Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string error;
    if (StatsHistoryReader::read(path, history, &error) && ready(*history)) {
      return true;
    }
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

TEST(HistoryReportBrowserTest, AServersReportShowsDropsWaitsAndTotals) {
  if (!HeadlessChromium::available()) GTEST_SKIP() << "chromium not installed";
  TempDir db_dir;
  RelayTestServer::Options options;
  options.stats_members = "\"db_dir\": \"" + db_dir.path() +
                          "\", \"stats_interval_seconds\": 1, "
                          "\"console_output\": false";
  options.extra_sections = R"("limits": {"max_queue_bytes_per_channel": 2000})";
  options.extra_args = {"--enable-stats", "true"};
  RelayTestServer server(options);
  ASSERT_TRUE(server.waitStarted()) << server.process().err();

  ASSERT_TRUE(server.join(90, "arm", {1}, {}).success());
  ASSERT_TRUE(server.join(90, "viewer", {}, {1}).success());
  for (uint64_t i = 1; i <= 60; ++i) {
    ASSERT_TRUE(server.publish(90, 1, "arm", i).success());
  }
  std::this_thread::sleep_for(300ms);  // the viewer polls late
  ASSERT_GT(server.subscribe(90, 1, "viewer").frames_size(), 0);

  const std::string db = db_dir.path() + "/kavo_stats.db";
  StatsHistory history;
  const bool recorded = readUntil(db, &history, [](const StatsHistory& h) {
    uint64_t dropped = 0, waited = 0;
    for (const LatencySample& l : h.latencies) {
      dropped += l.frames_dropped;
      waited += l.frames;
    }
    return dropped > 0 && waited > 0;
  });
  ASSERT_TRUE(recorded) << "no drops and waits recorded";

  const std::string report = db_dir.file("report.html");
  std::ofstream(report) << HistoryHtml::render(history, "kavo_stats.db");
  const ProcessResult dom = HeadlessChromium::run(
      db_dir, "profile-dom", "--dump-dom", "file://" + report, "1000,3000");
  ASSERT_EQ(dom.exit_status, 0) << dom.err;
  const std::string& page = dom.out;
  EXPECT_THAT(page, HasSubstr("<h2>Session 90</h2>"));
  EXPECT_THAT(page, HasSubstr("Frames dropped per second (full queue)"));
  EXPECT_THAT(page, HasSubstr("Wait in the relay, p50 and p99 per interval"));
  EXPECT_THAT(page, HasSubstr("data-series=\"channel 1 p99\""));
  EXPECT_THAT(page, HasSubstr("<line class=\"marker\" data-kind=\"join\""));
  EXPECT_THAT(page, ::testing::ContainsRegex(
                        "<tr class=\"channel\"><td>channel 1</td><td>60</td>"
                        "<td>[0-9]+</td><td class=\"bad\">[1-9][0-9]*</td>"));
  // The late poll's wait: at least the 300 ms of the stall, in ms.
  EXPECT_THAT(page, ::testing::ContainsRegex("<td>[0-9.]+ ms</td></tr>"));

  const std::string shot = std::string(KAVO_BINARY_DIR) + "/history_report.png";
  const ProcessResult screenshot =
      HeadlessChromium::run(db_dir, "profile-shot", "--screenshot=" + shot,
                            "file://" + report, "1000,3000");
  ASSERT_EQ(screenshot.exit_status, 0) << screenshot.err;
  EXPECT_GT(readFile(shot).size(), 1000u);
}

}  // namespace
}  // namespace kavo::test
