// The status page's data: trouble flags (full queues, subscribers far
// behind or stalled, paused publishers), how clients receive, the header's
// totals, and the channel history behind the charts and recent waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/version.h"
#include "metrics/channel_rate_history.h"
#include "metrics/status_json.h"

namespace kavo {
namespace {

using nlohmann::json;

// A fixed time makes every age in these tests exact: "6 seconds ago" is kNow - 6000000, however
// long the test runs.
constexpr int64_t kNow = 1700000100000000;  // wall clock, microseconds

// The byte limit starts at the largest value, so that only the frame count can make the queue full
// unless a test sets a byte limit of its own.
ChannelDetail channelDetail(uint32_t id, uint64_t queue, uint64_t capacity) {
  ChannelDetail channel;
  channel.channel_id = id;
  channel.queue_size = queue;
  channel.capacity = capacity;
  channel.max_queue_bytes = UINT64_MAX;
  return channel;
}

// Without a path the subscriber counts as one that has not taken a frame yet, even though
// last_take_us is filled in. Receiving is set to have begun 60 seconds before the last take.
SubscriberBacklog subscriber(const std::string& name, uint64_t backlog,
                             std::optional<DeliveryPath> path = std::nullopt,
                             int64_t last_take_us = kNow) {
  SubscriberBacklog s;
  s.client_name = name;
  s.backlog = backlog;
  s.path = path;
  s.receiving_since_us = last_take_us - 60000000;
  s.last_take_us = last_take_us;
  return s;
}

// Sets now_us itself, so a value the caller puts there is lost. Parsing the result also checks
// that it is valid JSON, since json::parse throws on anything else and fails the test.
json render(const std::vector<SessionDetail>& sessions,
            const ChannelRateHistory& history = ChannelRateHistory(),
            StatusTotals totals = {}) {
  totals.now_us = kNow;
  return json::parse(StatusJson::render(sessions, history, totals));
}

TEST(StatusJsonTest, MarksFullQueuesAndSubscribersThatFallBehind) {
  SessionDetail session;
  session.session_id = 4;
  ChannelDetail full = channelDetail(1, 100, 100);
  // Each entry isolates one condition against a capacity of 100. A backlog of 50 is far behind and
  // 3 is not; two waiting frames and 6 seconds without a take mean stalled, while 60 seconds with
  // nothing waiting do not.
  full.subscribers = {
      subscriber("fresh", 3, DeliveryPath::kStream),
      subscriber("far", 50, DeliveryPath::kPoll),
      subscriber("stalled", 2, DeliveryPath::kPoll, kNow - 6000000),
      subscriber("idle", 0, DeliveryPath::kPoll, kNow - 60000000),
      subscriber("never", 1)};
  // Only 3 of 100 frames are queued here, so the byte limit alone makes it full: 900 of 1000 bytes
  // count as full, while the 899 of the next channel do not, which pins the edge to a single byte.
  ChannelDetail bytes = channelDetail(2, 3, 100);
  bytes.max_queue_bytes = 1000;
  bytes.queue_bytes = 900;
  ChannelDetail roomy = channelDetail(3, 3, 100);
  roomy.max_queue_bytes = 1000;
  roomy.queue_bytes = 899;
  session.channels = {full, bytes, roomy};

  const json channels = render({session})["sessions"][0]["channels"];
  EXPECT_TRUE(channels[0]["queue_full"].get<bool>());
  EXPECT_TRUE(channels[1]["queue_full"].get<bool>());  // 90% of its bytes
  EXPECT_FALSE(channels[2]["queue_full"].get<bool>());
  struct Case {
    const char* name;
    bool far_behind;
    bool stalled;
  } cases[] = {{"fresh", false, false},
               {"far", true, false},
               {"stalled", false, true},
               {"idle", false, false},    // nothing waits for it
               {"never", false, false}};  // has not taken yet: no clock
  // Cases and subscribers are paired by position, so both lists must keep the same order; the name
  // check catches a mismatch before the flags can mislead.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const json& s = channels[0]["subscribers"][i];
    EXPECT_EQ(s["client_name"], cases[i].name);
    EXPECT_EQ(s["far_behind"].get<bool>(), cases[i].far_behind);
    EXPECT_EQ(s["stalled"].get<bool>(), cases[i].stalled);
  }
}

TEST(StatusJsonTest, ClientsShowHowTheyReceiveAndTheirPauses) {
  SessionDetail session;
  session.session_id = 4;
  session.clients = {ClientSummary{"arm", {1}, {}},
                     ClientSummary{"viewer", {}, {1}},
                     ClientSummary{"late", {}, {1}}};
  ChannelDetail channel = channelDetail(1, 0, 100);
  // The subscribers stand in the opposite order to the clients above, so the "receiving" entries
  // have to be matched by client name and not by position.
  channel.subscribers = {subscriber("late", 0),
                         subscriber("viewer", 0, DeliveryPath::kStream)};
  session.channels = {channel};
  // The fields are the number of pauses advised, the time of the last one and its cycles. A pause
  // 2 seconds old still shows as paused, whereas the 60 second old one in the copied session does
  // not.
  session.pauses["arm"] = PauseRecord{3, kNow - 2000000, 4};
  SessionDetail quiet = session;
  quiet.session_id = 5;
  quiet.pauses["arm"] = PauseRecord{1, kNow - 60000000, 2};

  const json sessions = render({session, quiet})["sessions"];
  const json& arm = sessions[0]["clients"][0];
  EXPECT_EQ(arm["pauses_advised"], 3);
  EXPECT_EQ(arm["last_pause_cycles"], 4);
  EXPECT_TRUE(arm["paused"].get<bool>());
  EXPECT_FALSE(sessions[1]["clients"][0]["paused"].get<bool>());  // 1 min ago
  const json& viewer = sessions[0]["clients"][1];
  ASSERT_EQ(viewer["receiving"].size(), 1u);
  EXPECT_EQ(viewer["receiving"][0]["path"], "stream");
  EXPECT_EQ(viewer["receiving"][0]["since_us"], kNow - 60000000);
  // "late" subscribes channel 1 but has no path yet, so its list is present and empty.
  EXPECT_TRUE(sessions[0]["clients"][2]["receiving"].empty());
}

TEST(StatusJsonTest, HeaderCountsDropsOfLiveAndGoneChannels) {
  ChannelRateHistory history;
  SessionDetail gone;
  gone.session_id = 1;
  gone.channels = {channelDetail(1, 0, 100)};
  gone.channels[0].frames_dropped = 40;
  history.sample(10, {gone});
  SessionDetail live;
  live.session_id = 2;
  live.channels = {channelDetail(1, 0, 100)};
  live.channels[0].frames_dropped = 2;
  // Session 1 is missing from this sample, so its last known 40 drops move into the retired count
  // instead of vanishing from the total.
  history.sample(11, {live});  // session 1 went away
  EXPECT_EQ(history.retiredDrops(), 40u);

  StatusTotals totals;
  // The retired drops reach the header through the totals: 40 retired plus the 2 of the live
  // channel make 42, while the session's own figure stays at 2.
  totals.retired_frames_dropped = history.retiredDrops();
  totals.started_at_seconds = kNow / 1e6 - 90;
  const json status = render({live}, history, totals);
  EXPECT_EQ(status["frames_dropped"], 42);
  EXPECT_EQ(status["sessions"][0]["frames_dropped"], 2);
  EXPECT_EQ(status["version"], kKavoMeshVersion);
  // The start time is a double made by dividing and subtracting large numbers, so the 90 seconds
  // are compared with a tolerance.
  EXPECT_NEAR(status["uptime_seconds"].get<double>(), 90, 1e-3);
}

TEST(ChannelRateHistoryTest, KeepsRatesInOutAndDroppedAndTheRecentWaits) {
  // Up to 10 rates are kept, but waits from only the last 2 samples.
  ChannelRateHistory history(10, 2);
  SessionDetail session;
  session.session_id = 3;
  ChannelDetail channel = channelDetail(1, 0, 100);
  // Takes running totals for frames but only the new waits of an interval: the channel is captured
  // by reference and its wait counts are added to, so they grow from call to call as a live
  // channel's would.
  const auto sample = [&](double at, uint64_t in, uint64_t out, uint64_t drop,
                          int64_t wait_us, int waits) {
    channel.frames_published = in;
    channel.frames_delivered = out;
    channel.frames_dropped = drop;
    WaitHistogram histogram;
    for (int i = 0; i < waits; ++i) histogram.record(wait_us);
    channel.waits[0] += histogram.snapshot();
    session.channels = {channel};
    history.sample(at, {session});
  };
  // The baseline: it yields no rate, which is why four samples give three rates.
  sample(0, 0, 0, 0, 0, 0);
  sample(1, 10, 8, 0, 40000, 8);     // 8 waits of 40 ms
  sample(2, 30, 12, 5, 300000, 4);   // 4 of 300 ms
  sample(3, 40, 22, 5, 300000, 10);  // 10 more of 300 ms
  const ChannelTrend trend = history.trend(3, 1);
  EXPECT_THAT(trend.published_rates, ::testing::ElementsAre(10, 20, 10));
  EXPECT_THAT(trend.delivered_rates, ::testing::ElementsAre(8, 4, 10));
  EXPECT_THAT(trend.dropped_rates, ::testing::ElementsAre(0, 5, 0));
  // The last two samples' waits: the 40 ms ones have left the window.
  EXPECT_EQ(trend.recent_waits.count(), 14u);
  // Waits are grouped in buckets, so the median of the 300 ms waits is only bounded from below.
  // The count of 14, 4 plus 10, is what shows that the 8 older waits are gone; with them the
  // median would still be a 300 ms one.
  EXPECT_GE(trend.recent_waits.percentileMicros(0.5), 200000);
  EXPECT_DOUBLE_EQ(trend.recent_seconds, 2);
}

}  // namespace
}  // namespace kavo
