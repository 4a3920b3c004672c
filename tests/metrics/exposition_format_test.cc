// The metrics page read by a strict exposition-format check, the frame
// wait histograms and the standard process families on it, and the checker
// itself, which has to catch what it is there to catch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "metrics/call_metrics.h"
#include "metrics/server_metrics.h"
#include "support/exposition_checker.h"

namespace kavo {
namespace {

using test::ExpositionChecker;
using ::testing::HasSubstr;

class ExpositionFormatTest : public ::testing::Test {
 protected:
  // Both clients publish and subscribe channel 1 of session 7, so the page has series with labels
  // before each test reads it. The stdout capture brackets only the joins and is ended before the
  // frames are queued, because gtest allows one stdout capture at a time.
  void SetUp() override {
    testing::internal::CaptureStdout();
    for (const char* name : {"arm", "viewer"}) {
      JoinSessionRequest request;
      request.set_session_id(7);
      request.set_client_name(name);
      request.add_publish_channels()->set_channel_id(1);
      request.add_subscribe_channels()->set_channel_id(1);
      ASSERT_TRUE(sessions_.joinSession(request).success());
    }
    testing::internal::GetCapturedStdout();
    auto channel = sessions_.findChannel(7, 1);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(channel->enqueue("arm", "x"), EnqueueResult::kQueued);
    }
    // Of the three queued frames the stream takes two, and the poll with a limit of 0 takes the
    // one that is left. The wait counts of 2 for "stream" and 1 for "poll" in
    // WaitsArePerChannelAndPath rest on this, so changing the number of frames or the first limit
    // changes those expectations.
    channel->dequeue("viewer", 2, DeliveryPath::kStream);
    channel->dequeue("viewer", 0, DeliveryPath::kPoll);
    calls_.recordCall("/kavo.KavoForwarder/PublishFrame", "OK", 0.001);
    // This stream is never closed, so it still counts as open when the page is written.
    calls_.streamOpened("/kavo.KavoStream/StreamFrames");
  }

  // Members are initialised in the order they are declared, so metrics_ has to stay below the
  // three objects it is built from.
  SessionManager sessions_;
  TrafficCounters traffic_;
  CallMetrics calls_;
  ServerMetrics metrics_{sessions_, traffic_, calls_};
};

TEST_F(ExpositionFormatTest, TheWholePagePassesTheStrictCheck) {
  const std::string text = metrics_.prometheusText();
  // Streaming the page into the assertion prints all of it on failure, since a problem is hard to
  // place without the lines around it.
  EXPECT_THAT(ExpositionChecker::problems(text), ::testing::IsEmpty()) << text;
}

TEST_F(ExpositionFormatTest, WaitsArePerChannelAndPath) {
  const std::string text = metrics_.prometheusText();
  // The string ends after "path=" so that each expectation can append its own quoted path and, for
  // buckets, the le label. This also pins the order of the labels: session, channel, path, le.
  const std::string labels = "session=\"7\",channel=\"1\",path=";
  EXPECT_THAT(text, HasSubstr("# TYPE kavo_frame_wait_seconds histogram\n"));
  EXPECT_THAT(text, HasSubstr("kavo_frame_wait_seconds_count{" + labels +
                              "\"stream\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("kavo_frame_wait_seconds_count{" + labels +
                              "\"poll\"} 1\n"));
  // Buckets are cumulative, so the +Inf bucket has to equal the _count of 1 checked above. The 60
  // second bucket holds the same frame, because it waited only for the moment between the enqueue
  // and the poll.
  EXPECT_THAT(text, HasSubstr("kavo_frame_wait_seconds_bucket{" + labels +
                              "\"poll\",le=\"+Inf\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("kavo_frame_wait_seconds_bucket{" + labels +
                              "\"poll\",le=\"60\"} 1\n"));
}

TEST_F(ExpositionFormatTest, ProcessFamiliesUseTheStandardNames) {
  const std::string text = metrics_.prometheusText();
  for (const char* family :
       {"process_cpu_seconds_total counter",
        "process_resident_memory_bytes gauge", "process_open_fds gauge",
        "process_start_time_seconds gauge"}) {
    // The text after the family name is its type, so one substring pins both the name and whether
    // it is a counter or a gauge.
    EXPECT_THAT(text, HasSubstr(std::string("# TYPE ") + family + "\n"));
  }
  // The start time is a time stamp of this century, not a count of ticks.
  const size_t at = text.find("\nprocess_start_time_seconds ");
  ASSERT_NE(at, std::string::npos);
  // The leading newline in the search skips the HELP and TYPE lines, where the name follows other
  // text. The searched string is 28 characters long, newline and space included, so at + 28 is the
  // first character of the value.
  const double start = std::stod(text.substr(at + 28));
  // Counted in seconds since 1970, 1.6e9 falls in the year 2020. An uptime would fall below this
  // bound, and a time in milliseconds would land far above the upper one.
  EXPECT_GT(start, 1.6e9);
  EXPECT_LT(start, 4.2e9);
}

TEST(ExpositionCheckerTest, CatchesEveryBreakOfTheFormat) {
  // A valid header that many cases extend, so that the appended text brings in the break. Cases
  // about missing or late HELP and TYPE lines, and the histogram ones, write their own header
  // instead.
  const std::string ok = "# HELP a_total A.\n# TYPE a_total counter\n";
  struct Case {
    const char* what;
    std::string text;
    const char* problem;
  } cases[] = {
      {"no final newline", ok + "a_total 1", "no newline at the end"},
      {"bad name", ok + "a_total 1\n# HELP 9x X.\n", "bad name in HELP"},
      {"bad label name", ok + "a_total{__x=\"1\"} 1\n", "bad label name"},
      {"unquoted", ok + "a_total{x=1} 1\n", "not quoted"},
      {"bad escape", ok + "a_total{x=\"\\t\"} 1\n", "bad escape"},
      {"label twice", ok + "a_total{x=\"1\",x=\"2\"} 1\n", "label 'x' twice"},
      {"bad value", ok + "a_total 1,5\n", "bad value"},
      {"inf spelled lower", ok + "a_total inf\n", "bad value"},
      {"negative counter", ok + "a_total -1\n", "negative counter"},
      {"series twice", ok + "a_total 1\na_total 2\n", "series twice"},
      {"TYPE after samples", "# HELP b B.\nb 1\n# TYPE b gauge\n",
       "TYPE of b after samples"},
      {"no HELP", "# TYPE b gauge\nb 1\n", "b has no HELP"},
      {"no TYPE", "# HELP b B.\nb 1\n", "b has no TYPE"},
      {"shared HELP", ok + "a_total 1\n# HELP b A.\n# TYPE b gauge\nb 1\n",
       "share the HELP"},
      {"split family",
       ok + "a_total{x=\"1\"} 1\n# HELP b B.\n# TYPE b gauge\nb 1\n"
            "a_total{x=\"2\"} 1\n",
       "split into groups"},
      {"unknown type", "# HELP b B.\n# TYPE b meter\nb 1\n", "unknown type"},
      {"empty line", ok + "\na_total 1\n", "empty line"},
      {"falling buckets",
       "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"1\"} 3\n"
       "h_bucket{le=\"2\"} 2\nh_bucket{le=\"+Inf\"} 3\nh_sum 1\nh_count 3\n",
       "bucket count falls"},
      {"le not rising",
       "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"2\"} 1\n"
       "h_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n",
       "le does not rise"},
      {"no +Inf",
       "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\n"
       "h_count 1\n",
       "lacks a +Inf bucket"},
      {"count differs",
       "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\n"
       "h_count 3\n",
       "_count differs"},
      {"no sum",
       "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_count 2\n",
       "lacks _sum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> problems =
        ExpositionChecker::problems(c.text);
    // One matching problem is enough: a broken page may lead to further reports, and the case does
    // not fail because of them.
    EXPECT_THAT(problems, ::testing::Contains(HasSubstr(c.problem)))
        << ::testing::PrintToString(problems);
  }
  // The counterpart to the table: the three escapes for quote, backslash and newline and a
  // trailing time stamp in milliseconds must raise no problem. Without it, a checker that
  // complained about everything could pass the cases above.
  EXPECT_THAT(ExpositionChecker::problems(
                  ok + "a_total{x=\"a\\\"b\\\\c\\nd\"} 1 1700000000000\n"),
              ::testing::IsEmpty());
}

}  // namespace
}  // namespace kavo
