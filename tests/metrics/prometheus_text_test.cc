// The text the metrics port serves: format details and the families built
// from calls and sessions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>

#include "metrics/call_metrics.h"
#include "metrics/channel_rate_history.h"
#include "metrics/prometheus_writer.h"
#include "metrics/server_metrics.h"

namespace kavo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(PrometheusWriterTest, WritesFamiliesAndEscapesLabelValues) {
  PrometheusWriter out;
  out.family("kavo_x_total", "counter", "Things.");
  // The value holds a quote, a backslash, a line feed and a carriage return. Each comes out as two
  // characters, so the sample cannot be broken over several lines.
  out.sample("kavo_x_total", {{"client", "a\"b\\c\nd\re"}, {"n", "1"}},
             uint64_t{3});
  // A sample can be written without a family call before it, and an empty label list leaves out
  // the braces altogether.
  out.sample("kavo_y", {}, 0.5);
  EXPECT_EQ(out.text(),
            "# HELP kavo_x_total Things.\n"
            "# TYPE kavo_x_total counter\n"
            "kavo_x_total{client=\"a\\\"b\\\\c\\nd\\re\",n=\"1\"} 3\n"
            "kavo_y 0.5\n");
}

TEST(PrometheusWriterTest, FormatsValuesShortAndExact) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole numbers carry no decimal point, 0.0001 is not turned into an exponent, and infinity is
  // spelled "+Inf" as the exposition format has it, not "inf" as printf would write it.
  const Case cases[] = {{10, "10"},
                        {0, "0"},
                        {0.0001, "0.0001"},
                        {2.5, "2.5"},
                        {-3, "-3"},
                        {1e300, "1e+300"},
                        {std::numeric_limits<double>::infinity(), "+Inf"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatSampleValue(c.value), c.text);
  }
}

TEST(CallMetricsTest, HistogramBucketsAreCumulativeAndStreamsCounted) {
  CallMetrics calls;
  calls.recordCall("/kavo.KavoForwarder/PublishFrame", "OK", 0.0002);
  calls.recordCall("/kavo.KavoForwarder/PublishFrame", "OK", 0.003);
  // A failed call is timed like the others: the histogram has no code label, so this one joins the
  // two OK calls there. At 50 seconds it lies above the 10 second bucket and shows up only in +Inf
  // and _count.
  calls.recordCall("/kavo.KavoForwarder/PublishFrame", "INTERNAL", 50);
  calls.streamOpened("/kavo.KavoAdmin/WatchSession");
  calls.streamOpened("/kavo.KavoAdmin/WatchSession");
  // Two opens less one close leave the gauge at 1.
  calls.streamClosed("/kavo.KavoAdmin/WatchSession");
  PrometheusWriter out;
  calls.write(out);
  const std::string& text = out.text();
  const std::string method = "method=\"/kavo.KavoForwarder/PublishFrame\"";
  // The durations are 0.0002, 0.003 and 50, and each bucket counts the calls up to its bound: none
  // by 0.0001, one by 0.00025, two by 0.005, still two by 10, and all three by +Inf.
  for (const std::string& line : {
           "kavo_grpc_calls_total{" + method + ",code=\"OK\"} 2\n",
           "kavo_grpc_calls_total{" + method + ",code=\"INTERNAL\"} 1\n",
           "kavo_grpc_call_duration_seconds_bucket{" + method +
               ",le=\"0.0001\"} 0\n",
           "kavo_grpc_call_duration_seconds_bucket{" + method +
               ",le=\"0.00025\"} 1\n",
           "kavo_grpc_call_duration_seconds_bucket{" + method +
               ",le=\"0.005\"} 2\n",
           "kavo_grpc_call_duration_seconds_bucket{" + method +
               ",le=\"10\"} 2\n",
           "kavo_grpc_call_duration_seconds_bucket{" + method +
               ",le=\"+Inf\"} 3\n",
           "kavo_grpc_call_duration_seconds_count{" + method + "} 3\n",
           std::string("kavo_open_streams{method=\"/kavo.KavoAdmin/"
                       "WatchSession\"} 1\n"),
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
}

// Builds a session with a single channel. The published count is a running total since the channel
// began, not the frames of one interval; the history works out the differences itself.
SessionDetail sessionWith(uint32_t id, uint32_t channel, uint64_t published) {
  SessionDetail session;
  session.session_id = id;
  ChannelDetail detail;
  detail.channel_id = channel;
  detail.frames_published = published;
  session.channels.push_back(detail);
  return session;
}

TEST(ChannelRateHistoryTest, RatesBetweenSamplesAndForgetsGoneChannels) {
  ChannelRateHistory history(3);
  history.sample(10, {sessionWith(1, 2, 7)});
  EXPECT_TRUE(history.rates(1, 2).empty());  // nothing to compare with
  history.sample(11, {sessionWith(1, 2, 37)});
  history.sample(13, {sessionWith(1, 2, 47)});
  // (37 - 7) / (11 - 10) gives 30 and (47 - 37) / (13 - 11) gives 5, so a rate is per second and
  // not per sample.
  EXPECT_THAT(history.rates(1, 2), ElementsAre(30, 5));
  // Four samples with an unchanged total add four rates of 0, which push 30 and 5 out of a history
  // that holds three.
  for (int t = 14; t < 18; ++t) history.sample(t, {sessionWith(1, 2, 47)});
  EXPECT_THAT(history.rates(1, 2), ElementsAre(0, 0, 0));  // at most 3 kept
  // Session 1 is absent from this sample, and that alone is enough to drop its rates.
  history.sample(18, {sessionWith(7, 1, 5)});
  EXPECT_TRUE(history.rates(1, 2).empty());
  // A channel that appears between two samples got all its frames then;
  // one seen again after going away starts over the same way.
  EXPECT_THAT(history.rates(7, 1), ElementsAre(5));
  history.sample(20, {sessionWith(1, 2, 6)});
  // The count starts again from 0, not from the 47 seen before the channel went away: 6 frames
  // over the 2 seconds from 18 to 20 give 3.
  EXPECT_THAT(history.rates(1, 2), ElementsAre(3));
}

// ServerMetrics over a real session manager.
class ServerMetricsTest : public ::testing::Test {
 protected:
  // A channel number of 0 means that the client does not publish, or does not subscribe, at all.
  // Each call opens and closes its own stdout capture, so it can be used several times in a test.
  void join(uint32_t session, const std::string& name, uint32_t publish,
            uint32_t subscribe) {
    JoinSessionRequest request;
    request.set_session_id(session);
    request.set_client_name(name);
    if (publish != 0) request.add_publish_channels()->set_channel_id(publish);
    if (subscribe != 0) {
      request.add_subscribe_channels()->set_channel_id(subscribe);
    }
    testing::internal::CaptureStdout();
    ASSERT_TRUE(sessions_.joinSession(request).success());
    testing::internal::GetCapturedStdout();
  }

  // The session manager reads its time from here through the lambda, so a test moves the clock by
  // assignment. It is declared before sessions_ so that it is already set when the manager is
  // built.
  int64_t now_ = 0;
  SessionManager sessions_{[this] { return now_; }};
  TrafficCounters traffic_;
  CallMetrics calls_;
  ServerMetrics metrics_{sessions_, traffic_, calls_};
};

TEST_F(ServerMetricsTest, SeriesOfARemovedSessionDisappear) {
  join(1, "pub", 5, 0);
  join(1, "sub", 0, 5);
  join(2, "other", 0, 0);
  ASSERT_EQ(sessions_.findChannel(1, 5)->enqueue("pub", "x"),
            EnqueueResult::kQueued);
  // The frame above went straight into the channel, and sessions_ is not given traffic_, so the
  // process-wide counter has to be raised by hand.
  TrafficCounters::add(traffic_.frames_published, 1);

  const std::string before = metrics_.prometheusText();
  EXPECT_THAT(before, HasSubstr("kavo_sessions 2\n"));
  EXPECT_THAT(before, HasSubstr("kavo_clients 3\n"));
  EXPECT_THAT(before, HasSubstr("kavo_frames_published_total 1\n"));
  EXPECT_THAT(
      before,
      HasSubstr("kavo_channel_queue_frames{session=\"1\",channel=\"5\"} 1\n"));
  EXPECT_THAT(before, HasSubstr("kavo_subscriber_backlog_frames{session=\"1\","
                                "channel=\"5\",client=\"sub\"} 1\n"));

  // Session 1 goes idle and is removed; session 2 stays active.
  now_ = 2'000'000;
  // This has to follow the clock change: touched at time 0, session 2 would be as idle as session
  // 1 and be removed with it.
  sessions_.touchSession(2);
  sessions_.startCleanupThread(1'000'000, 0);
  while (sessions_.findSession(1)) std::this_thread::yield();
  sessions_.stopCleanupThread();
  const std::string after = metrics_.prometheusText();
  EXPECT_THAT(after, HasSubstr("kavo_sessions 1\n"));
  // Looks for the label and not for one metric, so a leftover series of session 1 in whichever
  // family fails the test.
  EXPECT_THAT(after, Not(HasSubstr("session=\"1\"")));
  // Process-wide counters keep counting.
  EXPECT_THAT(after, HasSubstr("kavo_frames_published_total 1\n"));
}

TEST_F(ServerMetricsTest, StatusJsonCarriesQueuesBacklogsAndRates) {
  join(3, "pub", 1, 0);
  join(3, "sub", 0, 1);
  // The first sample is only a baseline, taken while the channel exists with no frames. The
  // second, two seconds and four frames later, yields the single rate 4 / 2 = 2.0.
  metrics_.sampleRates(100);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(sessions_.findChannel(3, 1)->enqueue("pub", "x"),
              EnqueueResult::kQueued);
  }
  metrics_.sampleRates(102);
  const std::string json = metrics_.statusJson();
  EXPECT_THAT(json, HasSubstr("\"session_id\":3"));
  EXPECT_THAT(json, HasSubstr("\"queue_size\":4"));
  EXPECT_THAT(json, HasSubstr("\"rates\":[2.0]"));
  // The backlog is 4 because "sub" has taken nothing. The text also fixes the order of the keys,
  // with backlog first and client_name right after it.
  EXPECT_THAT(json, HasSubstr("{\"backlog\":4,\"client_name\":\"sub\","));
}

}  // namespace
}  // namespace kavo
