// The byte limits of a channel: drop-oldest by bytes, the server-wide
// account shared by channels, and the answer budget of a dequeue.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "session/channel.h"
#include "session/queue_byte_account.h"
#include "session_test_util.h"

namespace kavo {
namespace {

using test::payloads;
using Payloads = std::vector<std::string>;

// A frame of `size` bytes whose text starts with its name.
std::string frame(const std::string& name, size_t size) {
  std::string text = name;
  text.resize(size, '.');
  return text;
}

// What one frame of `size` bytes from publisher "p" is charged.
uint64_t charge(size_t size) { return Channel::frameCharge(1, size); }

std::unique_ptr<Channel> makeChannel(ChannelLimits limits,
                                     uint64_t capacity = 10000) {
  auto channel = std::make_unique<Channel>(1, CHANNEL_TYPE_GENERIC,
                                           DATA_TYPE_CUSTOM, capacity, limits);
  testing::internal::CaptureStdout();
  channel->addPublisher("p");
  testing::internal::GetCapturedStdout();
  channel->addSubscriber("s");
  return channel;
}

TEST(ChannelLimitsTest, DropsOldestFramesToStayWithinItsBytes) {
  ChannelLimits limits;
  limits.max_queue_bytes = 3 * charge(100);
  auto channel = makeChannel(limits);
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_EQ(channel->enqueue("p", frame(name, 100)), EnqueueResult::kQueued);
  }
  EXPECT_EQ(channel->queueBytes(), 3 * charge(100));
  // A frame twice as large pushes out the two oldest.
  ASSERT_EQ(channel->enqueue("p", frame("d", 200)), EnqueueResult::kQueued);
  EXPECT_EQ(payloads(channel->dequeue("s", 0)),
            (Payloads{frame("c", 100), frame("d", 200)}));
  EXPECT_EQ(channel->queueBytes(), 0u);
}

TEST(ChannelLimitsTest, RefusesAFrameLargerThanTheWholeQueue) {
  ChannelLimits limits;
  limits.max_queue_bytes = charge(100);
  auto channel = makeChannel(limits);
  ASSERT_EQ(channel->enqueue("p", frame("a", 100)), EnqueueResult::kQueued);
  EXPECT_EQ(channel->enqueue("p", frame("b", 101)),
            EnqueueResult::kFrameTooLarge);
  EXPECT_EQ(payloads(channel->dequeue("s", 0)), Payloads{frame("a", 100)});
}

TEST(ChannelLimitsTest, ServerAccountRefusesWithoutTouchingQueuedFrames) {
  auto account = std::make_shared<QueueByteAccount>(3 * charge(100));
  ChannelLimits limits;
  limits.account = account;
  auto first = makeChannel(limits);
  auto second = makeChannel(limits, /*capacity=*/1);
  ASSERT_EQ(first->enqueue("p", frame("a", 100)), EnqueueResult::kQueued);
  ASSERT_EQ(first->enqueue("p", frame("b", 100)), EnqueueResult::kQueued);
  ASSERT_EQ(second->enqueue("p", frame("x", 100)), EnqueueResult::kQueued);
  EXPECT_EQ(account->used(), 3 * charge(100));

  EXPECT_EQ(first->enqueue("p", frame("c", 100)),
            EnqueueResult::kServerQueueFull);
  EXPECT_EQ(first->queueSize(), 2u);
  // A full channel still rotates: the frame it drops makes the room.
  EXPECT_EQ(second->enqueue("p", frame("y", 100)), EnqueueResult::kQueued);
  EXPECT_EQ(second->enqueue("p", frame("z", 101)),
            EnqueueResult::kServerQueueFull);
  EXPECT_EQ(payloads(second->dequeue("s", 0)), Payloads{frame("y", 100)});

  // Frames taken by every subscriber give their bytes back.
  EXPECT_EQ(payloads(first->dequeue("s", 1)), Payloads{frame("a", 100)});
  EXPECT_EQ(first->enqueue("p", frame("c", 100)), EnqueueResult::kQueued);
  EXPECT_EQ(account->used(), 2 * charge(100));
  // So does a channel that goes away with frames still queued.
  first.reset();
  EXPECT_EQ(account->used(), 0u);
}

TEST(ChannelLimitsTest, DequeueStopsBeforeTheFrameThatPassesTheBudget) {
  const uint64_t wire = Channel::frameWireBytes(100);
  struct Case {
    const char* name;
    uint64_t budget;
    std::vector<size_t> sizes;  // frames queued, oldest first
    uint32_t max_count;
    std::vector<size_t> first_answer;  // indexes into sizes
  } cases[] = {
      {"exactly three fit", 3 * wire, {100, 100, 100, 100}, 0, {0, 1, 2}},
      {"one byte short of three", 3 * wire - 1, {100, 100, 100}, 0, {0, 1}},
      {"max_count stops first", 3 * wire, {100, 100, 100}, 1, {0}},
      {"an oversize frame goes alone", wire - 1, {100, 100}, 0, {0}},
      {"an oversize frame waits behind smaller ones",
       2 * wire,
       {100, 100, 300},
       0,
       {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelLimits limits;
    limits.max_response_bytes = c.budget;
    auto channel = makeChannel(limits);
    Payloads queued;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      queued.push_back(frame(std::to_string(i), c.sizes[i]));
      ASSERT_EQ(channel->enqueue("p", queued.back()), EnqueueResult::kQueued);
    }
    Payloads expected;
    for (size_t index : c.first_answer) expected.push_back(queued[index]);
    EXPECT_EQ(payloads(channel->dequeue("s", c.max_count)), expected);
    // Whatever was left over comes in later answers, in order, once each.
    Payloads rest;
    for (int polls = 0; polls < 10; ++polls) {
      for (auto& payload : payloads(channel->dequeue("s", 0))) {
        rest.push_back(payload);
      }
    }
    Payloads expected_rest(queued.begin() + expected.size(), queued.end());
    EXPECT_EQ(rest, expected_rest);
    EXPECT_EQ(channel->queueSize(), 0u);
  }
}

TEST(ChannelLimitsTest, OwnFramesDoNotCountAgainstTheBudget) {
  ChannelLimits limits;
  limits.max_response_bytes = Channel::frameWireBytes(100);
  auto channel = makeChannel(limits);
  channel->addSubscriber("p");
  ASSERT_EQ(channel->enqueue("p", frame("own", 100)), EnqueueResult::kQueued);
  testing::internal::CaptureStdout();
  channel->addPublisher("q");
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(channel->enqueue("q", frame("other", 100)), EnqueueResult::kQueued);
  EXPECT_EQ(payloads(channel->dequeue("p", 0)), Payloads{frame("other", 100)});
}

}  // namespace
}  // namespace kavo
