#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "report/history_html.h"
#include "report/history_table.h"
#include "stats/stats_history_reader.h"
#include "support/stats_fixture.h"
#include "support/test_process.h"

namespace kavo::test {
namespace {

// The values of the points of series `name` in a rendered chart, in order.
std::vector<std::string> pointValues(const std::string& html,
                                     const std::string& name) {
  std::vector<std::string> values;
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
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

class HistoryReportTest : public ::testing::Test {
 protected:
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
  const std::string html = HistoryHtml::render(history_, "stats.db");
  EXPECT_EQ(pointValues(html, "channel 1 in"),
            (std::vector<std::string>{"20", "6"}));
  EXPECT_EQ(pointValues(html, "channel 1 out"),
            (std::vector<std::string>{"18", "8"}));
  EXPECT_EQ(pointValues(html, "channel 2 in"),
            (std::vector<std::string>{"10", "4"}));
  EXPECT_EQ(pointValues(html, "channel 2"),
            (std::vector<std::string>{"0", "0"}));  // queue sizes
  EXPECT_EQ(pointValues(html, "clients"), (std::vector<std::string>{"2", "2"}));
  EXPECT_EQ(pointValues(html, "pauses"), (std::vector<std::string>{"1", "0"}));
  EXPECT_EQ(pointValues(html, "sessions cleaned"),
            (std::vector<std::string>{"1"}));
  // Frames, queues, clients and pauses of the session, then the cleanups.
  EXPECT_EQ(countOf(html, "<svg "), 5u);
  EXPECT_EQ(countOf(html, "<polyline class=\"series\""),
            4u + 2u + 1u + 2u + 1u);
  EXPECT_NE(html.find("<section class=\"session\" id=\"session-5\">"),
            std::string::npos);
}

TEST_F(HistoryReportTest, HtmlNeedsNothingFromOutside) {
  const std::string html = HistoryHtml::render(history_, "stats.db");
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
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
  }
}

TEST(StatsHistoryReaderTest, LeavesTheFileUnchanged) {
  TempDir dir;
  const std::string path = writeStatsFixture(dir.path());
  const std::string before = readFile(path);
  StatsHistory history;
  std::string error;
  ASSERT_TRUE(StatsHistoryReader::read(path, &history, &error)) << error;
  EXPECT_EQ(readFile(path), before);
  EXPECT_EQ(history.joins.size(), 2u);
  EXPECT_EQ(history.cleanups.size(), 1u);
}

}  // namespace
}  // namespace kavo::test
