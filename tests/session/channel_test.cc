/*
 * Pins down the queue rules of a single channel: who may publish, what a dequeue returns, and when
 * a frame leaves the queue. A frame waits for the subscribers registered when it was queued, and
 * the tests follow this through return values and queueSize() after each take. Registration order
 * therefore matters: adding a subscriber before or after a publish changes what holds the frame
 * back. Other tests cover the capacity limit, the max_count limit and the console lines printed on
 * registration and refusal.
 */
#include "session/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_test_util.h"

namespace kavo {
namespace {

using test::payloads;
using Payloads = std::vector<std::string>;

// Gives each test a fresh channel 7 with the default capacity. Tests that need a smaller queue or
// a new channel for each case build a local one instead.
class ChannelTest : public testing::Test {
 protected:
  // Registers the clients; the AddPublisher lines are not under test here.
  void join(const std::vector<std::string>& publishers,
            const std::vector<std::string>& subscribers) {
    test::quietly([&] {
      for (const auto& name : publishers) channel_.addPublisher(name);
    });
    for (const auto& name : subscribers) channel_.addSubscriber(name);
  }
  // The ASSERT returns from this helper only, so after a refused frame the rest of the list is not
  // published, but the calling test goes on.
  void publish(const std::string& publisher,
               const std::vector<std::string>& frames) {
    for (const auto& frame : frames) {
      ASSERT_EQ(channel_.enqueue(publisher, frame), EnqueueResult::kQueued)
          << frame;
    }
  }
  // A max_count of 0 means no limit, so a plain take() drains whatever the subscriber has not read
  // yet.
  Payloads take(const std::string& subscriber, uint32_t max_count = 0) {
    return payloads(channel_.dequeue(subscriber, max_count));
  }

  Channel channel_{7, CHANNEL_TYPE_POS, DATA_TYPE_POSITION,
                   Channel::kDefaultCapacity};
};

TEST_F(ChannelTest, AddPublisherPrintsTheTotalEveryTime) {
  EXPECT_EQ(test::captureOutput([&] {
              channel_.addPublisher("bob");
              channel_.addPublisher("alice");
              channel_.addPublisher("bob");
            }).out,
            "[✅ AddPublisher] Channel 7: Added publisher 'bob' (total "
            "publishers: 1)\n"
            "[✅ AddPublisher] Channel 7: Added publisher 'alice' (total "
            "publishers: 2)\n"
            "[✅ AddPublisher] Channel 7: Added publisher 'bob' (total "
            "publishers: 2)\n");
  // Clients are counted by distinct name: "carol" added twice is one subscriber, just as "bob"
  // added twice left the publisher total at 2.
  channel_.addSubscriber("carol");
  channel_.addSubscriber("carol");
  const ChannelSummary summary = channel_.summary();
  EXPECT_EQ(summary.channel_id, 7u);
  EXPECT_EQ(summary.publisher_count, 2u);
  EXPECT_EQ(summary.subscriber_count, 1u);
  EXPECT_EQ(summary.queue_size, 0u);
}

// The second case registers "zed" before "amy" but expects 'amy' first, so the list is printed in
// name order and not in order of registration.
TEST_F(ChannelTest, EnqueueFromUnregisteredClientIsRefusedWithTwoLines) {
  struct Case {
    std::vector<std::string> publishers;
    std::string expected_list;
  } cases[] = {
      {{}, "[🔍 DEBUG] Registered publishers (0): \n"},
      {{"zed", "amy"}, "[🔍 DEBUG] Registered publishers (2): 'amy' 'zed' \n"},
  };
  for (const Case& c : cases) {
    Channel channel(3, CHANNEL_TYPE_FORCE, DATA_TYPE_FORCE, 10);
    test::quietly([&] {
      for (const auto& name : c.publishers) channel.addPublisher(name);
    });
    // "sub" is known to the channel as a subscriber, which gives it no right to publish. It can
    // also dequeue, so the empty answer below shows that the refused frame was not stored.
    channel.addSubscriber("sub");

    EnqueueResult enqueued = EnqueueResult::kQueued;
    const test::CapturedOutput refused = test::captureOutput(
        [&] { enqueued = channel.enqueue("sub", "frame"); });
    EXPECT_EQ(enqueued, EnqueueResult::kNotPublisher);
    EXPECT_EQ(refused.err,
              "[❌ Enqueue ERROR] Channel 3: publisher 'sub' not registered!\n" +
                  c.expected_list);
    EXPECT_EQ(channel.queueSize(), 0u);
    EXPECT_TRUE(channel.dequeue("sub", 0).empty());
  }
}

TEST_F(ChannelTest, FullQueueDropsItsOldestFrame) {
  join({"pub"}, {"sub"});
  // The loop includes 10000, so it publishes 10001 frames into a queue that holds 10000. Frame "0"
  // is dropped, and the first take returns "1".
  for (int i = 0; i <= 10000; ++i) publish("pub", {std::to_string(i)});
  EXPECT_EQ(channel_.queueSize(), 10000u);
  EXPECT_EQ(take("sub", 1), Payloads{"1"});
  const Payloads rest = take("sub");
  ASSERT_EQ(rest.size(), 9999u);
  EXPECT_EQ(rest.front(), "2");
  EXPECT_EQ(rest.back(), "10000");
  EXPECT_EQ(channel_.queueSize(), 0u);
}

TEST_F(ChannelTest, MaxCountLimitsReturnedFramesNotVisitedOnes) {
  // "me" publishes and reads; its own frames are skipped without counting.
  struct Case {
    const char* name;
    std::vector<uint32_t> max_counts;
    std::vector<Payloads> expected;
  } cases[] = {
      {"one at a time", {1, 1, 1, 1}, {{"b1"}, {"b2"}, {"b3"}, {}}},
      {"threes", {3, 3}, {{"b1", "b2", "b3"}, {}}},
      {"two then rest", {2, 0}, {{"b1", "b2"}, {"b3"}}},
      {"no limit", {0, 0}, {{"b1", "b2", "b3"}, {}}},
      {"largest limit", {4294967295u}, {{"b1", "b2", "b3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channel channel(1, CHANNEL_TYPE_GENERIC, DATA_TYPE_CUSTOM, 100);
    test::quietly([&] {
      channel.addPublisher("me");
      channel.addPublisher("other");
    });
    channel.addSubscriber("me");
    for (const char* frame : {"b1", "m1", "m2", "b2", "m3", "b3", "m4"}) {
      // The first letter of the frame picks its publisher, so the order is b1, m1, m2, b2, m3, b3,
      // m4 with the b frames from "other".
      channel.enqueue(frame[0] == 'b' ? "other" : "me", frame);
    }
    for (size_t i = 0; i < c.max_counts.size(); ++i) {
      EXPECT_EQ(payloads(channel.dequeue("me", c.max_counts[i])), c.expected[i])
          << "call " << i;
    }
  }
}

TEST_F(ChannelTest, FiveUnreadFramesInBatchesOfThree) {
  join({"pub"}, {"sub"});
  publish("pub", {"1", "2", "3", "4", "5"});
  EXPECT_EQ(take("sub", 3), (Payloads{"1", "2", "3"}));
  EXPECT_EQ(channel_.queueSize(), 2u);
  EXPECT_EQ(take("sub", 3), (Payloads{"4", "5"}));
  EXPECT_EQ(take("sub", 3), Payloads{});
  EXPECT_EQ(channel_.queueSize(), 0u);
}

TEST_F(ChannelTest, OwnFramesAreSkippedButCountAsRead) {
  join({"a"}, {"a", "b"});
  publish("a", {"a1", "a2"});
  // The answer is empty, yet this call marks a1 and a2 as read by "a". Without that, b's take
  // below could not empty the queue.
  EXPECT_EQ(take("a"), Payloads{});
  EXPECT_EQ(channel_.queueSize(), 2u);  // b has not read them yet
  EXPECT_EQ(take("b"), (Payloads{"a1", "a2"}));
  EXPECT_EQ(channel_.queueSize(), 0u);
}

TEST_F(ChannelTest, FrameLeavesOnlyAfterEverySubscriberTookIt) {
  join({"p"}, {"s1", "s2"});
  publish("p", {"f1", "f2"});
  EXPECT_EQ(take("s1", 1), Payloads{"f1"});
  EXPECT_EQ(take("s1"), Payloads{"f2"});
  // s1 has read both frames and s2 neither, so both stay. Each take by s2 then releases just the
  // frame it read: 2, 1, 0.
  EXPECT_EQ(channel_.queueSize(), 2u);
  EXPECT_EQ(take("s2", 1), Payloads{"f1"});
  EXPECT_EQ(channel_.queueSize(), 1u);
  EXPECT_EQ(take("s2"), Payloads{"f2"});
  EXPECT_EQ(channel_.queueSize(), 0u);
  EXPECT_EQ(take("s1"), Payloads{});
}

TEST_F(ChannelTest, LateSubscriberReceivesOlderFramesWithoutReleasingThem) {
  join({"p"}, {"early"});
  publish("p", {"f1", "f2"});
  channel_.addSubscriber("late");
  publish("p", {"f3"});

  // f1 and f2 were queued before "late" joined, so they wait for "early" alone. Reading them here
  // neither releases them nor makes "late" necessary for their release; f3 waits for both.
  EXPECT_EQ(take("late"), (Payloads{"f1", "f2", "f3"}));
  EXPECT_EQ(channel_.queueSize(), 3u);  // "early" still owes every frame
  EXPECT_EQ(take("early", 2), (Payloads{"f1", "f2"}));
  EXPECT_EQ(channel_.queueSize(), 1u);  // f3 was queued for both
  EXPECT_EQ(take("early"), Payloads{"f3"});
  EXPECT_EQ(channel_.queueSize(), 0u);
  EXPECT_EQ(take("late"), Payloads{});
}

TEST_F(ChannelTest, SubscriberlessFrameLeavesAtTheNextSubscriberDequeue) {
  join({"p"}, {});
  // No subscriber exists yet, so no one is awaited for this frame. It still stays queued, because
  // removal happens during a subscriber's dequeue and not at enqueue.
  publish("p", {"lonely"});
  channel_.addSubscriber("s");
  publish("p", {"f1"});
  EXPECT_EQ(channel_.queueSize(), 2u);

  EXPECT_EQ(take("stranger"), Payloads{});  // not a subscriber: no change
  EXPECT_EQ(channel_.queueSize(), 2u);

  // The limit of 1 is used up by "lonely", which leaves f1 unread and the size at 1.
  EXPECT_EQ(take("s", 1), Payloads{"lonely"});
  EXPECT_EQ(channel_.queueSize(), 1u);
  EXPECT_EQ(take("s"), Payloads{"f1"});
  EXPECT_EQ(channel_.queueSize(), 0u);
}

TEST_F(ChannelTest, SubscriberlessFramesLeaveEvenIfNobodyTakesThem) {
  join({"p", "s"}, {});
  publish("p", {"x1", "x2"});
  channel_.addSubscriber("s");
  // Queued after "s" subscribed, so this frame waits for "s" even though "s" published it. It
  // stops the front removal and accounts for the size of 1 after the first take.
  publish("s", {"own"});
  // The walk stops after x1, but the front removal that follows also
  // drops x2: nobody was registered to wait for it.
  EXPECT_EQ(take("s", 1), (Payloads{"x1"}));
  EXPECT_EQ(channel_.queueSize(), 1u);
  EXPECT_EQ(take("s"), Payloads{});  // only its own frame was left
  EXPECT_EQ(channel_.queueSize(), 0u);
}

TEST_F(ChannelTest, RegisteringAgainKeepsWhatWasRead) {
  join({"p"}, {"s"});
  publish("p", {"f1"});
  channel_.addSubscriber("other");  // keeps f2 queued after s reads it
  publish("p", {"f2"});
  EXPECT_EQ(take("s"), (Payloads{"f1", "f2"}));
  // Registering again must not reset the read position. f2 is still queued for "other", so a reset
  // would deliver it to "s" a second time.
  channel_.addSubscriber("s");
  EXPECT_EQ(take("s"), Payloads{});
}

TEST_F(ChannelTest, SilentSubscriberLetsTheQueueFillThenDropOldest) {
  // Six frames go into a queue of four, so "1" and "2" are dropped although "silent" never read
  // them. An unread frame is not protected from the capacity limit, and "silent" later gets 3 to
  // 6.
  Channel channel(2, CHANNEL_TYPE_GENERIC, DATA_TYPE_CUSTOM, 4);
  test::quietly([&] { channel.addPublisher("p"); });
  channel.addSubscriber("reader");
  channel.addSubscriber("silent");
  for (int i = 1; i <= 6; ++i) {
    channel.enqueue("p", std::to_string(i));
    // reader keeps up; silent never polls, so nothing leaves on its own.
    EXPECT_EQ(payloads(channel.dequeue("reader", 0)),
              Payloads{std::to_string(i)});
  }
  EXPECT_EQ(channel.queueSize(), 4u);
  EXPECT_EQ(payloads(channel.dequeue("silent", 0)),
            (Payloads{"3", "4", "5", "6"}));
  EXPECT_EQ(channel.queueSize(), 0u);
}

TEST_F(ChannelTest, EmptyPayloadIsQueuedAndDelivered) {
  join({"p"}, {"s"});
  publish("p", {""});
  EXPECT_EQ(channel_.queueSize(), 1u);
  // Looks at the frames themselves, since an empty payload must remain distinct from having no
  // frame: one entry is returned, with its publisher, and its text is empty.
  const std::vector<QueuedFrame> frames = channel_.dequeue("s", 0);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].publisher, "p");
  EXPECT_EQ(*frames[0].payload, "");
}

}  // namespace
}  // namespace kavo
