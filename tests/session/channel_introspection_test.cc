// What an operator reads from a channel (backlogs, totals, drops) and the
// removal of a subscription.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "session/channel.h"
#include "session_test_util.h"

namespace kavo {
namespace {

using test::payloads;

// Holds one channel, number 3, whose default capacity of 100 is more than any test using it
// publishes, so frames are dropped only in the fixture that passes a smaller capacity.
class ChannelIntrospectionTest : public testing::Test {
 protected:
  explicit ChannelIntrospectionTest(uint64_t capacity = 100)
      : channel_(3, CHANNEL_TYPE_FORCE, DATA_TYPE_FORCE, capacity) {}

  void join(const std::vector<std::string>& publishers,
            const std::vector<std::string>& subscribers) {
    test::quietly([&] {
      for (const auto& name : publishers) channel_.addPublisher(name);
    });
    for (const auto& name : subscribers) channel_.addSubscriber(name);
  }
  // Numbering restarts at 0 on each call, so a second publish("alice", 1) queues another "alice0".
  void publish(const std::string& publisher, int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(channel_.enqueue(publisher, publisher + std::to_string(i)));
    }
  }
  uint64_t backlog(const std::string& name) {
    for (const SubscriberBacklog& s : channel_.detail().subscribers) {
      if (s.client_name == name) return s.backlog;
    }
    // ASSERT macros need a void function, so a missing name is recorded as a failure and 0 is
    // returned merely to go on.
    ADD_FAILURE() << name << " is not listed";
    return 0;
  }

  Channel channel_;
};

TEST_F(ChannelIntrospectionTest, BacklogCountsOnlyFramesTheSubscriberWillTake) {
  join({"alice", "bob"}, {"bob", "carol"});
  publish("alice", 3);
  publish("bob", 2);
  // bob never takes its own two frames; carol takes all five.
  EXPECT_EQ(backlog("bob"), 3u);
  EXPECT_EQ(backlog("carol"), 5u);
  channel_.dequeue("carol", 2);
  EXPECT_EQ(backlog("carol"), 3u);
  channel_.dequeue("bob", 0);
  EXPECT_EQ(backlog("bob"), 0u);

  // The queue was alice0, alice1, alice2, bob0, bob1. Carol has passed the first two and bob needs
  // none of the rest, so three frames remain for carol alone. Deliveries count once per
  // subscriber, not once per frame.
  const ChannelDetail detail = channel_.detail();
  EXPECT_EQ(detail.channel_id, 3u);
  EXPECT_EQ(detail.channel_type, CHANNEL_TYPE_FORCE);
  EXPECT_EQ(detail.publishers, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(detail.frames_published, 5u);
  EXPECT_EQ(detail.frames_delivered, 5u);  // 2 to carol, 3 to bob
  EXPECT_EQ(detail.queue_size, 3u);        // carol has 3 still to take
}

class SmallChannelTest : public ChannelIntrospectionTest {
 protected:
  SmallChannelTest() : ChannelIntrospectionTest(4) {}
};

TEST_F(SmallChannelTest, CountsFramesDroppedByTheCapacityRule) {
  join({"alice"}, {"bob"});
  // Every enqueue still succeeds when the queue is full: the oldest frame makes room, so alice0 to
  // alice5 go and bob's backlog shrinks to the four that are left.
  publish("alice", 10);
  const ChannelDetail detail = channel_.detail();
  EXPECT_EQ(detail.frames_dropped, 6u);
  EXPECT_EQ(detail.frames_published, 10u);
  EXPECT_EQ(detail.queue_size, 4u);
  EXPECT_EQ(backlog("bob"), 4u);
}

TEST_F(ChannelIntrospectionTest, RemovingTheOnlySlowSubscriberFreesItsFrames) {
  join({"alice"}, {"bob", "carol"});
  publish("alice", 4);
  channel_.dequeue("bob", 0);  // bob is done; carol pins all four
  EXPECT_EQ(channel_.queueSize(), 4u);
  // The returned number is how many frames the removal freed. Here all four were waiting for carol
  // alone.
  EXPECT_EQ(channel_.removeSubscriber("carol"), std::optional<uint64_t>(4));
  EXPECT_EQ(channel_.queueSize(), 0u);
  // Frames queued later wait only for bob, and carol gets nothing.
  publish("alice", 1);
  EXPECT_TRUE(channel_.dequeue("carol", 0).empty());
  EXPECT_EQ(payloads(channel_.dequeue("bob", 0)),
            std::vector<std::string>{"alice0"});
  EXPECT_EQ(channel_.queueSize(), 0u);
}

TEST_F(ChannelIntrospectionTest, RemovalKeepsFramesOthersStillWaitFor) {
  join({"alice"}, {"bob", "carol"});
  publish("alice", 3);
  channel_.dequeue("carol", 1);  // carol passed frame 0 only
  // Nothing is freed: bob has taken no frame yet, so alice0 to alice2 all still wait for him.
  EXPECT_EQ(channel_.removeSubscriber("carol"), std::optional<uint64_t>(0));
  EXPECT_EQ(payloads(channel_.dequeue("bob", 0)),
            (std::vector<std::string>{"alice0", "alice1", "alice2"}));
  EXPECT_EQ(channel_.queueSize(), 0u);
}

TEST_F(ChannelIntrospectionTest, LateSubscriberRemovalLeavesOlderFramesAlone) {
  join({"alice"}, {"bob"});
  publish("alice", 2);
  channel_.addSubscriber("late");  // the two frames do not wait for it
  publish("alice", 1);
  // Only the third frame waited for "late", and bob still needs it, so 0 are freed. If the removal
  // also released the first two on behalf of "late", bob would get fewer than three below.
  EXPECT_EQ(channel_.removeSubscriber("late"), std::optional<uint64_t>(0));
  EXPECT_EQ(channel_.dequeue("bob", 0).size(), 3u);
  EXPECT_EQ(channel_.queueSize(), 0u);
}

TEST_F(ChannelIntrospectionTest, RemovingAnUnknownSubscriberChangesNothing) {
  join({"alice"}, {"bob"});
  publish("alice", 2);
  // An empty optional means there was no such subscriber, unlike a 0, which means a removal that
  // freed nothing. Alice only publishes, so she does not count as one.
  EXPECT_EQ(channel_.removeSubscriber("alice"), std::nullopt);
  EXPECT_EQ(channel_.removeSubscriber("nobody"), std::nullopt);
  EXPECT_EQ(channel_.queueSize(), 2u);
  // A second removal of the same subscriber is refused too.
  EXPECT_TRUE(channel_.removeSubscriber("bob").has_value());
  EXPECT_EQ(channel_.removeSubscriber("bob"), std::nullopt);
}

}  // namespace
}  // namespace kavo
