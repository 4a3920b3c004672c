/*
 * Takes recorded statistics from a fixture database through StatsHistoryReader and compares what
 * HistoryTable and HistoryHtml render with numbers worked out by hand. The fixture holds one
 * session with two channels and two snapshot cycles 10 seconds apart, so a count of 20 in an
 * interval shows as a rate of 2. Tests without the fixture build a StatsHistory in memory or call
 * the scale and rate helpers directly. The HTML is checked by searching its text, so the attribute
 * order and number format of the markup are part of what is tested.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "report/history_html.h"
#include "report/history_rates.h"
#include "report/history_table.h"
#include "report/svg_chart.h"
#include "stats/stats_history_reader.h"
#include "support/stats_fixture.h"
#include "support/test_process.h"

namespace kavo::test {
namespace {

// The values of the points of series `name` in a rendered chart, in order.
std::vector<std::string> pointValues(const std::string& html,
                                     const std::string& name) {
  std::vector<std::string> values;
  // The name goes into the pattern as it is, so it must hold no regex characters. The quote after
  // it makes the match exact: "channel 1" does not pick up "channel 1 in". Values are compared as
  // printed text, which also checks their rounding.
  const std::regex point("<circle class=\"point\" data-series=\"" + name +
                         "\" data-t=\"\\d+\" data-v=\"([0-9.]+)\"");
  for (std::sregex_iterator it(html.begin(), html.end(), point), end; it != end;
       ++it) {
    values.push_back((*it)[1]);
  }
  return values;
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

class HistoryReportTest : public ::testing::Test {
 protected:
  // The reading is done here and not in a constructor because ASSERT needs a function returning
  // void. If it fails, the test body is not run.
  void SetUp() override {
    path_ = writeStatsFixture(dir_.path());
    std::string error;
    ASSERT_TRUE(StatsHistoryReader::read(path_, &history_, &error)) << error;
  }

  TempDir dir_;
  std::string path_;
  StatsHistory history_;
};

TEST_F(HistoryReportTest, TablesShowEverySessionAndChannelSnapshot) {
  std::string text;
  // The rendered lines come without line ends, so one is added to each, the last included.
  for (const std::string& line : HistoryTable::render(history_, "stats.db")) {
    text += line + "\n";
  }
  EXPECT_EQ(text,
            "Statistics history of stats.db: 2 snapshot cycle(s), 2 join(s), "
            "1 cleanup(s), 2023-11-14 22:13:30 to 2023-11-14 22:13:40 UTC\n"
            "\n"
            "Session 5 (joined: arm, viewer)\n"
            "  time (UTC)           clients  channels  pauses  pause cycles\n"
            "  2023-11-14 22:13:30        2         2       1             3\n"
            "  2023-11-14 22:13:40        2         2       0             0\n"
            "  Channel 1\n"
            "    time (UTC)           publishers  subscribers  queue  "
            "frames in  frames out\n"
            "    2023-11-14 22:13:30           1            1      2         "
            "20          18\n"
            "    2023-11-14 22:13:40           1            1      0          "
            "6           8\n"
            "  Channel 2\n"
            "    time (UTC)           publishers  subscribers  queue  "
            "frames in  frames out\n"
            "    2023-11-14 22:13:30           1            1      0         "
            "10          10\n"
            "    2023-11-14 22:13:40           1            1      0          "
            "4           1\n"
            "\n"
            "Cleaned sessions\n"
            "  session  cleaned (UTC)        idle (s)  clients  channels  "
            "reason\n"
            "        5  2023-11-14 22:14:10        30        2         2  "
            "idle_timeout\n");
}

TEST_F(HistoryReportTest, HtmlChartsCarryOneSeriesPerChannelWithItsValues) {
  // Channel 1 took in 20 and then 6 frames, which gives 2 and 0.6 per second; 18 and 8 frames out
  // give 1.8 and 0.8.
  const std::string html = HistoryHtml::render(history_, "stats.db");
  // Frames per second over the 10 s intervals, not per interval.
  EXPECT_EQ(pointValues(html, "channel 1 in"),
            (std::vector<std::string>{"2", "0.6"}));
  EXPECT_EQ(pointValues(html, "channel 1 out"),
            (std::vector<std::string>{"1.8", "0.8"}));
  EXPECT_EQ(pointValues(html, "channel 2 in"),
            (std::vector<std::string>{"1", "0.4"}));
  EXPECT_EQ(pointValues(html, "channel 1"),
            (std::vector<std::string>{"0.3", "0"}));  // drops per second
  // Queue and backlog are levels at the time of the snapshot, so they are not divided by the
  // interval.
  EXPECT_EQ(pointValues(html, "channel 1 queue"),
            (std::vector<std::string>{"2", "0"}));
  EXPECT_EQ(pointValues(html, "channel 1 backlog"),
            (std::vector<std::string>{"2", "0"}));
  // Waits in milliseconds; channel 2 delivered nothing in the second
  // interval and has no point there.
  EXPECT_EQ(pointValues(html, "channel 1 p99"),
            (std::vector<std::string>{"40", "250"}));
  EXPECT_EQ(pointValues(html, "channel 2 p50"),
            (std::vector<std::string>{"0.8"}));
  EXPECT_EQ(pointValues(html, "clients"), (std::vector<std::string>{"2", "2"}));
  EXPECT_EQ(pointValues(html, "pauses"), (std::vector<std::string>{"1", "0"}));
  EXPECT_EQ(pointValues(html, "sessions cleaned"),
            (std::vector<std::string>{"1"}));
  // Frames, drops, queues, waits, clients and pauses of the session, then
  // the cleanups.
  EXPECT_EQ(countOf(html, "<svg "), 7u);
  // In the order of the charts: in and out for two channels make 4, drops 2, queue and backlog 4,
  // p50 and p99 4, then clients 1, pauses 2 and cleanups 1, together 18.
  EXPECT_EQ(countOf(html, "<polyline class=\"series\""),
            4u + 2u + 4u + 4u + 1u + 2u + 1u);
  EXPECT_NE(html.find("<section class=\"session\" id=\"session-5\">"),
            std::string::npos);
}

TEST_F(HistoryReportTest, HtmlMarksJoinsAndLeavesOnEveryChart) {
  const std::string html = HistoryHtml::render(history_, "stats.db");
  // Two joins and the session's removal on each of the six charts.
  EXPECT_EQ(countOf(html, "<line class=\"marker\" data-kind=\"join\""), 12u);
  // 1700000050 is 2023-11-14 22:14:10 UTC, the cleaning time in the table of cleaned sessions.
  EXPECT_EQ(countOf(html,
                    "<line class=\"marker\" data-kind=\"leave\" "
                    "data-t=\"1700000050\""),
            6u);
  EXPECT_NE(html.find("<title>viewer joined at 2023-11-14 22:13:21 UTC"),
            std::string::npos);
  EXPECT_NE(html.find("session removed (idle_timeout)"), std::string::npos);
}

TEST_F(HistoryReportTest, HtmlTotalsTableSumsEachChannelAndTheSession) {
  const std::string html = HistoryHtml::render(history_, "stats.db");
  // The sums are 20 + 6 in and 18 + 8 out. The rates 2.0 and 1.8 and the wait of 250.0 ms are the
  // highest of the two intervals, not averages. Drops above zero are marked as bad; channel 2
  // below has none and gets a plain cell.
  EXPECT_NE(html.find("<tr class=\"channel\"><td>channel 1</td><td>26</td>"
                      "<td>26</td><td class=\"bad\">3</td><td>2.0</td>"
                      "<td>1.8</td><td>2</td><td>2</td><td>250.0 ms</td></tr>"),
            std::string::npos);
  EXPECT_NE(html.find("<tr class=\"channel\"><td>channel 2</td><td>14</td>"
                      "<td>11</td><td>0</td>"),
            std::string::npos);
  // Sums over both channels: 26 + 14 in and 26 + 11 out.
  EXPECT_NE(html.find("<tr class=\"total\"><td>all channels</td><td>40</td>"
                      "<td>37</td><td class=\"bad\">3</td>"),
            std::string::npos);
}

TEST_F(HistoryReportTest, AxesAreReadable) {
  const std::string html = HistoryHtml::render(history_, "stats.db");
  // The unit runs up the side instead of sitting over the top tick.
  EXPECT_EQ(countOf(html, "transform=\"rotate(-90)\">frames/s</text>"), 2u);
  // Count charts step in whole numbers; the clients chart (2 clients) has
  // ticks 0, 1 and 2 only.
  const size_t clients = html.find("aria-label=\"Clients\"");
  ASSERT_NE(clients, std::string::npos);
  // Cut down to the clients chart, since the other charts have ticks of their own that would match
  // as well.
  const std::string chart =
      html.substr(clients, html.find("</svg>", clients) - clients);
  const std::regex tick("text-anchor=\"end\">([^<]*)</text>");
  std::vector<std::string> ticks;
  // The second cut keeps only the labels of the value axis, so no other end-aligned text in the
  // chart can enter the list.
  const size_t ticks_at = chart.find("class=\"value-ticks\"");
  const std::string value_ticks =
      chart.substr(ticks_at, chart.find("</g>", ticks_at) - ticks_at);
  for (std::sregex_iterator it(value_ticks.begin(), value_ticks.end(), tick),
       end;
       it != end; ++it) {
    ticks.push_back((*it)[1]);
  }
  EXPECT_EQ(ticks, (std::vector<std::string>{"0", "1", "2"}));
  // Clock times along the time axis, at round 10 s steps here.
  for (const char* time : {">22:13:20<", ">22:13:30<", ">22:13:40<",
                           ">22:13:50<", "time (UTC, 2023-11-14)"}) {
    EXPECT_NE(chart.find(time), std::string::npos) << time;
  }
}

TEST(SvgChartTest, ValueScalesStepInRoundAndForCountsWholeNumbers) {
  using Values = SvgChart::Values;
  // The top is a whole number of steps at or above the largest value: 7 with step 2 gives 8, and
  // 37 with step 10 gives 40. A largest value of 0 still gets a top of 1, so the axis never has
  // zero height.
  struct Case {
    double largest;
    Values values;
    double top;
    double step;
  } cases[] = {{0, Values::kCounts, 1, 1},    {1, Values::kCounts, 1, 1},
               {3, Values::kCounts, 3, 1},    {7, Values::kCounts, 8, 2},
               {37, Values::kCounts, 40, 10}, {0.6, Values::kReal, 0.6, 0.2},
               {1, Values::kReal, 1, 0.5},    {0, Values::kReal, 1, 0.25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.largest);
    const auto [top, step] = SvgChart::valueScale(c.largest, c.values);
    // The comparison allows for rounding: three steps of 0.2 in floating point are not exactly
    // 0.6.
    EXPECT_DOUBLE_EQ(top, c.top);
    EXPECT_DOUBLE_EQ(step, c.step);
  }
}

TEST(SvgChartTest, TimeLabelsComeAtRoundSteps) {
  // Spans and steps are in seconds: an hour is labelled every 15 minutes, a day every 6 hours, ten
  // days every 3 days. A span of 0 still gives a step of 1, never 0.
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 1},      {5, 1},         {6, 2},          {60, 15},
      {3600, 900}, {86400, 21600}, {864000, 259200}};
  for (const auto& [span, step] : cases) {
    SCOPED_TRACE(span);
    EXPECT_EQ(SvgChart::timeStep(span), step);
  }
}

TEST(HistoryRatesTest, IntervalsRunFromThePreviousCycle) {
  StatsHistory history;
  for (int64_t t : {10, 20, 35}) history.sessions.push_back({t, 1});
  const HistoryRates rates(history);
  // The first cycle has no predecessor and takes the length of the interval after it, here 20 -
  // 10. Time 11 belongs to no cycle and gives 0.
  const std::pair<int64_t, int64_t> cases[] = {
      {10, 10}, {20, 10}, {35, 15}, {11, 0}};
  for (const auto& [time, seconds] : cases) {
    SCOPED_TRACE(time);
    EXPECT_EQ(rates.intervalSeconds(time), seconds);
  }
  // 30 frames over the 15 seconds from 20 to 35.
  EXPECT_DOUBLE_EQ(*rates.perSecond(35, 30), 2);
  StatsHistory lone;
  lone.sessions.push_back({10, 1});
  // A lone cycle has no neighbour to measure an interval from, so there is no rate rather than a
  // division by zero.
  EXPECT_FALSE(HistoryRates(lone).perSecond(10, 5).has_value());
}

TEST_F(HistoryReportTest, HtmlNeedsNothingFromOutside) {
  const std::string html = HistoryHtml::render(history_, "stats.db");
  // Searching backwards from position 0 can match only at the start, so this checks that the page
  // begins with the doctype.
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  for (const char* outside :
       {"<script", "<link", "src=", "href=", "@import", "url(", "https://"}) {
    EXPECT_EQ(html.find(outside), std::string::npos) << outside;
  }
  // The only address is SVG's namespace name, which is never fetched.
  EXPECT_EQ(countOf(html, "http://"), countOf(html, "<svg "));
}

TEST(HistoryHtmlTest, TextFromTheDatabaseIsEscaped) {
  StatsHistory history;
  // The last field is the reason, free text that ends up in the page. The database name passed to
  // render() is the other text checked here.
  history.cleanups.push_back(SessionLifecycleStats{
      1, 0, 0, 1000000, 0, 0, "<script>alert('x')</script>"});
  const std::string html = HistoryHtml::render(history, "a&b.db");
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"),
            std::string::npos);
  EXPECT_NE(html.find("a&amp;b.db"), std::string::npos);
}

TEST(HistoryHtmlTest, AnEmptyHistoryRendersWithoutCharts) {
  const std::string html = HistoryHtml::render(StatsHistory(), "empty.db");
  EXPECT_NE(html.find("No sessions recorded."), std::string::npos);
  EXPECT_NE(html.find("Nothing recorded."), std::string::npos);
  EXPECT_EQ(html.find("<svg"), std::string::npos);
}

TEST(StatsHistoryReaderTest, RefusesWhatIsNotAStatisticsDatabase) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string error;
  };
  // A directory is reported like a missing file. A file of zero bytes is a valid empty database to
  // SQLite, so it opens and has to be refused for lacking the statistics. The text file fails in
  // SQLite itself, whose message is passed on in brackets.
  const Case cases[] = {
      {dir.file("missing.db"), "no statistics database at "},
      {dir.path(), "no statistics database at "},
      {dir.write("empty.db", ""), "is not a KavoMesh statistics database"},
      {dir.write("text.db", "just some text, long enough to be a header\n"),
       "is not a KavoMesh statistics database (file is not a database)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    StatsHistory history;
    std::string error;
    EXPECT_FALSE(StatsHistoryReader::read(c.path, &history, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // The message must name the path, so a user can tell which file was refused.
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
  }
}

TEST(StatsHistoryReaderTest, LeavesTheFileUnchanged) {
  TempDir dir;
  const std::string path = writeStatsFixture(dir.path());
  // The bytes are taken before the reader opens the file, so a change made merely by opening it
  // would show as well.
  const std::string before = readFile(path);
  StatsHistory history;
  std::string error;
  ASSERT_TRUE(StatsHistoryReader::read(path, &history, &error)) << error;
  EXPECT_EQ(readFile(path), before);
  // The counts prove that the reader really went through the contents; a reader that did nothing
  // would also leave the file unchanged.
  EXPECT_EQ(history.joins.size(), 2u);
  EXPECT_EQ(history.cleanups.size(), 1u);
}

}  // namespace
}  // namespace kavo::test
