/*
 * Calls the handlers through test::ServedRelay with a null context and checks the console lines,
 * the responses and the recorded statistics. The first tests run without statistics;
 * KavoForwarderImplStatsTest turns them on, with the database in a temporary directory. Building a
 * service prints, and so does destroying one with statistics, so both steps run inside
 * captureOutput() or quietly(). The database is read after the service is gone.
 */
#include "service/kavo_forwarder_impl.h"
#include "service/served_relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/database_reader.h"
#include "support/join_request.h"
#include "support/output_capture.h"
#include "support/test_process.h"

namespace kavo {
namespace {

using test::CapturedOutput;
using test::captureOutput;
using test::joinRequest;
using test::quietly;
using test::Row;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(KavoForwarderImplTest, PrintsModeAndCleanupLines) {
  struct Case {
    const char* name;
    int32_t idle;
    int32_t interval;
    bool cleanup;
    const char* out;
  };
  // The idle timeout has a floor of 10 seconds: 3 and 0 both come out as 10s, while 600 stays. The
  // check interval has none and is printed as given, even as 0s.
  const Case cases[] = {
      {"defaults", 600, 60, true,
       "⚡ Pure forward mode (no stats recording)\n"
       "🧹 Session cleanup enabled (idle timeout: 600s, check interval: "
       "60s)\n"},
      {"idle below the floor", 3, 5, true,
       "⚡ Pure forward mode (no stats recording)\n"
       "🧹 Session cleanup enabled (idle timeout: 10s, check interval: "
       "5s)\n"},
      {"zero idle and zero interval", 0, 0, true,
       "⚡ Pure forward mode (no stats recording)\n"
       "🧹 Session cleanup enabled (idle timeout: 10s, check interval: "
       "0s)\n"},
      {"cleanup disabled", 600, 60, false,
       "⚡ Pure forward mode (no stats recording)\n"
       "⏸️  Session cleanup disabled\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.session.idle_timeout_seconds = c.idle;
    config.session.cleanup_check_interval_seconds = c.interval;
    config.session.enable_session_cleanup = c.cleanup;
    std::unique_ptr<test::ServedRelay> service;
    CapturedOutput built = captureOutput(
        [&] { service = std::make_unique<test::ServedRelay>(config); });
    EXPECT_EQ(built.out, c.out);
    EXPECT_EQ(built.err, "");
    // The config leaves statistics at their default, which is off.
    EXPECT_FALSE(service->statsEnabled());
    // Without statistics the destructor prints nothing, whether or not cleanup was enabled.
    CapturedOutput destroyed = captureOutput([&] { service.reset(); });
    EXPECT_EQ(destroyed.out, "");
  }
}

// Every handler answers status OK and never reads its (null) context.
TEST(KavoForwarderImplTest, HandlersAnswerOkForApplicationFailures) {
  Config config;
  // With cleanup off, nothing removes session 1 between the calls below.
  config.session.enable_session_cleanup = false;
  std::unique_ptr<test::ServedRelay> service;
  quietly([&] { service = std::make_unique<test::ServedRelay>(config); });

  // The one session in this test: alice publishes channel 1 in session 1. The calls below miss it
  // in different ways, by a session nobody joined or by a channel nobody opened, and the failure
  // shows in the response's error while the status stays OK.
  const JoinSessionRequest join = joinRequest(1, "alice", {1});
  JoinSessionResponse joined;
  quietly(
      [&] { EXPECT_TRUE(service->JoinSession(nullptr, &join, &joined).ok()); });
  EXPECT_TRUE(joined.success());

  PublishFrameRequest publish;
  publish.set_session_id(2);
  PublishFrameResponse published;
  quietly([&] {
    EXPECT_TRUE(service->PublishFrame(nullptr, &publish, &published).ok());
  });
  EXPECT_EQ(published.error(), "Session not found");

  SubscribeFrameRequest subscribe;
  subscribe.set_session_id(1);
  subscribe.set_channel_id(5);
  SubscribeFrameResponse subscribed;
  EXPECT_TRUE(service->SubscribeFrame(nullptr, &subscribe, &subscribed).ok());
  EXPECT_EQ(subscribed.error(), "Channel not found");

  // This one succeeds, since alice's join opened channel 1; no client name is needed for it.
  RequestIFrameRequest iframe;
  iframe.set_session_id(1);
  iframe.set_channel_id(1);
  RequestIFrameResponse iframed;
  EXPECT_TRUE(service->RequestIFrame(nullptr, &iframe, &iframed).ok());
  EXPECT_TRUE(iframed.success());

  GetChannelInfoRequest info;
  info.set_session_id(3);
  GetChannelInfoResponse informed;
  EXPECT_TRUE(service->GetChannelInfo(nullptr, &info, &informed).ok());
  EXPECT_EQ(informed.error(), "Session not found");

  // Left at its defaults, so the session id is 0, which nobody joined.
  SendAckRequest ack;
  SendAckResponse acked;
  EXPECT_TRUE(service->SendAck(nullptr, &ack, &acked).ok());
  EXPECT_EQ(acked.error(), "Session not found");

  quietly([&] { service.reset(); });
}

class KavoForwarderImplStatsTest : public ::testing::Test {
 protected:
  KavoForwarderImplStatsTest() {
    config_.stats.enable_stats = true;
    // The directory does not exist yet, so the service has to create it before it can open the
    // database.
    config_.stats.db_dir = dir_.file("stats");
    config_.stats.stats_interval_seconds = 1;
    config_.stats.console_output = false;
    config_.session.idle_timeout_seconds = 30;
    config_.session.cleanup_check_interval_seconds = 2;
  }

  std::string databasePath() const {
    return config_.stats.db_dir + "/" + config_.stats.db_name;
  }

  // The channels are the same for each caller, publishing 1 and 2 and subscribing to 3, so a
  // recorded join reads "[1,2],[3]". The name and control mode are what a test varies.
  JoinSessionResponse join(test::ServedRelay& service, uint32_t session,
                           const std::string& name,
                           const std::string& control_mode) {
    JoinSessionRequest request = joinRequest(session, name, {1, 2}, {3});
    request.set_control_mode(control_mode);
    JoinSessionResponse response;
    quietly([&] { service.JoinSession(nullptr, &request, &response); });
    return response;
  }

  test::TempDir dir_;
  Config config_;
};

TEST_F(KavoForwarderImplStatsTest, StartsAndStopsStatisticsInOrder) {
  std::unique_ptr<test::ServedRelay> service;
  CapturedOutput built = captureOutput(
      [&] { service = std::make_unique<test::ServedRelay>(config_); });
  // The whole text is compared, so it also fixes the order: the database is ready before the
  // collector that writes to it starts, and cleanup comes last.
  EXPECT_EQ(built.out,
            "📊 Stats recording enabled\n"
            "✅ Stats database initialized: " +
                databasePath() +
                "\n"
                "📊 Stats collector started (interval: 1s)\n"
                "🧹 Session cleanup enabled (idle timeout: 30s, check "
                "interval: 2s)\n");
  EXPECT_EQ(built.err, "");
  EXPECT_TRUE(service->statsEnabled());
  CapturedOutput destroyed = captureOutput([&] { service.reset(); });
  // The collector is the one part that prints when it stops; cleanup ends without a line.
  EXPECT_EQ(destroyed.out, "📊 Stats collector stopped\n");
}

TEST_F(KavoForwarderImplStatsTest, FallsBackToPureForwardingWithoutDatabase) {
  // db_dir below a regular file cannot be created.
  config_.stats.db_dir = dir_.write("blocker", "x") + "/stats";
  std::unique_ptr<test::ServedRelay> service;
  CapturedOutput built = captureOutput(
      [&] { service = std::make_unique<test::ServedRelay>(config_); });
  // A failed database leaves out the "initialized" and "collector started" lines, but cleanup is
  // set up as usual. "Stats recording enabled" still appears because it is printed before the
  // attempt.
  EXPECT_EQ(built.out,
            "📊 Stats recording enabled\n"
            "🧹 Session cleanup enabled (idle timeout: 30s, check interval: "
            "2s)\n");
  // The text after the colon depends on the system, so just the fixed beginning and the last line
  // are checked.
  EXPECT_THAT(built.err, HasSubstr("Database initialization error: "));
  EXPECT_THAT(built.err, testing::EndsWith(
                             "⚠️  Failed to initialize stats storage\n"));
  // statsEnabled() tells what is running, not what the config asked for: enable_stats is still
  // true here.
  EXPECT_FALSE(service->statsEnabled());

  // Requests still work and nothing is counted or written.
  EXPECT_TRUE(join(*service, 1, "alice", "").success());
  CapturedOutput destroyed = captureOutput([&] { service.reset(); });
  // No collector was started, so none may report that it stopped.
  EXPECT_THAT(destroyed.out, Not(HasSubstr("Stats collector")));
}

TEST_F(KavoForwarderImplStatsTest, EveryJoinIsRecordedRefusedOnesToo) {
  std::unique_ptr<test::ServedRelay> service;
  quietly([&] { service = std::make_unique<test::ServedRelay>(config_); });
  EXPECT_TRUE(join(*service, 4, "alice", "").success());
  // Apart from the name, the control mode is all that differs from alice's accepted join, so it
  // must be what gets bob refused.
  EXPECT_FALSE(join(*service, 4, "bob", "sync").success());
  // The apostrophe would end a string early in an SQL statement pasted together from text, so the
  // name has to come back unchanged. Joining without channels also shows how empty lists are
  // stored.
  const JoinSessionRequest bare = joinRequest(5, "o'neil");
  JoinSessionResponse response;
  quietly([&] { service->JoinSession(nullptr, &bare, &response); });
  quietly([&] { service.reset(); });

  // Ordering by id gives the joins in the order they were recorded. The publish_channels column
  // holds both lists, the published channels first and the subscribed ones after the comma. Bob's
  // row has the event type "join" like the others, so the refusal does not show in these columns.
  EXPECT_THAT(test::DatabaseReader(databasePath())
                  .rows("SELECT event_type, session_id, client_name, "
                        "publish_channels FROM session_events ORDER BY id"),
              ElementsAre(Row{"join", "4", "alice", "[1,2],[3]"},
                          Row{"join", "4", "bob", "[1,2],[3]"},
                          Row{"join", "5", "o'neil", "[],[]"}));
}

}  // namespace
}  // namespace kavo
