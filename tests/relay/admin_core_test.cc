/*
 * Exercises the watching of live frames from the bottom up: first the bounded queue of a single
 * watcher, then the hub that spreads published frames over the watchers, then the admin calls on
 * top of both. AdminCore::watch blocks its caller and hands frames to a callback, so most tests
 * run it on a WatchThread while the test's own thread publishes. A watcher sees only what is
 * published after it has registered, so these tests call awaitWatchers before they publish or
 * remove a session. The last test covers listing sessions and unsubscribing, which answer
 * directly.
 */
#include "relay/admin_core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/forwarder_core.h"
#include "relay/session_watcher.h"
#include "relay/watch_hub.h"
#include "support/join_request.h"
#include "support/output_capture.h"
#include "support/wire_views.h"

namespace kavo {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

std::shared_ptr<const std::string> frameBytes(const std::string& text) {
  return std::make_shared<const std::string>(text);
}

TEST(SessionWatcherTest, FullQueueDropsTheOldestAndTheNextSaysHowMany) {
  // All five frames have the same publisher and one character of payload, so each costs the same,
  // and the limits below can be given as multiples of one frame.
  const uint64_t one = SessionWatcher::charge("alice", "1");
  // Two limits apply: the watcher's own max_bytes and the account that can be shared with others.
  // With room for two frames, 1 to 3 are dropped and 4 and 5 stay; an account of one and a half
  // frames keeps only 5.
  struct Case {
    const char* name;
    uint64_t max_bytes;
    uint64_t account_limit;  // 0: no account
    std::vector<std::string> kept;
    uint64_t lost;
  } cases[] = {
      {"two fit the tap", 2 * one, 0, {"4", "5"}, 3},
      {"one fits the server's account", 10 * one, one + one / 2, {"5"}, 4},
      {"everything fits", 10 * one, 10 * one, {"1", "2", "3", "4", "5"}, 0},
      {"not even one fits", one - 1, 0, {}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto account = c.account_limit == 0
                       ? nullptr
                       : std::make_shared<QueueByteAccount>(c.account_limit);
    SessionWatcher watcher(1, {}, c.max_bytes, account);
    for (const char* text : {"1", "2", "3", "4", "5"}) {
      watcher.offer(7, "alice", frameBytes(text));
    }
    // Dropped frames must have returned their bytes, so the account is charged for exactly the
    // frames still queued.
    if (account) EXPECT_EQ(account->used(), c.kept.size() * one);
    std::vector<std::string> taken;
    uint64_t lost = 0;
    while (auto item = watcher.take()) {
      taken.push_back(*item->payload);
      // A loss is reported on a frame that is taken later, so adding up lost_before over all taken
      // frames gives the whole number dropped.
      lost += item->lost_before;
      EXPECT_EQ(item->channel_id, 7u);
      EXPECT_EQ(item->publisher, "alice");
    }
    EXPECT_EQ(taken, c.kept);
    // When no frame fits, no item is left to carry the count, so there is nothing to compare the 5
    // lost frames with.
    if (!c.kept.empty()) EXPECT_EQ(lost, c.lost);
    if (account) EXPECT_EQ(account->used(), 0u);
  }
}

TEST(SessionWatcherTest, CloseGivesTheBytesBackAndWakesTheReader) {
  auto account = std::make_shared<QueueByteAccount>(1 << 20);
  int woken = 0;
  SessionWatcher watcher(1, {}, 1 << 20, account);
  watcher.setReadyListener([&] { ++woken; });
  watcher.offer(7, "alice", frameBytes("1"));
  EXPECT_EQ(woken, 1);
  EXPECT_GT(account->used(), 0u);
  // The queued frame is discarded, not kept for a last read: its bytes go back to the account at
  // once and take() finds nothing. The listener runs once more, so a sleeping reader learns of the
  // end.
  watcher.close(/*session_gone=*/true);
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(account->used(), 0u);
  EXPECT_TRUE(watcher.sessionGone());
  EXPECT_FALSE(watcher.take().has_value());
  // An offer after the close must charge nothing, since no reader will come to give the bytes
  // back.
  watcher.offer(7, "alice", frameBytes("2"));
  EXPECT_EQ(account->used(), 0u);
}

TEST(WatchHubTest, RefusesTapsBeyondItsLimitsAndEndsThoseOfARemovedSession) {
  WatchLimits limits;
  // With 2 per session and 3 in total, a and b fill session 1 and c fills the server, so session 3
  // is refused although it has no watcher of its own.
  limits.max_per_session = 2;
  limits.max_total = 3;
  WatchHub hub(limits);
  auto a = hub.watch(1, {});
  auto b = hub.watch(1, {});
  EXPECT_EQ(hub.watch(1, {}), nullptr);  // the session's limit
  auto c = hub.watch(2, {});
  EXPECT_EQ(hub.watch(3, {}), nullptr);  // the server's limit
  // Closes a and b and takes them off the count, which falls from 3 to 1; c belongs to session 2
  // and stays open.
  hub.sessionRemoved(1);
  EXPECT_TRUE(a->sessionGone());
  EXPECT_TRUE(b->sessionGone());
  EXPECT_FALSE(c->closed());
  EXPECT_EQ(hub.watcherCount(), 1u);
  hub.unwatch(a);  // already gone: counted once
  EXPECT_EQ(hub.watcherCount(), 1u);
  // The removal freed both places of session 1, so the same number can be watched again.
  EXPECT_NE(hub.watch(1, {}), nullptr);
}

TEST(WatchHubTest, OffersFramesOnlyToWatchersOfTheSessionAndChannel) {
  WatchHub hub;
  auto all = hub.watch(1, {});
  // An empty channel list, as used for the other two, stands for every channel of the session.
  auto only_two = hub.watch(1, {2});
  auto other = hub.watch(9, {});
  EXPECT_EQ(hub.watcherCount(), 3u);
  auto bytes = std::make_shared<const std::string>("f");
  hub.publish(1, 1, "a", bytes);
  hub.publish(1, 2, "a", bytes);
  // A wait of 0ms returns at once, which works here because publish has already queued the frames
  // when it returns.
  EXPECT_EQ(all->next(0ms)->channel_id, 1u);
  EXPECT_EQ(all->next(0ms)->channel_id, 2u);
  EXPECT_EQ(only_two->next(0ms)->channel_id, 2u);
  EXPECT_FALSE(only_two->next(0ms).has_value());
  EXPECT_FALSE(other->next(0ms).has_value());

  hub.unwatch(all);
  hub.unwatch(all);  // twice is harmless
  EXPECT_EQ(hub.watcherCount(), 2u);
  // The caller still holds the watcher after unwatch, but the hub no longer offers it frames.
  hub.publish(1, 1, "a", bytes);
  EXPECT_FALSE(all->next(0ms).has_value());
}

// An AdminCore and a ForwarderCore sharing one session manager and one hub,
// so frames are published exactly as the server does.
class AdminCoreTest : public ::testing::Test {
 protected:
  void join(uint32_t session, const std::string& name,
            std::vector<uint32_t> publish, std::vector<uint32_t> subscribe) {
    const JoinSessionRequest request =
        test::joinRequest(session, name, publish, subscribe);
    JoinSessionResponse response;
    forwarder_.joinSession(request, &response);
    ASSERT_TRUE(response.success());
  }
  void publish(uint32_t session, uint32_t channel, const std::string& name,
               uint64_t sequence) {
    PublishFrameRequest request;
    request.set_session_id(session);
    request.set_channel_id(channel);
    request.set_client_name(name);
    request.mutable_frame()->set_sequence(sequence);
    PublishFrameResponse response;
    forwarder_.publishFrame(test::toWire(request), &response);
    ASSERT_TRUE(response.success());
  }
  // Polls once as the given client and returns the sequence numbers in the order received. This
  // really takes the frames, so a second call does not return them again.
  std::vector<uint64_t> take(uint32_t session, uint32_t channel,
                             const std::string& name) {
    SubscribeFrameRequest request;
    request.set_session_id(session);
    request.set_channel_id(channel);
    request.set_client_name(name);
    SubscribeFrameResponse response = test::poll(forwarder_, request);
    std::vector<uint64_t> sequences;
    for (const DataFrame& frame : response.frames()) {
      sequences.push_back(frame.sequence());
    }
    return sequences;
  }
  // Waits (generously) until the hub has `count` watchers.
  void awaitWatchers(size_t count) {
    // The watcher registers on another thread, so its moment is unknown. The deadline turns a
    // watch that never starts into a failed assertion instead of a hanging test.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (hub_.watcherCount() != count &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(hub_.watcherCount(), count);
  }

  // Holds the console lines of the whole test; declared first, so it ends
  // after every object that prints.
  test::OutputCapture quiet_;
  // The order of these members matters: each core is built from objects declared above it, and
  // since destruction runs in reverse, both cores go before the manager, the hub and the registry
  // they were given.
  SessionManager sessions_;
  WatchHub hub_;
  ForwarderCore forwarder_{sessions_, nullptr, &hub_};
  StreamRegistry streams_;
  AdminCore admin_{sessions_, hub_, streams_, 10ms};
};

// Collects watched frames on its own thread until told to stop.
class WatchThread {
 public:
  // The request is copied into the thread, but the AdminCore is held by reference and must outlive
  // this object. Once stop_after frames have arrived the callback returns false, which watch
  // treats as a failed write; tests that do not want that pass 100.
  WatchThread(AdminCore& admin, WatchSessionRequest request, size_t stop_after)
      : thread_([&admin, request, stop_after, this] {
          end_ = admin.watch(
              request, [this] { return cancelled_.load(); },
              [this, stop_after](const WatchedFrame& frame) {
                std::lock_guard<std::mutex> lock(mutex_);
                frames_.push_back(frame);
                changed_.notify_all();
                return frames_.size() < stop_after;
              });
        }) {}
  // Cancelling must come before the join, or a watch with no other reason to end would block the
  // destructor for good.
  ~WatchThread() {
    cancelled_ = true;
    thread_.join();
  }
  // Returns a copy made under the lock, since the thread may still be adding frames. After 30
  // seconds it returns whatever has arrived, so the caller has to check the size.
  std::vector<WatchedFrame> awaitFrames(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return frames_.size() >= count; });
    return frames_;
  }
  // Does not cancel: it waits for the watch to end by itself, so use it only where something ends
  // it. Reading end_ is sound only after the join.
  AdminCore::WatchEnd finish() {
    thread_.join();
    // The destructor joins again, and joining a thread twice throws, so an empty one takes the
    // place of the finished one.
    thread_ = std::thread([] {});
    return end_;
  }

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<WatchedFrame> frames_;
  AdminCore::WatchEnd end_ = AdminCore::WatchEnd::kCancelled;
  // Must stay the last member: the thread starts during construction and at once uses the mutex,
  // the list and the flag above.
  std::thread thread_;
};

TEST_F(AdminCoreTest, WatcherSeesEveryFrameWithoutTakingAnyFromSubscribers) {
  join(1, "alice", {1, 2}, {});
  join(1, "bob", {}, {1, 2});
  WatchSessionRequest request;
  request.set_session_id(1);
  request.add_channel_ids(2);
  WatchThread watcher(admin_, request, 100);
  awaitWatchers(1);
  // Sent on a channel that is not watched, and sent first: if the filter failed, this frame with
  // sequence 10 would be the first one received.
  publish(1, 1, "alice", 10);
  publish(1, 2, "alice", 20);
  publish(1, 2, "alice", 21);

  const auto frames = watcher.awaitFrames(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].channel_id(), 2u);
  EXPECT_EQ(frames[0].publisher(), "alice");
  EXPECT_EQ(frames[0].frame().sequence(), 20u);
  EXPECT_EQ(frames[1].frame().sequence(), 21u);
  EXPECT_EQ(frames[1].frames_lost(), 0u);
  // bob still gets everything, and the queue empties as usual behind him.
  EXPECT_THAT(take(1, 1, "bob"), ElementsAre(10));
  EXPECT_THAT(take(1, 2, "bob"), ElementsAre(20, 21));
  // bob is the only subscriber, so once he has taken both frames nothing holds them. A watcher
  // that counted as a subscriber would leave the queue at 2.
  EXPECT_EQ(sessions_.findChannel(1, 2)->queueSize(), 0u);
}

TEST_F(AdminCoreTest, WatchEnds) {
  WatchSessionRequest request;
  request.set_session_id(1);
  // This call can run without a thread, because an unknown session makes watch return at once.
  EXPECT_EQ(admin_.watch(
                request, [] { return false; },
                [](const WatchedFrame&) { return true; }),
            AdminCore::WatchEnd::kSessionNotFound);

  join(1, "alice", {1}, {});
  {
    WatchThread stops_writing(admin_, request, 1);
    awaitWatchers(1);
    publish(1, 1, "alice", 1);
    // The limit of 1 makes the callback refuse further frames after the first, and that ends the
    // watch.
    EXPECT_EQ(stops_writing.finish(), AdminCore::WatchEnd::kWriteFailed);
  }
  // No waiting is needed: finish has joined the thread, so watch has returned and must have taken
  // its watcher off the hub.
  EXPECT_EQ(hub_.watcherCount(), 0u);
  {
    WatchThread cancelled(admin_, request, 100);
    awaitWatchers(1);
  }  // the destructor cancels
  EXPECT_EQ(hub_.watcherCount(), 0u);
}

TEST_F(AdminCoreTest, WatchEndsWhenTheSessionIsRemoved) {
  // A manager of its own, because the fixture's one has no clock that can be held still. The hub
  // is still the fixture's, so awaitWatchers works here too.
  SessionManager sessions([] { return int64_t{0}; });
  AdminCore admin(sessions, hub_, streams_, 10ms);
  ASSERT_TRUE(sessions.joinSession(test::joinRequest(3, "idle")).success());
  WatchSessionRequest request;
  request.set_session_id(3);
  WatchThread watcher(admin, request, 100);
  // Without this wait the session could be removed before the watch begins, which would then end
  // as kSessionNotFound.
  awaitWatchers(1);
  // Everything is idle against a clock standing at 0 and a timeout of -1.
  sessions.startCleanupThread(-1, 0);
  EXPECT_EQ(watcher.finish(), AdminCore::WatchEnd::kSessionGone);
  sessions.stopCleanupThread();
}

TEST_F(AdminCoreTest, ListAndUnsubscribeAnswerInTheirMessages) {
  join(1, "alice", {1}, {});
  join(1, "bob", {}, {1});
  join(2, "carol", {5}, {});
  publish(1, 1, "alice", 1);
  publish(1, 1, "alice", 2);

  ListSessionsResponse all;
  // A request without a session id lists every session; the later one with id 2 returns just that
  // session.
  admin_.listSessions(ListSessionsRequest(), &all);
  ASSERT_EQ(all.sessions_size(), 2);
  // Positions are used from here on, so the test relies on session 1 coming before session 2, and
  // alice before bob.
  const ChannelState& channel = all.sessions(0).channels(0);
  EXPECT_EQ(channel.queue_size(), 2u);
  EXPECT_EQ(channel.frames_published(), 2u);
  ASSERT_EQ(channel.subscribers_size(), 1);
  EXPECT_EQ(channel.subscribers(0).client_name(), "bob");
  EXPECT_EQ(channel.subscribers(0).backlog(), 2u);
  EXPECT_THAT(all.sessions(0).clients(1).subscribe_channels(), ElementsAre(1));

  ListSessionsRequest one;
  one.set_session_id(2);
  ListSessionsResponse only;
  admin_.listSessions(one, &only);
  ASSERT_EQ(only.sessions_size(), 1);
  EXPECT_EQ(only.sessions(0).session_id(), 2u);

  UnsubscribeRequest request;
  request.set_session_id(1);
  request.set_channel_id(1);
  request.set_client_name("bob");
  UnsubscribeResponse done;
  admin_.unsubscribe(request, &done);
  EXPECT_TRUE(done.success());
  EXPECT_EQ(done.error(), "");
  // bob was the only subscriber and had taken nothing, so his leaving releases both queued frames.
  EXPECT_EQ(done.frames_released(), 2u);
  UnsubscribeResponse again;
  // Unsubscribing twice is an error for the caller, unlike unwatch on the hub, where a repeat
  // passes silently.
  admin_.unsubscribe(request, &again);
  EXPECT_FALSE(again.success());
  EXPECT_EQ(again.error(), "Client not subscribed to channel");
}

}  // namespace
}  // namespace kavo
