/*
 * Drives one Channel from several threads and checks what each reader received. Publishers put
 * their name and a running number in each payload, so the collected numbers reveal loss,
 * duplicates and reordering per publisher. While the queue stays below capacity, a reader must get
 * every frame of the others exactly once; past capacity, gaps are allowed but order still holds.
 * Clients never receive their own frames, and the queue must be empty once all subscribers have
 * drained it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "session/channel.h"
#include "session_test_util.h"

namespace kavo {
namespace {

// Payloads are "<publisher>:<n>", n counting from 0 per publisher.
std::string framePayload(const std::string& publisher, int n) {
  return publisher + ":" + std::to_string(n);
}

// Per publisher, the frame numbers a subscriber received, in arrival order.
using Received = std::map<std::string, std::vector<int>>;

// Files each frame's number under its publisher: "c1:17" appends 17 to received["c1"]. A failed
// ASSERT leaves only this helper, so the calling thread carries on.
void collect(const std::vector<QueuedFrame>& frames, Received& received) {
  for (const QueuedFrame& frame : frames) {
    const std::string& payload = *frame.payload;
    const size_t colon = payload.rfind(':');
    ASSERT_NE(colon, std::string::npos);
    ASSERT_EQ(payload.substr(0, colon), frame.publisher);
    received[frame.publisher].push_back(std::stoi(payload.substr(colon + 1)));
  }
}

std::unique_ptr<Channel> makeChannel(const std::vector<std::string>& publishers,
                                     const std::vector<std::string>& readers,
                                     uint64_t capacity) {
  auto channel = std::make_unique<Channel>(1, CHANNEL_TYPE_GENERIC,
                                           DATA_TYPE_CUSTOM, capacity);
  test::quietly([&] {
    for (const auto& name : publishers) channel->addPublisher(name);
  });
  // Subscribers are added before anything is published, because a frame queued earlier would not
  // wait for them.
  for (const auto& name : readers) channel->addSubscriber(name);
  return channel;
}

TEST(ChannelConcurrencyTest, BelowCapacityEveryReaderGetsEveryOtherFrameOnce) {
  const std::vector<std::string> clients = {"c0", "c1", "c2", "c3"};
  const std::string watcher = "watcher";  // reads only
  // The 4 * 400 = 1600 frames have to fit within the default capacity, or a slow reader could lose
  // some and the exact comparison below would fail.
  constexpr int kFrames = 400;
  auto channel = makeChannel(clients, {"c0", "c1", "c2", "c3", watcher},
                             Channel::kDefaultCapacity);

  std::atomic<int> publishing(static_cast<int>(clients.size()));
  std::map<std::string, Received> received;
  // Creates every reader's entry before the threads start. Inserting from several threads would
  // race on the map; this way each thread fills only its own entry.
  for (const auto& name : clients) received[name];
  received[watcher];
  std::vector<std::thread> threads;
  for (size_t i = 0; i < clients.size(); ++i) {
    threads.emplace_back([&, i] {
      const std::string& me = clients[i];
      for (int n = 0; n < kFrames; ++n) {
        channel->enqueue(me, framePayload(me, n));
        // Varies the polling per client: c0 takes everything waiting (a maximum of 0 means no
        // limit) at every second frame, while c3 takes at most 3 at every fifth.
        if (n % (i + 2) == 0) {
          collect(channel->dequeue(me, static_cast<uint32_t>(i)), received[me]);
        }
      }
      // Counts this publisher out, then waits for the others. Draining earlier could miss frames
      // that they had yet to enqueue.
      publishing.fetch_sub(1);
      while (publishing.load() > 0) std::this_thread::yield();
      collect(channel->dequeue(me, 0), received[me]);
    });
  }
  threads.emplace_back([&] {
    while (publishing.load() > 0) {
      collect(channel->dequeue(watcher, 7), received[watcher]);
    }
    // The loop can end with frames still queued. The counter reaches zero only after the last
    // enqueue, so this drain gets all the rest.
    collect(channel->dequeue(watcher, 0), received[watcher]);
  });
  for (auto& thread : threads) thread.join();

  std::vector<int> all(kFrames);
  for (int n = 0; n < kFrames; ++n) all[n] = n;
  for (const auto& [reader, by_publisher] : received) {
    for (const auto& publisher : clients) {
      SCOPED_TRACE(reader + " <- " + publisher);
      if (publisher == reader) {
        EXPECT_EQ(by_publisher.count(publisher), 0u);
      } else {
        // Comparing with the full run 0 to 399 rules out loss, duplicates and reordering in one
        // step.
        EXPECT_EQ(by_publisher.at(publisher), all);
      }
    }
  }
  EXPECT_EQ(channel->queueSize(), 0u);
}

TEST(ChannelConcurrencyTest, PastCapacityOnlyTheOldestFramesAreLost) {
  const std::vector<std::string> clients = {"c0", "c1", "c2"};
  constexpr int kFrames = 300;
  constexpr uint64_t kCapacity = 64;
  auto channel = makeChannel(clients, {"c0", "c1", "c2", "watcher"}, kCapacity);

  std::vector<std::thread> publishers;
  for (const auto& name : clients) {
    publishers.emplace_back([&channel, name] {
      for (int n = 0; n < kFrames; ++n) {
        channel->enqueue(name, framePayload(name, n));
      }
    });
  }
  for (auto& thread : publishers) thread.join();
  // Nobody reads during publishing, so of the 3 * 300 = 900 frames just the last 64 remain.
  ASSERT_EQ(channel->queueSize(), kCapacity);

  // Everyone drains at once; each gets the last kCapacity frames in queue
  // order, minus its own.
  std::map<std::string, std::vector<QueuedFrame>> drained;
  for (const auto& name : {"c0", "c1", "c2", "watcher"}) drained[name];
  std::vector<std::thread> readers;
  for (auto& [name, frames] : drained) {
    // Structured bindings cannot be captured directly in C++17, hence the named reference
    // captures. They point at map elements that already exist, and the map itself does not change
    // while the threads run.
    readers.emplace_back([&channel, &name = name, &frames = frames] {
      frames = channel->dequeue(name, 0);
    });
  }
  for (auto& thread : readers) thread.join();
  EXPECT_EQ(channel->queueSize(), 0u);

  // The watcher publishes nothing, so its drain is the complete kept queue and serves as the
  // reference for the other readers.
  const std::vector<QueuedFrame>& kept = drained["watcher"];
  ASSERT_EQ(kept.size(), kCapacity);
  Received by_publisher;
  collect(kept, by_publisher);
  for (const auto& [publisher, numbers] : by_publisher) {
    SCOPED_TRACE(publisher);
    // The kept frames of each publisher are its newest ones, in order.
    for (size_t k = 0; k < numbers.size(); ++k) {
      // If 20 frames of a publisher were kept, the first must be 300 - 20 = 280 and the last 300 -
      // 1 = 299.
      EXPECT_EQ(numbers[k], kFrames - static_cast<int>(numbers.size() - k));
    }
  }
  for (const auto& name : clients) {
    std::vector<std::string> expected;
    for (const QueuedFrame& frame : kept) {
      if (frame.publisher != name) expected.push_back(*frame.payload);
    }
    EXPECT_EQ(test::payloads(drained[name]), expected) << name;
  }
}

TEST(ChannelConcurrencyTest, OverflowWhilePollingNeverDuplicatesOrReorders) {
  const std::vector<std::string> clients = {"c0", "c1"};
  constexpr int kFrames = 2000;
  auto channel = makeChannel(clients, {"c0", "c1", "slow"}, 32);

  std::atomic<int> publishing(2);
  std::map<std::string, Received> received;
  received["c0"];
  received["c1"];
  received["slow"];
  std::vector<std::thread> threads;
  for (const auto& name : clients) {
    threads.emplace_back([&, name] {
      for (int n = 0; n < kFrames; ++n) {
        channel->enqueue(name, framePayload(name, n));
        if (n % 3 == 0) collect(channel->dequeue(name, 5), received[name]);
      }
      publishing.fetch_sub(1);
    });
  }
  // Taking one frame at a time against two publishers and a capacity of 32 lets this reader fall
  // behind and lose frames while it polls.
  threads.emplace_back([&] {
    while (publishing.load() > 0) {
      collect(channel->dequeue("slow", 1), received["slow"]);
    }
  });
  for (auto& thread : threads) thread.join();
  // All threads have been joined, so nothing is added any more and one unlimited drain per reader
  // finishes the job.
  for (const auto& name : {"c0", "c1", "slow"}) {
    collect(channel->dequeue(name, 0), received[name]);
  }

  for (const auto& [reader, by_publisher] : received) {
    for (const auto& [publisher, numbers] : by_publisher) {
      SCOPED_TRACE(reader + " <- " + publisher);
      EXPECT_NE(reader, publisher);
      // Strictly increasing numbers allow gaps from dropped frames but no repeats and no steps
      // back.
      for (size_t k = 1; k < numbers.size(); ++k) {
        ASSERT_LT(numbers[k - 1], numbers[k]);
      }
    }
  }
  EXPECT_EQ(channel->queueSize(), 0u);
}

}  // namespace
}  // namespace kavo
