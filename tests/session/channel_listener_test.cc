/*
 * Checks how a channel tells its listeners about queued frames. Each test gets a fresh channel
 * with one publisher and one subscriber, attaches counting listeners and then compares their
 * counters with the number of accepted frames. A listener can also read the channel from inside
 * its own notification, so notifying and dequeuing are exercised together, first on one thread and
 * then with several publishers while listeners come and go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "session/channel.h"
#include "session/frame_listener.h"

namespace kavo {
namespace {

// Counts notifications and, when given a channel, takes its frames from
// inside the notification as a stream does.
class CountingListener : public FrameListener {
 public:
  explicit CountingListener(Channel* reader_of = nullptr)
      : channel_(reader_of) {}
  void onFrameQueued() override {
    ++told;
    if (channel_ != nullptr) taken += channel_->dequeue("sub", 0).size();
  }
  // Atomic so that notifications from several publisher threads lose no count.
  std::atomic<int> told{0};
  std::atomic<size_t> taken{0};

 private:
  // Not owned; null means the listener only counts.
  Channel* channel_;
};

class ChannelListenerTest : public ::testing::Test {
 protected:
  ChannelListenerTest()
      : channel_(1, CHANNEL_TYPE_GENERIC, DATA_TYPE_UNSPECIFIED, 100) {
    testing::internal::CaptureStdout();
    channel_.addPublisher("pub");
    testing::internal::GetCapturedStdout();
    channel_.addSubscriber("sub");
  }
  Channel channel_;
};

TEST_F(ChannelListenerTest, ToldOncePerQueuedFrameUntilRemoved) {
  auto first = std::make_shared<CountingListener>();
  auto second = std::make_shared<CountingListener>();
  channel_.addListener(first);
  channel_.addListener(second);
  channel_.enqueue("pub", "a");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(channel_.enqueue("stranger", "b"));  // refused: nobody told
  testing::internal::GetCapturedStderr();
  channel_.removeListener(first.get());
  channel_.enqueue("pub", "c");
  // "first" heard only "a"; "second" heard "a" and "c".
  EXPECT_EQ(first->told, 1);
  EXPECT_EQ(second->told, 2);
  channel_.removeListener(second.get());
  channel_.removeListener(second.get());  // removing twice is harmless
  channel_.enqueue("pub", "d");
  EXPECT_EQ(second->told, 2);
}

// The dequeue runs inside enqueue, so this would hang if the channel held a non-recursive lock
// that dequeue needs while it notifies.
TEST_F(ChannelListenerTest, ListenerMayTakeFramesWhileBeingTold) {
  auto reader = std::make_shared<CountingListener>(&channel_);
  channel_.addListener(reader);
  for (int i = 0; i < 5; ++i) channel_.enqueue("pub", "x");
  EXPECT_EQ(reader->taken, 5u);
  EXPECT_EQ(channel_.queueSize(), 0u);
}

TEST_F(ChannelListenerTest, ConcurrentPublishersAndListenerChanges) {
  auto reader = std::make_shared<CountingListener>(&channel_);
  channel_.addListener(reader);
  constexpr int kPublishers = 3;
  constexpr int kFrames = 2000;
  std::atomic<bool> publishing{true};
  std::thread churn([&] {
    while (publishing) {
      auto passer = std::make_shared<CountingListener>();
      channel_.addListener(passer);
      channel_.removeListener(passer.get());
    }
  });
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&] {
      for (int i = 0; i < kFrames; ++i) channel_.enqueue("pub", "x");
    });
  }
  // Publishers finish before the flag is cleared, so listeners keep changing throughout the
  // publishing. Each enqueue is followed by a take, which keeps the backlog far below the capacity
  // of 100, and all 3 * 2000 = 6000 frames can be counted as taken.
  for (std::thread& t : publishers) t.join();
  publishing = false;
  churn.join();
  EXPECT_EQ(reader->told, kPublishers * kFrames);
  EXPECT_EQ(reader->taken, size_t{kPublishers} * kFrames);
}

}  // namespace
}  // namespace kavo
