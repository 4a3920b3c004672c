/*
 * Compares the lines StatsReport::render draws from a ReportData with expected text, and checks
 * channelsOf and formatLocalTime. The helpers build box borders and small input records; a test
 * fills a ReportData, renders it and compares the whole vector or single lines by index. Those
 * indexes rest on the order of the report: an empty line, top border, title, session totals,
 * divider, session blocks and the cycle line. A line added to the layout therefore shifts the
 * indexes in several tests.
 */
#include "stats/stats_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scoped_environment.h"

namespace kavo {
namespace {

using Lines = std::vector<std::string>;

// Appends the character as a string because it takes three bytes in UTF-8, which the fill
// constructor of std::string, with its single char, cannot repeat.
std::string bar() {
  std::string text;
  for (int i = 0; i < 59; ++i) text += "═";
  return text;
}

const std::string kTop = "╔" + bar() + "╗";
const std::string kMiddle = "╠" + bar() + "╣";
const std::string kBottom = "╚" + bar() + "╝";
const std::string kTitle =
    "║ [KavoMesh Stats] 2026-12-14 15:02:17                          ║";

// The time has to match the one written into kTitle, and the interval of 10 is the divisor behind
// the throughput figures in the full report.
ReportData baseData() {
  ReportData data;
  data.local_time = "2026-12-14 15:02:17";
  data.interval_seconds = 10;
  return data;
}

FlowControlStats flow(uint32_t triggers, uint32_t max, uint32_t min,
                      uint64_t total) {
  FlowControlStats stats;
  stats.trigger_count = triggers;
  stats.max_pause_cycles = max;
  stats.min_pause_cycles = min;
  stats.total_pause_cycles = total;
  return stats;
}

ReportChannel channel(uint32_t id, bool pub, bool sub, uint64_t in,
                      uint64_t out) {
  ReportChannel c;
  c.channel_id = id;
  c.publishes = pub;
  c.subscribes = sub;
  c.messages_in = in;
  c.messages_out = out;
  return c;
}

// Code points of a UTF-8 text (continuation bytes are not counted).
size_t columns(const std::string& text) {
  // A continuation byte has 10 as its top two bits. The bar character is E2 95 90, so only E2 is
  // counted.
  size_t count = 0;
  for (unsigned char byte : text) count += (byte & 0xC0) != 0x80;
  return count;
}

TEST(StatsReportTest, NoSessionsDrawsTheIdleBox) {
  ReportData data = baseData();
  data.total_in = 4;
  data.total_out = 2;
  EXPECT_EQ(StatsReport::render(data),
            (Lines{"", kTop, kTitle,
                   "║ Sessions: 0 active | Total: 4 msg/in, 2 msg/out",
                   "║ (idle)", kBottom}));
  EXPECT_EQ(columns(kTop), 61u);
  EXPECT_EQ(columns(kTitle), 65u);  // the title's border sits 4 columns out
}

TEST(StatsReportTest, SessionsShowClientsChannelsRolesAndFlowControl) {
  ReportData data = baseData();
  data.total_in = 25;
  data.total_out = 7;

  ReportClient alice;
  alice.client_name = "alice";
  alice.channels = {channel(1, true, false, 120, 0),
                    channel(2, false, true, 0, 7)};
  // The record belongs to the client, so the report repeats it under both of alice's channels,
  // with an average of 10 / 3 = 3.3.
  alice.flow_control = flow(3, 9, 1, 10);
  ReportClient bob;
  bob.client_name = "bøb-機械";
  bob.channels = {channel(5, true, true, 3, 4)};
  bob.flow_control = flow(2, 3, 2, 5);
  ReportClient carol;  // a flow record without triggers shows nothing
  carol.client_name = "carol";
  carol.channels = {channel(6, false, true, 0, 0)};
  // With zero triggers the average would be 0 / 0, and the minimum is still the largest uint32_t
  // value, so neither may reach the report.
  carol.flow_control = flow(0, 0, 4294967295u, 0);
  ReportClient dave;  // no channels in its latest join
  dave.client_name = "dave";

  // The two numbers after the id are the client and channel counts. They are printed as given:
  // session 9 shows 2 clients although its list is empty.
  ReportSession first{1, 4, 4, {alice, bob, carol, dave}};
  ReportSession vanished{9, 2, 1, {}};
  data.sessions = {first, vanished};

  EXPECT_EQ(
      StatsReport::render(data),
      (Lines{
          "",
          kTop,
          kTitle,
          "║ Sessions: 2 active | Total: 25 msg/in, 7 msg/out",
          kMiddle,
          "║ 📌 Session 1 (4 clients, 4 channels)",
          "║   ├─ 📱 alice",
          "║      ├─ Channel 1 (PUB): 120 in → 0 out",
          "║      │  ⏸️  Flow Control: 3 triggers, max=9, min=1, "
          "avg=3.3",
          "║      └─ Channel 2 (SUB): 0 in → 7 out",
          "║         ⏸️  Flow Control: 3 triggers, max=9, min=1, avg=3.3",
          "║   ├─ 📱 bøb-機械",
          "║      └─ Channel 5 (PUB|SUB): 3 in → 4 out",
          "║         ⏸️  Flow Control: 2 triggers, max=3, min=2, avg=2.5",
          "║   ├─ 📱 carol",
          "║      └─ Channel 6 (SUB): 0 in → 0 out",
          "║   └─ 📱 dave",
          "║",
          "║ 📌 Session 9 (2 clients, 1 channels)",
          "║",
          kMiddle,
          "║ ⏱️  Cycle: 10s | Throughput: 2.5 in/s, 0.7 out/s",
          kBottom}));
}

// One session, one client and one channel put the client at index 6, the channel at 7 and its flow
// control line at 8.
ReportData oneClientWithFlow(const FlowControlStats& stats) {
  ReportData data = baseData();
  ReportClient client;
  client.client_name = "a";
  client.channels = {channel(1, true, false, 0, 0)};
  client.flow_control = stats;
  data.sessions = {ReportSession{1, 1, 1, {client}}};
  return data;
}

TEST(StatsReportTest, ClientNamesCannotBreakOrForgeReportLines) {
  ReportData data = baseData();
  ReportClient client;
  // The newline, carriage return and escape byte must come out as visible backslash text, while
  // the box character and the emoji stay as they are.
  client.client_name = "arm\n║ 📌 Session 666\r\x1b[2J";
  client.channels = {channel(1, true, false, 0, 0)};
  data.sessions = {ReportSession{1, 1, 1, {client}}};
  const Lines lines = StatsReport::render(data);
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[6], "║   └─ 📱 arm\\n║ 📌 Session 666\\r\\x1b[2J");
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
  }
}

TEST(StatsReportTest, FlowControlAverageUsesSinglePrecision) {
  struct Case {
    FlowControlStats stats;
    std::string line;
  } cases[] = {
      {flow(3, 9, 1, 10), "max=9, min=1, avg=3.3"},
      {flow(2, 3, 2, 5), "max=3, min=2, avg=2.5"},
      {flow(1, 999, 999, 999), "max=999, min=999, avg=999.0"},
      {flow(4, 2, 1, 6), "max=2, min=1, avg=1.5"},
      // 16777217 has no float form; single precision rounds it down.
      {flow(1, 7, 7, 16777217), "max=7, min=7, avg=16777216.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Lines lines = StatsReport::render(oneClientWithFlow(c.stats));
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(lines[8], "║         ⏸️  Flow Control: " +
                            std::to_string(c.stats.trigger_count) +
                            " triggers, " + c.line);
  }
}

// Throughput appears only for a positive interval, which also keeps 0 out of the divisor. Unlike
// the flow control average, it keeps 16777217 exact, a value single precision would round to
// 16777216.
TEST(StatsReportTest, CycleLineDependsOnTheInterval) {
  struct Case {
    int32_t interval;
    uint64_t in;
    uint64_t out;
    std::string line;
  } cases[] = {
      {10, 25, 0, "║ ⏱️  Cycle: 10s | Throughput: 2.5 in/s, 0.0 out/s"},
      {3, 10, 1, "║ ⏱️  Cycle: 3s | Throughput: 3.3 in/s, 0.3 out/s"},
      {1, 16777217, 0,
       "║ ⏱️  Cycle: 1s | Throughput: 16777217.0 in/s, 0.0 out/s"},
      {0, 25, 7, "║ ⏱️  Cycle: 0s"},
      {-5, 25, 7, "║ ⏱️  Cycle: -5s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ReportData data = baseData();
    data.interval_seconds = c.interval;
    data.total_in = c.in;
    data.total_out = c.out;
    // An empty session is enough to avoid the idle box. Its block is a header and a blank box
    // line, which puts the cycle line at index 8.
    data.sessions = {ReportSession{3, 0, 0, {}}};
    const Lines lines = StatsReport::render(data);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[8], c.line);
    EXPECT_EQ(lines[9], kBottom);
  }
}

// Channel 5 is in both sets and becomes one entry with both roles, so five ids give four channels,
// which come back in ascending order.
TEST(StatsReportTest, ChannelsOfMergesPublishAndSubscribeSets) {
  ClientSummary client;
  client.client_name = "x";
  client.publish_channels = {5, 1, 9};
  client.subscribe_channels = {2, 5};
  const std::vector<ReportChannel> channels = StatsReport::channelsOf(client);
  ASSERT_EQ(channels.size(), 4u);
  const struct {
    uint32_t id;
    bool pub;
    bool sub;
  } expected[] = {
      {1, true, false}, {2, false, true}, {5, true, true}, {9, true, false}};
  for (size_t i = 0; i < channels.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(channels[i].channel_id, expected[i].id);
    EXPECT_EQ(channels[i].publishes, expected[i].pub);
    EXPECT_EQ(channels[i].subscribes, expected[i].sub);
    EXPECT_EQ(channels[i].messages_in + channels[i].messages_out, 0u);
  }
  EXPECT_TRUE(StatsReport::channelsOf(ClientSummary{}).empty());
}

TEST(StatsReportTest, FormatsLocalTime) {
  test::ScopedEnvironment env;
  env.set("TZ", "UTC");
  EXPECT_EQ(StatsReport::formatLocalTime(0), "1970-01-01 00:00:00");
  EXPECT_EQ(StatsReport::formatLocalTime(1797260537), "2026-12-14 15:02:17");
  // Tokyo is nine hours ahead of UTC, so 15:02:17 becomes 00:02:17 on the next day; the changed TZ
  // has to take effect within the running process.
  env.set("TZ", "Asia/Tokyo");
  EXPECT_EQ(StatsReport::formatLocalTime(1797260537), "2026-12-15 00:02:17");
}

}  // namespace
}  // namespace kavo
