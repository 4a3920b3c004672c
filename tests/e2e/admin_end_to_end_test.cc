// KavoAdmin against the real server binary, through the client library's
// AdminClient.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/admin_client.h"
#include "e2e/relay_test_server.h"

namespace kavo::test {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// The tests use separate session ids (10, 20 and 30), so members and frames of one cannot disturb
// the counts of another on the same server.
class AdminEndToEndTest : public SharedServerTest {
 protected:
  // Expects exactly one session for the id. Otherwise it records a failure and returns an empty
  // state, so the caller's own size checks stop the test before it indexes into missing entries.
  SessionState session(uint32_t id) {
    ListSessionsResponse response;
    const ClientStatus status = admin_.listSessions(id, &response);
    EXPECT_TRUE(status.ok()) << status.toString();
    if (response.sessions_size() != 1) {
      ADD_FAILURE() << "session " << id << " not listed";
      return SessionState();
    }
    return response.sessions(0);
  }

  // Initialised while the fixture is constructed, before SetUp runs, so server_ must already exist
  // and know its port by then.
  AdminClient admin_{"127.0.0.1:" + std::to_string(server_->port()), 30s};
};

TEST_F(AdminEndToEndTest, ListSessionsShowsBacklogsAndCapacityDrops) {
  ASSERT_TRUE(server_->join(10, "pub", {1}, {}).success());
  ASSERT_TRUE(server_->join(10, "fast", {}, {1}).success());
  ASSERT_TRUE(server_->join(10, "slow", {}, {1}).success());
  // 10003 frames through a 10000-frame queue: the three oldest are dropped.
  constexpr int kFrames = 10003;
  // The four threads draw numbers from one counter, so each of 1 to 10003 is published once and a
  // thread stops at its first number above that. Arrival order is not fixed, which is why the test
  // checks counts and not sequences.
  std::atomic<int> next{1};
  std::vector<std::thread> publishers;
  for (int t = 0; t < 4; ++t) {
    publishers.emplace_back([&] {
      for (int i = next++; i <= kFrames; i = next++) {
        // The result is not looked at here; the frames_published check below shows whether all
        // frames were counted.
        server_->publish(10, 1, "pub", static_cast<uint64_t>(i));
      }
    });
  }
  for (std::thread& thread : publishers) thread.join();
  // "fast" takes 9000 of the 10000 frames left and keeps a backlog of 1000. "slow" reads nothing,
  // so its backlog holds the whole queue at 10000.
  ASSERT_EQ(server_->subscribe(10, 1, "fast", 9000).frames_size(), 9000);

  const SessionState state = session(10);
  EXPECT_EQ(state.session_id(), 10u);
  EXPECT_GT(state.created_at_us(), 0);
  EXPECT_GE(state.last_activity_us(), state.created_at_us());
  ASSERT_EQ(state.clients_size(), 3);
  // Clients are listed by name, not in the order they joined, which was pub, fast, slow.
  EXPECT_EQ(state.clients(0).client_name(), "fast");
  EXPECT_EQ(state.clients(1).client_name(), "pub");
  EXPECT_THAT(state.clients(1).publish_channels(), ElementsAre(1));
  ASSERT_EQ(state.channels_size(), 1);
  const ChannelState& channel = state.channels(0);
  EXPECT_EQ(channel.queue_size(), 10000u);
  EXPECT_EQ(channel.frames_published(), uint64_t{kFrames});
  EXPECT_EQ(channel.frames_dropped(), 3u);
  EXPECT_EQ(channel.frames_delivered(), 9000u);
  EXPECT_THAT(channel.publishers(), ElementsAre("pub"));
  ASSERT_EQ(channel.subscribers_size(), 2);
  EXPECT_EQ(channel.subscribers(0).client_name(), "fast");
  EXPECT_EQ(channel.subscribers(0).backlog(), 1000u);
  EXPECT_EQ(channel.subscribers(1).client_name(), "slow");
  EXPECT_EQ(channel.subscribers(1).backlog(), 10000u);
}

// Collects a watch on its own thread.
class Watch {
 public:
  // Starts watching at once. The AdminClient is held by reference and must outlive this object,
  // while the session and channels are copied into the thread. The second callback lets the
  // destructor or finish end a watch that would otherwise stay open.
  Watch(AdminClient& admin, uint32_t session, std::vector<uint32_t> channels)
      : thread_([&admin, session, channels, this] {
          status_ = admin.watch(
              session, channels,
              [this](const WatchedFrame& frame) {
                std::lock_guard<std::mutex> lock(mutex_);
                frames_.push_back(frame);
                changed_.notify_all();
                return true;
              },
              [this] { return stop_.load(); });
        }) {}
  // Joins without checking, which is valid because thread_ is joinable even after finish.
  ~Watch() {
    stop_ = true;
    thread_.join();
  }
  // Returns a copy of what has arrived once there are count frames or 30 seconds have passed, so
  // callers must check the size. A count of 0 gives a snapshot without waiting.
  std::vector<WatchedFrame> await(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return frames_.size() >= count; });
    return frames_;
  }
  ClientStatus finish() {
    stop_ = true;
    thread_.join();
    // An idle thread takes the place of the joined one so that the destructor can join again;
    // joining a thread that is not joinable throws.
    thread_ = std::thread([] {});
    // Needs no lock: the watch thread wrote the status before the join returned.
    return status_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<WatchedFrame> frames_;
  ClientStatus status_;
  // Must stay the last member. Members are constructed in declaration order, and the thread uses
  // the others as soon as it starts.
  std::thread thread_;
};

TEST_F(AdminEndToEndTest, WatcherSeesEveryFrameWhileSubscribersGetTheirs) {
  ASSERT_TRUE(server_->join(20, "pub", {1, 2}, {}).success());
  ASSERT_TRUE(server_->join(20, "sub", {}, {1, 2}).success());
  Watch all(admin_, 20, {});
  Watch second(admin_, 20, {2});
  // The watch is registered when the server has taken the call; a frame
  // published before then is not seen, so publish until the first arrives.
  uint64_t sequence = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (all.await(0).empty() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(server_->publish(20, 1, "pub", ++sequence).success());
    std::this_thread::sleep_for(10ms);
  }
  // Frames published before the watch was registered are missing, so the first one seen need not
  // be 1.
  const uint64_t first_seen = all.await(1).at(0).frame().sequence();
  ASSERT_TRUE(server_->publish(20, 2, "pub", 1000).success());
  ASSERT_TRUE(server_->publish(20, 1, "pub", 1001).success());

  // Everything from the first seen frame to the last of the loop, plus frames 1000 and 1001. If
  // the loop ended at 5 and the watch began with 3, that is 3 + 2 = 5 frames.
  const uint64_t expected = sequence - first_seen + 1 + 2;
  const std::vector<WatchedFrame> seen = all.await(expected);
  ASSERT_EQ(seen.size(), expected);
  EXPECT_EQ(seen[seen.size() - 2].channel_id(), 2u);
  EXPECT_EQ(seen[seen.size() - 2].frame().sequence(), 1000u);
  EXPECT_EQ(seen.back().publisher(), "pub");
  EXPECT_EQ(seen.back().frame().sequence(), 1001u);
  for (const WatchedFrame& frame : seen) EXPECT_EQ(frame.frames_lost(), 0u);
  const std::vector<WatchedFrame> only_two = second.await(1);
  ASSERT_EQ(only_two.size(), 1u);
  EXPECT_EQ(only_two[0].frame().sequence(), 1000u);

  // The subscriber still receives every frame, once, and the queue empties
  // behind it as before.
  const std::vector<uint64_t> one = sequences(server_->subscribe(20, 1, "sub"));
  // "sub" joined before the first publish, so it also gets frames the watcher missed: all those
  // from the loop and 1001. Frame 1000 went to channel 2.
  ASSERT_EQ(one.size(), sequence + 1);
  EXPECT_EQ(one.back(), 1001u);
  EXPECT_THAT(sequences(server_->subscribe(20, 2, "sub")), ElementsAre(1000));
  EXPECT_EQ(server_->channelInfo(20, 1).channels(0).queue_size(), 0u);
  EXPECT_TRUE(sequences(server_->subscribe(20, 1, "sub")).empty());
  EXPECT_TRUE(all.finish().ok());
}

TEST_F(AdminEndToEndTest, WatchingAMissingSessionIsNotFound) {
  // Neither callback ever asks to stop, so the call can end only through the server's refusal.
  const ClientStatus status = admin_.watch(
      999, {}, [](const WatchedFrame&) { return true; }, [] { return false; });
  EXPECT_EQ(status.code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(AdminEndToEndTest, UnsubscribeFreesTheQueue) {
  ASSERT_TRUE(server_->join(30, "pub", {1}, {}).success());
  ASSERT_TRUE(server_->join(30, "once", {}, {1}).success());
  for (uint64_t i = 1; i <= 5; ++i) {
    ASSERT_TRUE(server_->publish(30, 1, "pub", i).success());
  }
  EXPECT_EQ(server_->channelInfo(30, 1).channels(0).queue_size(), 5u);

  UnsubscribeResponse response;
  ASSERT_TRUE(admin_.unsubscribe(30, 1, "once", &response).ok());
  // "once" was the only subscriber, so nobody else still needs the five frames and all are
  // released.
  EXPECT_EQ(response.frames_released(), 5u);
  const ChannelInfo info = server_->channelInfo(30, 1).channels(0);
  EXPECT_EQ(info.queue_size(), 0u);
  EXPECT_EQ(info.subscriber_count(), 0u);
  EXPECT_TRUE(server_->subscribe(30, 1, "once").frames().empty());

  // Repeating the call is refused with an application error and is not treated as a silent
  // success.
  const ClientStatus again = admin_.unsubscribe(30, 1, "once", &response);
  EXPECT_TRUE(again.isApplication());
  EXPECT_EQ(again.message(), "Client not subscribed to channel");
  EXPECT_EQ(admin_.unsubscribe(31, 1, "once", &response).message(),
            "Session not found");
}

}  // namespace
}  // namespace kavo::test
