/*
 * Publishes and polls frames through a ForwarderCore wired to a StatsCollector, then reads the
 * collector's counters to check what was counted and for whom. The fixture joins alice as
 * publisher and carol as subscriber on channel 1 of session 1, and both tests start from that
 * state. A counter pair holds frames published first and frames delivered second. Accepted
 * publishes count for the channel and the publisher, deliveries for the channel and the
 * subscriber; refused requests leave the counters alone.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "config/config.h"
#include "relay/forwarder_core.h"
#include "session/session_manager.h"
#include "stats/stats_collector.h"
#include "support/join_request.h"
#include "support/output_capture.h"
#include "support/wire_views.h"

namespace kavo {
namespace {

using Counts = std::pair<uint64_t, uint64_t>;
using test::joinRequest;
using test::quietly;

// A ForwarderCore with a collector that is never started and writes
// nowhere, so that the counts it was given can be read back.
class ForwarderCoreStatsTest : public ::testing::Test {
 protected:
  ForwarderCoreStatsTest() {
    quietly([&] {
      join(1, "alice", true);
      join(1, "carol", false);
    });
  }
  ~ForwarderCoreStatsTest() override {
    // Resetting in the destructor body keeps the output inside quietly; left to member
    // destruction, it would appear after the body had ended. core_ was given this raw pointer, so
    // it must not be called afterwards.
    quietly([&] { collector_.reset(); });  // prints its stopped line
  }

  void join(uint32_t session, const std::string& name, bool publisher) {
    const JoinSessionRequest request =
        publisher ? joinRequest(session, name, {1}, {})
                  : joinRequest(session, name, {}, {1});
    JoinSessionResponse response;
    core_.joinSession(request, &response);
  }

  PublishFrameResponse publish(const std::string& name) {
    PublishFrameRequest request;
    request.set_session_id(1);
    request.set_channel_id(1);
    request.set_client_name(name);
    PublishFrameResponse response;
    quietly([&] { core_.publishFrame(test::toWire(request), &response); });
    return response;
  }

  SubscribeFrameResponse subscribe(const std::string& name) {
    SubscribeFrameRequest request;
    request.set_session_id(1);
    request.set_channel_id(1);
    request.set_client_name(name);
    SubscribeFrameResponse response = test::poll(core_, request);
    return response;
  }

  SessionManager sessions_;
  StatsSettings settings_;
  // Declared after the sessions it reads and before core_, which takes its raw pointer.
  std::unique_ptr<StatsCollector> collector_ =
      std::make_unique<StatsCollector>(sessions_, nullptr, settings_);
  ForwarderCore core_{sessions_, collector_.get()};
};

TEST_F(ForwarderCoreStatsTest, CountsAcceptedPublishesAndEachDelivery) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(publish("alice").success());
  ASSERT_FALSE(publish("carol").success());  // not a publisher: not counted
  EXPECT_EQ(collector_->readChannelCounters(1, 1), Counts(3, 0));
  EXPECT_EQ(collector_->readClientCounters(1, "alice", 1), Counts(3, 0));
  EXPECT_EQ(collector_->readClientCounters(1, "carol", 1), Counts(0, 0));

  EXPECT_EQ(subscribe("carol").frames_size(), 3);
  // The first poll drained the queue, so this one is empty. The delivered count stays at 3, which
  // shows that frames are counted and not polls.
  EXPECT_EQ(subscribe("carol").frames_size(), 0);
  EXPECT_EQ(collector_->readChannelCounters(1, 1), Counts(3, 3));
  EXPECT_EQ(collector_->readClientCounters(1, "carol", 1), Counts(0, 3));
}

TEST_F(ForwarderCoreStatsTest, FailedLookupsCountNothing) {
  PublishFrameRequest request;
  request.set_session_id(9);
  request.set_channel_id(1);
  request.set_client_name("alice");
  PublishFrameResponse response;
  quietly([&] { core_.publishFrame(test::toWire(request), &response); });
  SubscribeFrameRequest missing;
  missing.set_session_id(1);
  missing.set_channel_id(4);
  missing.set_client_name("carol");
  SubscribeFrameResponse none = test::poll(core_, missing);
  EXPECT_EQ(collector_->readChannelCounters(9, 1), Counts(0, 0));
  EXPECT_EQ(collector_->readChannelCounters(1, 4), Counts(0, 0));
  // The existing channel is checked too, so a failed request cannot be booked under a channel it
  // did not name.
  EXPECT_EQ(collector_->readChannelCounters(1, 1), Counts(0, 0));
}

}  // namespace
}  // namespace kavo
