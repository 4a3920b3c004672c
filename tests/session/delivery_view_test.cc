// What a channel and the session manager tell an operator about delivery:
// how long frames waited per delivery path, how and since when each
// subscriber receives, the queue's limits, and the pauses advised to
// publishers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "session/channel.h"
#include "session/session_manager.h"
#include "session_test_util.h"

namespace kavo {
namespace {

using test::joinRequest;

// The channel's steady clock, set by the tests (microseconds).
std::atomic<int64_t> steady_now{0};
int64_t fakeSteady() { return steady_now.load(); }

class DeliveryViewTest : public testing::Test {
 protected:
  DeliveryViewTest()
      : channel_(4, CHANNEL_TYPE_POS, DATA_TYPE_POSITION, 100, {},
                 &fakeSteady) {
    steady_now = 1000000;
    test::quietly([&] {
      channel_.addPublisher("arm");
      channel_.addPublisher("viewer");
    });
    channel_.addSubscriber("viewer");
    channel_.addSubscriber("logger");
  }
  void publishAt(int64_t at, const std::string& publisher = "arm") {
    steady_now = at;
    ASSERT_EQ(channel_.enqueue(publisher, "frame"), EnqueueResult::kQueued);
  }
  size_t takeAt(int64_t at, const std::string& subscriber, DeliveryPath path) {
    steady_now = at;
    return channel_.dequeue(subscriber, 0, path).size();
  }
  const SubscriberBacklog& subscriber(const ChannelDetail& detail,
                                      const std::string& name) {
    for (const SubscriberBacklog& s : detail.subscribers) {
      if (s.client_name == name) return s;
    }
    ADD_FAILURE() << name;
    return detail.subscribers.front();
  }
  static const WaitSnapshot& waits(const ChannelDetail& detail,
                                   DeliveryPath path) {
    return detail.waits[static_cast<size_t>(path)];
  }

  Channel channel_;
};

TEST_F(DeliveryViewTest, EachTakeCountsTheWaitSinceTheFrameWasQueued) {
  publishAt(1000000);
  publishAt(1100000);
  // A poll 300 ms after the first frame: waits of 300 ms and 200 ms.
  ASSERT_EQ(takeAt(1300000, "logger", DeliveryPath::kPoll), 2u);
  // The stream takes the same frames 2 s after the first one.
  ASSERT_EQ(takeAt(3000000, "viewer", DeliveryPath::kStream), 2u);

  const ChannelDetail detail = channel_.detail();
  const WaitSnapshot& poll = waits(detail, DeliveryPath::kPoll);
  EXPECT_EQ(poll.count(), 2u);
  EXPECT_EQ(poll.sum_micros, 500000u);
  EXPECT_EQ(poll.counts[WaitHistogram::bucketOf(300000)], 1u);
  EXPECT_EQ(poll.counts[WaitHistogram::bucketOf(200000)], 1u);
  const WaitSnapshot& stream = waits(detail, DeliveryPath::kStream);
  EXPECT_EQ(stream.count(), 2u);
  EXPECT_EQ(stream.sum_micros, 2000000u + 1900000u);
  EXPECT_GE(stream.percentileMicros(0.5), 1000000);
}

TEST_F(DeliveryViewTest, OwnFramesAndEmptyTakesCountNoWait) {
  publishAt(1000000, "viewer");  // viewer never takes its own frame
  EXPECT_EQ(takeAt(2000000, "viewer", DeliveryPath::kPoll), 0u);
  EXPECT_EQ(takeAt(2000000, "stranger", DeliveryPath::kPoll), 0u);
  const ChannelDetail detail = channel_.detail();
  EXPECT_EQ(waits(detail, DeliveryPath::kPoll).count(), 0u);
  EXPECT_EQ(waits(detail, DeliveryPath::kStream).count(), 0u);
}

TEST_F(DeliveryViewTest, SubscribersShowTheirPathAndSinceWhen) {
  EXPECT_FALSE(subscriber(channel_.detail(), "logger").path.has_value());
  takeAt(2000000, "logger", DeliveryPath::kPoll);
  takeAt(5000000, "logger", DeliveryPath::kPoll);
  ChannelDetail detail = channel_.detail();
  const SubscriberBacklog& polling = subscriber(detail, "logger");
  ASSERT_TRUE(polling.path.has_value());
  EXPECT_EQ(*polling.path, DeliveryPath::kPoll);
  // Polling since the first poll; the last take three seconds later. The
  // times are wall-clock times, one offset away from the steady ones.
  EXPECT_EQ(polling.last_take_us - polling.receiving_since_us, 3000000);

  takeAt(6000000, "logger", DeliveryPath::kStream);
  takeAt(9000000, "logger", DeliveryPath::kStream);
  detail = channel_.detail();
  const SubscriberBacklog& streaming = subscriber(detail, "logger");
  EXPECT_EQ(*streaming.path, DeliveryPath::kStream);
  EXPECT_EQ(streaming.last_take_us - streaming.receiving_since_us, 3000000);
  EXPECT_FALSE(subscriber(detail, "viewer").path.has_value());
}

TEST_F(DeliveryViewTest, DetailCarriesTheQueueLimits) {
  const ChannelDetail detail = channel_.detail();
  EXPECT_EQ(detail.capacity, 100u);
  EXPECT_EQ(detail.max_queue_bytes, UINT64_MAX);
  publishAt(1000000);
  EXPECT_EQ(channel_.detail().queue_bytes, Channel::frameCharge(3, 5));
}

TEST(PauseRecordTest, PausesOutliveTheIntervalAndShowInTheDescription) {
  test::FakeClock clock(1700000000000000);
  SessionManager manager([&clock] { return clock.now(); });
  for (const char* name : {"alice", "bob"}) {
    test::quietly([&] {
      ASSERT_TRUE(manager.joinSession(joinRequest(5, name, {1})).success());
    });
  }
  const auto publish = [&](const std::string& name, int frames) {
    FlowControlAction last;
    for (int i = 0; i < frames; ++i) {
      manager.countPublished(5, name);
      last = manager.computeFlowControl(5, name);
    }
    return last;
  };
  publish("bob", 5);
  publish("alice", 10);
  clock.advance(2500000);
  ASSERT_EQ(publish("alice", 1).action(), FlowControlAction::PAUSE_CYCLES);
  manager.takeFlowControlStats();  // a statistics cycle passes

  const std::vector<SessionDetail> sessions = manager.describeSessions();
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_EQ(sessions[0].pauses.size(), 1u);  // bob was never told to pause
  const PauseRecord& alice = sessions[0].pauses.at("alice");
  EXPECT_EQ(alice.pauses_advised, 1u);
  EXPECT_EQ(alice.last_pause_at, 1700000002500000);
  EXPECT_EQ(alice.last_pause_cycles, 1u);
}

}  // namespace
}  // namespace kavo
