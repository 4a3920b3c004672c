// The relay over WebSocket against the real kavomesh-server, with a
// Boost.Beast client: deliveries beside gRPC subscribers, the answers
// compared with the gRPC calls', the ends of subscriptions, security, and
// clients that do not read.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/kavo_client.h"
#include "e2e/relay_test_server.h"
#include "e2e/test_certificates.h"
#include "e2e/ws_test_client.h"
#include "security/token_digest.h"
#include "support/join_request.h"
#include "support/ws_messages.h"

namespace kavo::test {
namespace {

using namespace std::chrono_literals;
using google::protobuf::util::MessageDifferencer;

// These are the gRPC status numbers, written as plain integers because the tests compare them with
// the integer code of a ws::Status.
constexpr int kCancelled = 1;
constexpr int kInvalidArgument = 3;
constexpr int kNotFound = 5;
constexpr int kPermissionDenied = 7;
constexpr int kFailedPrecondition = 9;
constexpr int kAborted = 10;
constexpr int kUnauthenticated = 16;

// Sends a channel-info request and waits for its answer: the messages of a
// connection are handled in order, so everything sent before has been.
bool settle(WsTestClient& client, uint32_t session, uint64_t id = 999) {
  // The default id 999 stays clear of the small ids the tests give their own requests, so the
  // answer cannot be taken for another one.
  client.send(channelInfoMessage(id, session));
  return client
      .nextWhere([&](const ws::ServerMessage& m) {
        // The id alone is not enough. MixedSubscribers joins its publisher with id 1 and then
        // settles with id 1 for the first frame, so the join's answer carries the same number and
        // just the kind of body tells them apart.
        return m.request_id() == id && m.has_channel_info();
      })
      .has_value();
}

// Reads `count` frames of subscription `id`, in the order they came.
std::vector<uint64_t> readFrames(WsTestClient& client, uint64_t id,
                                 size_t count) {
  std::vector<uint64_t> sequences;
  // One message may carry several frames, so the result can hold more than `count` sequences. It
  // holds fewer when the loop stops early, and the caller's comparison then fails.
  while (sequences.size() < count) {
    std::optional<ws::ServerMessage> message = client.nextWhere(
        [&](const ws::ServerMessage& m) {
          // An `end` is accepted too, so that a subscription that is over stops the loop at once
          // instead of after the 30 second timeout.
          return m.request_id() == id && (m.has_frames() || m.has_end());
        },
        30s);
    if (!message || !message->has_frames()) break;
    // A subscription delivers without being asked again, so no message is expected to report
    // frames left behind.
    EXPECT_EQ(message->frames().remaining_count(), 0u);
    for (const DataFrame& frame : message->frames().frames()) {
      sequences.push_back(frame.sequence());
    }
  }
  return sequences;
}

// Builds the expected sequence list: oneTo(3) is {1, 2, 3}, and oneTo(0) is empty.
std::vector<uint64_t> oneTo(uint64_t n) {
  std::vector<uint64_t> all;
  for (uint64_t i = 1; i <= n; ++i) all.push_back(i);
  return all;
}

// The real server with its WebSocket port on, and what the tests need.
class WebSocketServerFixture {
 public:
  // The members are pieces of JSON text pasted into the server's configuration unchanged. The
  // constructor puts a comma before websocket_members and extra_sections, so these are written
  // without a leading or trailing one.
  struct Options {
    std::string websocket_members;  // more members of "websocket"
    // Handed on to RelayTestServer as it is, for example "\"idle_timeout_seconds\": 10".
    std::string session_members;
    // Whole top-level sections placed after "websocket", such as the "security" section of the TLS
    // test.
    std::string extra_sections;
  };
  // The port is picked in the initializer list because the body writes it into the configuration
  // before the server is created. With websocket_members set to "\"ping_interval_seconds\": 2" the
  // section ends in "\"threads\": 2, \"ping_interval_seconds\": 2}".
  explicit WebSocketServerFixture(const Options& options = {})
      : ws_port_(freeLoopbackPort()) {
    RelayTestServer::Options relay;
    relay.session_members = options.session_members;
    relay.extra_sections =
        "\"websocket\": {\"host\": \"127.0.0.1\", \"port\": " +
        std::to_string(ws_port_) + ", \"threads\": 2" +
        (options.websocket_members.empty() ? ""
                                           : ", " + options.websocket_members) +
        "}" +
        (options.extra_sections.empty() ? "" : ",\n" + options.extra_sections);
    server_ = std::make_unique<RelayTestServer>(relay);
  }
  // Tests assert this before they connect, since a connection attempt needs the server's port to
  // be listening.
  bool started() { return server_->waitStarted(); }
  RelayTestServer& server() { return *server_; }
  int wsPort() const { return ws_port_; }
  // A failed connection is recorded as a test failure, yet the client is still returned and is
  // never null. Tests that expect a refusal therefore use a WsTestClient directly.
  std::unique_ptr<WsTestClient> connect(
      const WsTestClient::Options& options = {}) {
    auto client = std::make_unique<WsTestClient>();
    EXPECT_TRUE(client->connect(ws_port_, options)) << client->error();
    return client;
  }

 private:
  int ws_port_;
  std::unique_ptr<RelayTestServer> server_;
};

TEST(WebSocketEndToEndTest, MixedSubscribersEachGetEveryFrameOnceInOrder) {
  WebSocketServerFixture fixture;
  ASSERT_TRUE(fixture.started()) << fixture.server().process().err();
  RelayTestServer& server = fixture.server();
  // The two lists of a join are the channels the client publishes and those it subscribes to, in
  // that order; this client just reads channel 1.
  ASSERT_TRUE(server.join(10, "grpc-sub", {}, {1}).success());

  auto subscriber = fixture.connect();
  subscriber->send(joinMessage(1, 10, "ws-sub", {}, {1}));
  subscriber->send(subscribeMessage(2, 10, 1, "ws-sub"));
  // Without this wait the first frames could be published before the subscription exists, and the
  // comparison with 1 to 400 would depend on timing.
  ASSERT_TRUE(settle(*subscriber, 10));

  grpc::ClientContext context;
  auto reader = server.streamStub().StreamFrames(
      &context, readRequest(10, 1, "grpc-sub"));
  // Blocks until the server has answered the call, so that the stream is up before the first frame
  // is published.
  reader->WaitForInitialMetadata();

  // One publisher on each transport, taking turns on the same channel.
  auto publisher = fixture.connect();
  publisher->send(joinMessage(1, 10, "ws-pub", {1}, {}));
  ASSERT_TRUE(server.join(10, "grpc-pub", {1}, {}).success());
  constexpr uint64_t kFrames = 400;
  for (uint64_t seq = 1; seq <= kFrames; ++seq) {
    // Even sequences go over gRPC and odd ones over WebSocket: 1 is sent by ws-pub, 2 by grpc-pub,
    // 3 by ws-pub again.
    if (seq % 2 == 0) {
      ASSERT_TRUE(server.publish(10, 1, "grpc-pub", seq).success());
    } else {
      // Request id 0 means that an accepted publish gets no answer, which is why the next line
      // asks for something that is answered.
      publisher->send(publishMessage(0, 10, 1, "ws-pub", seq));
      ASSERT_TRUE(settle(*publisher, 10, seq));  // keeps the turns in order
    }
  }
  EXPECT_EQ(readFrames(*subscriber, 2, kFrames), oneTo(kFrames));
  std::vector<uint64_t> over_grpc;
  SubscribeFrameResponse message;
  // Read blocks until a message comes or the stream ends, so the count is tested first; otherwise
  // the loop would wait for a frame 401 that nobody publishes.
  while (over_grpc.size() < kFrames && reader->Read(&message)) {
    for (const DataFrame& frame : message.frames()) {
      over_grpc.push_back(frame.sequence());
    }
  }
  EXPECT_EQ(over_grpc, oneTo(kFrames));
  // Nothing more: every frame came once.
  EXPECT_FALSE(subscriber->nextWhere(
      [](const ws::ServerMessage& m) { return m.has_frames(); }, 300ms));
  // The stream is still open at this point, so it is cancelled instead of being read to its end.
  context.TryCancel();
}

TEST(WebSocketEndToEndTest, ConnectionsNamingASessionMoveToItsLoopIntact) {
  // With four loops, most connections are accepted on another loop than
  // their session's and handed over after their upgrade request was read.
  WebSocketServerFixture fixture({"\"threads\": 4", "", ""});
  ASSERT_TRUE(fixture.started());
  WsTestClient::Options routed;
  // The session in the query string lets the server choose the loop before the first message is
  // read. All seven connections of this test name session 30, which is also the session of their
  // requests.
  routed.target = "/kavomesh/v1?session=30";
  constexpr int kSubscribers = 6;
  std::vector<std::unique_ptr<WsTestClient>> subscribers;
  for (int i = 0; i < kSubscribers; ++i) {
    const std::string name = "sub-" + std::to_string(i);
    auto subscriber = fixture.connect(routed);
    subscriber->send(joinMessage(1, 30, name, {}, {1}));
    subscriber->send(subscribeMessage(2, 30, 1, name));
    // Every subscriber is settled before the publisher connects, so all six are due the full run
    // from sequence 1.
    ASSERT_TRUE(settle(*subscriber, 30)) << name;
    subscribers.push_back(std::move(subscriber));
  }
  auto publisher = fixture.connect(routed);
  publisher->send(joinMessage(1, 30, "pub", {1}, {}));
  constexpr uint64_t kFrames = 50;
  for (uint64_t seq = 1; seq <= kFrames; ++seq) {
    // No settling is needed between these publishes: they share one connection, whose messages are
    // handled in order.
    publisher->send(publishMessage(0, 30, 1, "pub", seq));
  }
  for (auto& subscriber : subscribers) {
    EXPECT_EQ(readFrames(*subscriber, 2, kFrames), oneTo(kFrames));
  }
}

TEST(WebSocketEndToEndTest, AnswersAreTheGrpcAnswers) {
  // The same requests to two servers: over gRPC to one, over WebSocket to
  // the other.
  WebSocketServerFixture grpc_side;
  // A second server keeps the comparison fair: publishes, polls and acks change a session's state,
  // so sending both copies to one server would make the second answer differ from the first.
  WebSocketServerFixture ws_side;
  ASSERT_TRUE(grpc_side.started());
  ASSERT_TRUE(ws_side.started());
  RelayTestServer& g = grpc_side.server();
  auto client = ws_side.connect();

  std::vector<ws::ClientMessage> requests;
  auto add = [&](ws::ClientMessage message) {
    // Replaces the id 0 given to the message builders. Numbering starts at 1, because a publish
    // with id 0 would go unanswered when it is accepted and the loop below waits for an answer to
    // each request.
    message.set_request_id(requests.size() + 1);
    requests.push_back(std::move(message));
  };
  ws::ClientMessage two_clients = joinMessage(0, 5, "alice", {1}, {2});
  two_clients.mutable_join()->set_expected_clients(2);
  add(two_clients);
  add(joinMessage(0, 5, "bob", {2}, {1}));
  add(joinMessage(0, 5, "", {1}, {}));
  ws::ClientMessage disagreeing = joinMessage(0, 5, "carol", {}, {1});
  // The session already exists by now, so this join asks for a rate of its own in a session that
  // others have set up.
  disagreeing.mutable_join()->set_update_rate_hz(77);
  add(disagreeing);
  // Past the flow window while bob publishes nothing: pauses.
  for (uint64_t seq = 1; seq <= 12; ++seq) {
    add(publishMessage(0, 5, 1, "alice", seq));
  }
  // Three refusals for different reasons: bob joined as a publisher of channel 2, not 1; session
  // 42 was never joined; and no client declared channel 9.
  add(publishMessage(0, 5, 1, "bob", 3));
  add(publishMessage(0, 42, 1, "alice", 4));
  add(publishMessage(0, 5, 9, "alice", 5));
  ws::ClientMessage poll;
  *poll.mutable_poll() = readRequest(5, 1, "bob");
  // Takes at most 4 of the queued frames, so the poll covers the case where some are left behind.
  poll.mutable_poll()->set_max_count(4);
  add(poll);
  ws::ClientMessage ack;
  AckMessage* acked = ack.mutable_ack()->mutable_ack();
  acked->set_session_id(5);
  acked->set_channel_id(1);
  acked->set_client_name("bob");
  // Alice has sent nothing above 12 so far, so this acknowledges a sequence that was never
  // published.
  acked->set_acked_sequence(40);
  add(ack);
  // Leaves a gap after alice's last sequence, 12, and comes after bob's ack, so the answer also
  // reflects what that ack did to the flow state.
  add(publishMessage(0, 5, 1, "alice", 18));
  add(channelInfoMessage(0, 5));
  add(channelInfoMessage(0, 9));
  ws::ClientMessage iframe;
  iframe.mutable_request_iframe()->set_session_id(5);
  iframe.mutable_request_iframe()->set_channel_id(1);
  add(iframe);
  // The message can be changed and used again because add() takes its argument by value; the first
  // request keeps channel 1.
  iframe.mutable_request_iframe()->set_channel_id(9);
  add(iframe);
  ws::ClientMessage empty_ack;
  // Selects the ack body but leaves the AckMessage inside it unset, so the server sees default
  // values in all of its fields.
  empty_ack.mutable_ack();
  add(empty_ack);

  int pauses = 0;
  // Each request is sent to both servers before the next one, so the two go through the same
  // states in the same order.
  for (const ws::ClientMessage& request : requests) {
    SCOPED_TRACE("request " + std::to_string(request.request_id()));
    client->send(request);
    std::optional<ws::ServerMessage> answer = client->next();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->request_id(), request.request_id());
    // Starts as false so that a body kind without a case below fails the check instead of passing
    // unnoticed.
    bool same = false;
    switch (request.body_case()) {
      case ws::ClientMessage::kJoin:
        same =
            MessageDifferencer::Equals(g.join(request.join()), answer->join());
        break;
      case ws::ClientMessage::kPublish: {
        const PublishFrameResponse expected = g.publish(request.publish());
        if (expected.flow_control().action() ==
            FlowControlAction::PAUSE_CYCLES) {
          ++pauses;
        }
        same = MessageDifferencer::Equals(expected, answer->publish());
        break;
      }
      case ws::ClientMessage::kPoll: {
        const SubscribeFrameRequest& r = request.poll();
        same = MessageDifferencer::Equals(
            g.subscribe(r.session_id(), r.channel_id(), r.client_name(),
                        r.max_count()),
            answer->poll());
        break;
      }
      case ws::ClientMessage::kAck: {
        const AckMessage& a = request.ack().ack();
        same = MessageDifferencer::Equals(
            g.ack(a.session_id(), a.channel_id(), a.client_name(),
                  a.acked_sequence()),
            answer->ack());
        break;
      }
      case ws::ClientMessage::kChannelInfo:
        same = MessageDifferencer::Equals(
            g.channelInfo(request.channel_info().session_id(),
                          request.channel_info().channel_id()),
            answer->channel_info());
        break;
      case ws::ClientMessage::kRequestIframe:
        same = MessageDifferencer::Equals(
            g.requestIFrame(request.request_iframe().session_id(),
                            request.request_iframe().channel_id()),
            answer->request_iframe());
        break;
      default:
        break;
    }
    EXPECT_TRUE(same) << answer->DebugString();
  }
  // Guards the test itself: if the flow window grew beyond these publishes, the answers would
  // still match but pauses would no longer be compared.
  EXPECT_GT(pauses, 0) << "the sequence should include pauses";

  // Without a request_id a publish is answered only when refused or paused.
  ws::ClientMessage dana = joinMessage(1, 6, "dana", {1}, {});
  // Expecting two clients and having erin join without publishing sets up the same imbalance as
  // alice and bob, so that dana's twelve frames run into a pause.
  dana.mutable_join()->set_expected_clients(2);
  client->send(dana);
  client->send(joinMessage(2, 6, "erin", {1}, {}));
  ASSERT_TRUE(settle(*client, 6));
  for (uint64_t seq = 1; seq <= 12; ++seq) {
    client->send(publishMessage(0, 6, 1, "dana", seq));
  }
  client->send(publishMessage(0, 6, 1, "nobody", 13));
  // Serves as an end marker: messages are answered in order, so whatever the publishes produced
  // has arrived once id 50 comes back.
  client->send(channelInfoMessage(50, 6));
  std::vector<ws::ServerMessage> answered;
  while (std::optional<ws::ServerMessage> m = client->next()) {
    if (m->request_id() == 50) break;
    answered.push_back(*m);
  }
  // At least one pause for dana and the refusal of "nobody". Twelve accepted publishes without a
  // pause would leave a single answer.
  ASSERT_GE(answered.size(), 2u);
  for (const ws::ServerMessage& m : answered) {
    ASSERT_TRUE(m.has_publish());
    EXPECT_TRUE(!m.publish().success() || m.publish().flow_control().action() ==
                                              FlowControlAction::PAUSE_CYCLES)
        << m.DebugString();
  }
  // The publish of "nobody" was the last one sent, so its refusal has to be the last answer before
  // the marker.
  EXPECT_FALSE(answered.back().publish().success());
}

TEST(WebSocketEndToEndTest, ErrorsAndEndsCarryTheStreamStatuses) {
  WebSocketServerFixture fixture;
  ASSERT_TRUE(fixture.started());
  ASSERT_TRUE(fixture.server().join(20, "pub", {1}, {}).success());
  auto client = fixture.connect();
  ws::ClientMessage no_body;
  no_body.set_request_id(40);
  std::string cut = publishMessage(41, 20, 1, "pub", 1).SerializeAsString();
  // Dropping the last two bytes leaves a message that no longer parses. The case below still
  // expects id 41 in the error, so the server has to recover the id from the part that is intact.
  cut.resize(cut.size() - 2);
  struct Case {
    const char* name;
    std::string bytes;
    bool text;
    uint64_t request_id;
    // A subscription that cannot start is answered with `end`, as if it had run and finished; a
    // message that cannot be understood gets an `error`.
    bool end;  // `end` rather than `error`
    int code;
    std::string message;  // empty: not checked
  };
  const std::vector<Case> cases = {
      {"no session", subscribeMessage(30, 21, 1, "pub").SerializeAsString(),
       false, 30, true, kNotFound, "Session not found"},
      {"no channel", subscribeMessage(31, 20, 7, "pub").SerializeAsString(),
       false, 31, true, kNotFound, "Channel not found"},
      {"not a subscriber",
       subscribeMessage(32, 20, 1, "pub").SerializeAsString(), false, 32, true,
       kFailedPrecondition,
       "Client 'pub' is not a subscriber of channel 1 in session 20"},
      {"no body", no_body.SerializeAsString(), false, 40, false,
       kInvalidArgument, ""},
      {"cut short", cut, false, 41, false, kInvalidArgument, ""},
      {"text", "hello", true, 0, false, kInvalidArgument, ""},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    if (test_case.text) {
      client->sendText(test_case.bytes);
    } else {
      client->sendBytes(test_case.bytes);
    }
    std::optional<ws::ServerMessage> answer = client->next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->request_id(), test_case.request_id);
    // Reading a body that is not set yields an empty default message, so an answer of the wrong
    // kind fails the checks below without crashing.
    const ws::Status& status = test_case.end ? answer->end() : answer->error();
    EXPECT_EQ(test_case.end, answer->has_end());
    EXPECT_EQ(status.code(), test_case.code);
    if (!test_case.message.empty()) {
      EXPECT_EQ(status.message(), test_case.message);
    }
  }
  // The connection went on through all of them.
  EXPECT_TRUE(settle(*client, 20));

  // A connection routed by session 8 may not act on session 20.
  WsTestClient::Options routed;
  routed.target = "/kavomesh/v1?session=8";
  auto wrong = fixture.connect(routed);
  wrong->send(channelInfoMessage(3, 20));
  std::optional<ws::ServerMessage> answer = wrong->next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error().code(), kInvalidArgument);
  EXPECT_EQ(answer->error().message(),
            "session query parameter names session '8' but the request names "
            "session 20");

  // The upgrade itself: wrong path, no subprotocol.
  WsTestClient::Options bad_path;
  bad_path.target = "/other";
  WsTestClient refused;
  EXPECT_FALSE(refused.connect(fixture.wsPort(), bad_path));
  WsTestClient::Options no_protocol;
  // With an empty list the client leaves out the subprotocol header altogether.
  no_protocol.protocols.clear();
  WsTestClient bare;
  EXPECT_FALSE(bare.connect(fixture.wsPort(), no_protocol));
}

TEST(WebSocketEndToEndTest, NewerSubscriptionReplacesOlderAcrossTransports) {
  WebSocketServerFixture fixture;
  ASSERT_TRUE(fixture.started());
  RelayTestServer& server = fixture.server();
  ASSERT_TRUE(server.join(30, "pub", {1}, {}).success());
  ASSERT_TRUE(server.join(30, "reader", {}, {1}).success());
  const std::string replaced =
      "Stream replaced by a newer stream for the same session, channel and "
      "client";

  auto first = fixture.connect();
  // This connection never joined. The reader's membership was created over gRPC and is found by
  // session and client name, not by connection.
  first->send(subscribeMessage(1, 30, 1, "reader"));
  ASSERT_TRUE(settle(*first, 30));
  // A gRPC stream of the same reader replaces the WebSocket subscription.
  grpc::ClientContext context;
  auto reader =
      server.streamStub().StreamFrames(&context, readRequest(30, 1, "reader"));
  reader->WaitForInitialMetadata();
  std::optional<ws::ServerMessage> end =
      first->nextWhere([](const ws::ServerMessage& m) { return m.has_end(); });
  ASSERT_TRUE(end);
  EXPECT_EQ(end->request_id(), 1u);
  EXPECT_EQ(end->end().code(), kAborted);
  EXPECT_EQ(end->end().message(), replaced);

  // And a WebSocket subscription replaces the gRPC stream.
  auto second = fixture.connect();
  second->send(subscribeMessage(2, 30, 1, "reader"));
  ASSERT_TRUE(settle(*second, 30));
  SubscribeFrameResponse ignored;
  // Drains what is left until the stream ends, after which Finish returns the status the server
  // ended it with.
  while (reader->Read(&ignored)) {
  }
  const grpc::Status status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(status.error_message(), replaced);
  ASSERT_TRUE(server.publish(30, 1, "pub", 1).success());
  // Shows that the replacement is a working subscription and not merely the cause of the older
  // one's end.
  EXPECT_EQ(readFrames(*second, 2, 1), oneTo(1));

  // A cancel ends it with CANCELLED; the cancel itself is not answered.
  ws::ClientMessage cancel;
  // The value is the id of the subscription to stop, here the 2 used in subscribeMessage above,
  // and not an id of the cancel itself.
  cancel.set_cancel(2);
  second->send(cancel);
  std::optional<ws::ServerMessage> cancelled = second->next();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->request_id(), 2u);
  EXPECT_EQ(cancelled->end().code(), kCancelled);
}

TEST(WebSocketEndToEndTest, OpenSubscriptionKeepsItsSessionFromIdleCleanup) {
  WebSocketServerFixture fixture(
      {"",
       "\"idle_timeout_seconds\": 10, \"cleanup_check_interval_seconds\": 1",
       ""});
  ASSERT_TRUE(fixture.started());
  auto client = fixture.connect();
  client->send(joinMessage(1, 40, "reader", {}, {1}));
  client->send(subscribeMessage(2, 40, 1, "reader"));
  // Session 41, joined at the same time without a subscription, shows when
  // the idle timeout has passed.
  client->send(joinMessage(3, 41, "reader", {}, {1}));
  ASSERT_TRUE(settle(*client, 40));
  // The probe must not count as activity. It runs every 200 ms, so if it refreshed the session,
  // the 10 second idle timeout would never pass and the loops below would run into their
  // deadlines.
  auto removed = [&](uint32_t session) {
    return fixture.server().requestIFrame(session, 1).error() ==
           "Session not found";
  };
  const auto idle_deadline = std::chrono::steady_clock::now() + 60s;
  while (!removed(41) && std::chrono::steady_clock::now() < idle_deadline) {
    std::this_thread::sleep_for(200ms);
  }
  // Session 41 was joined on the same connection as session 40, so its removal shows that an open
  // connection alone does not keep a session.
  ASSERT_TRUE(removed(41));
  // Past the idle timeout with no call at all: the subscription holds it.
  EXPECT_TRUE(fixture.server().channelInfo(40, 0).success());
  ws::ClientMessage cancel;
  cancel.set_cancel(2);
  client->send(cancel);
  // Takes the subscription's `end`, so the cancel has been handled before the wait for session 40
  // begins.
  ASSERT_TRUE(client->next());
  // Once the subscription is over, the session goes idle and is removed.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!removed(40) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(removed(40));
}

TEST(WebSocketEndToEndTest, ServerShutdownEndsSubscriptionsPromptly) {
  WebSocketServerFixture fixture;
  ASSERT_TRUE(fixture.started());
  auto client = fixture.connect();
  client->send(joinMessage(1, 50, "reader", {}, {1}));
  client->send(subscribeMessage(2, 50, 1, "reader"));
  ASSERT_TRUE(settle(*client, 50));
  const auto asked = std::chrono::steady_clock::now();
  fixture.server().process().terminate();
  // Whatever comes before the close, the connection ends.
  while (client->next(20s)) {
  }
  EXPECT_TRUE(client->closed());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
}

TEST(WebSocketEndToEndTest, TlsMutualTlsAndTokens) {
  TestCertificates certificates;
  ASSERT_TRUE(certificates.ok()) << certificates.error();
  TempDir dir;
  // The file holds the hex SHA-256 digest of the token, not the token. This one is valid for
  // session 60 with any client name and has no admin rights.
  const std::string tokens = dir.write(
      "tokens.json", "{\"tokens\": [{\"sha256\": \"" +
                         TokenDigest::of("sixty").hex() +
                         "\", \"sessions\": [60], \"clients\": \"*\", "
                         "\"admin\": false}]}");
  WebSocketServerFixture fixture(
      {"", "",
       "\"security\": {\"tls_cert_file\": \"" +
           certificates.path("server.pem") + "\", \"tls_key_file\": \"" +
           certificates.path("server.key") + "\", \"client_ca_file\": \"" +
           certificates.path("ca.pem") + "\", \"tokens_file\": \"" + tokens +
           "\"}"});
  ASSERT_TRUE(fixture.started()) << fixture.server().process().err();

  WsTestClient::Options tls;
  tls.tls = true;
  tls.ca_file = certificates.path("ca.pem");
  // Plain TCP, and TLS without a client certificate, are refused.
  WsTestClient plain;
  EXPECT_FALSE(plain.connect(fixture.wsPort()));
  WsTestClient anonymous;
  // connect() covers the TLS handshake and the upgrade. With TLS 1.3 a client can finish its
  // handshake before it learns that its certificate was rejected, so the failure may appear in
  // either step.
  EXPECT_FALSE(anonymous.connect(fixture.wsPort(), tls));
  // The copy keeps the CA file, so the server's certificate still verifies and the client
  // certificate is what differs.
  WsTestClient::Options rogue = tls;
  rogue.cert_file = certificates.path("rogue-client.pem");
  rogue.key_file = certificates.path("rogue-client.key");
  WsTestClient stranger;
  EXPECT_FALSE(stranger.connect(fixture.wsPort(), rogue));

  // Set after the refusals above, which needed the options without this certificate.
  tls.cert_file = certificates.path("client.pem");
  tls.key_file = certificates.path("client.key");
  struct Case {
    const char* name;
    std::string header;
    std::string protocol_token;
    uint32_t session;
    int code;  // 0: joined
  };
  const Case cases[] = {
      {"no token", "", "", 60, kUnauthenticated},
      {"header", "Bearer sixty", "", 60, 0},
      {"subprotocol", "", "sixty", 60, 0},
      {"unknown token", "Bearer seventy", "", 60, kUnauthenticated},
      {"outside the token's sessions", "", "sixty", 61, kPermissionDenied},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    WsTestClient::Options options = tls;
    options.authorization = test_case.header;
    if (!test_case.protocol_token.empty()) {
      // A client that cannot set an Authorization header can offer its token as one more
      // subprotocol, here "kavomesh.token.sixty".
      options.protocols.push_back("kavomesh.token." + test_case.protocol_token);
    }
    WsTestClient client;
    // Every case gets through the upgrade, even with no token or an unknown one; the token is
    // judged on the join, whose answer carries the status.
    ASSERT_TRUE(client.connect(fixture.wsPort(), options)) << client.error();
    // The server has to choose the real protocol from the offered list and must not echo the entry
    // that holds the token.
    EXPECT_EQ(client.protocol(), "kavomesh.v1");
    client.send(joinMessage(1, test_case.session, "arm", {1}, {}));
    std::optional<ws::ServerMessage> answer = client.next();
    ASSERT_TRUE(answer);
    if (test_case.code == 0) {
      EXPECT_TRUE(answer->join().success()) << answer->DebugString();
    } else {
      EXPECT_EQ(answer->error().code(), test_case.code);
    }
  }
}

TEST(WebSocketEndToEndTest, ClientsThatDoNotReadAreClosedAndNothingGrows) {
  WebSocketServerFixture fixture(
      {"\"max_buffered_bytes\": 65536, \"ping_interval_seconds\": 2, "
       "\"pong_timeout_seconds\": 1",
       "", ""});
  ASSERT_TRUE(fixture.started());
  RelayTestServer& server = fixture.server();
  ASSERT_TRUE(server.join(71, "pub", {1}, {}).success());
  // A subscriber that stops reading while big frames keep coming.
  auto stalled = fixture.connect();
  stalled->send(joinMessage(1, 71, "reader", {}, {1}));
  stalled->send(subscribeMessage(2, 71, 1, "reader"));
  ASSERT_TRUE(settle(*stalled, 71));
  PublishFrameRequest big = publishRequest(71, 1, "pub", 0);
  // Each frame carries 16 KiB, so four of them already reach the 65536 byte limit. The 400 frames
  // add up to 6.25 MiB, meant to be more than the socket buffers absorb.
  big.mutable_frame()->add_units()->mutable_custom()->set_data(
      std::string(16 * 1024, 'x'));
  for (uint64_t seq = 1; seq <= 400; ++seq) {
    big.mutable_frame()->set_sequence(seq);
    // The stalled reader must not hold up the publisher: all 400 publishes are expected to
    // succeed.
    ASSERT_TRUE(server.publish(big).success());
  }
  // Closed, for its full buffer or its missing pong, whichever comes first.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    // The server's log is watched because reading from the client would end the stall: Beast
    // answers pings while a read is being run, and `stalled` runs none after settle().
    const std::string err = server.process().err();
    closed = err.find("outgoing buffer full") != std::string::npos ||
             err.find("no pong") != std::string::npos;
    if (!closed) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(closed) << server.process().err();
  // Its subscription ended with it: the reader subscribes again and gets
  // what comes next; the channel's queue stayed within its frames.
  auto fresh = fixture.connect();
  // No new join is needed: losing the connection ended the subscription but not the reader's
  // membership in the session.
  fresh->send(subscribeMessage(3, 71, 1, "reader"));
  ASSERT_TRUE(settle(*fresh, 71));
  ASSERT_TRUE(server.publish(71, 1, "pub", 401).success());
  std::vector<uint64_t> got;
  // Frames still queued from the first 400 may arrive before 401, so the loop reads on until that
  // one shows up or a read brings nothing.
  while (got.empty() || got.back() != 401) {
    std::vector<uint64_t> more = readFrames(*fresh, 3, 1);
    if (more.empty()) break;
    got.insert(got.end(), more.begin(), more.end());
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), 401u);
  // 401 frames were published in all, so a longer queue would mean that some were stored twice.
  EXPECT_LE(server.channelInfo(71, 1).channels(0).queue_size(), 401u);
}

TEST(WebSocketEndToEndTest, ClientLibraryCallsAndStreamsOverWebSocket) {
  WebSocketServerFixture fixture;
  ASSERT_TRUE(fixture.started());
  const std::string target =
      "ws://127.0.0.1:" + std::to_string(fixture.wsPort());
  KavoClient publisher(target);
  // One client uses the bare address and the other a full path with a session, so both forms of
  // target are covered.
  KavoClient reader(target + "/kavomesh/v1?session=90");
  JoinParams pub;
  pub.session_id = 90;
  pub.client_name = "pub";
  pub.publish_channels = {1};
  ASSERT_TRUE(publisher.join(pub).ok());
  JoinParams sub;
  sub.session_id = 90;
  sub.client_name = "reader";
  sub.subscribe_channels = {1};
  ASSERT_TRUE(reader.join(sub).ok());

  std::unique_ptr<FrameSubscription> subscription = reader.subscribe(1);
  GetChannelInfoResponse info;
  ASSERT_TRUE(reader.channelInfo(1, &info).ok());  // the subscribe is handled
  DataFrame frame;
  for (uint64_t seq = 1; seq <= 5; ++seq) {
    frame.set_sequence(seq);
    PublishFrameResponse answer;
    ASSERT_TRUE(publisher.publish(1, frame, &answer).ok());
    EXPECT_EQ(answer.sequence(), seq);
  }
  std::unique_ptr<PublishStream> stream = publisher.publishStream(1);
  for (uint64_t seq = 6; seq <= 10; ++seq) {
    frame.set_sequence(seq);
    ASSERT_TRUE(stream->write(frame));
  }
  std::vector<PublishFrameResponse> answers;
  ASSERT_TRUE(stream->close(&answers).ok());
  // A publish stream collects one answer for every frame written, here for sequences 6 to 10.
  EXPECT_EQ(answers.size(), 5u);

  std::vector<uint64_t> got;
  SubscribeFrameResponse message;
  while (got.size() < 10 && subscription->next(&message)) {
    for (const DataFrame& f : message.frames()) got.push_back(f.sequence());
  }
  // Frames from the single calls and from the publish stream arrive on the same subscription as
  // one unbroken run.
  EXPECT_EQ(got, oneTo(10));
  EXPECT_TRUE(subscription->close().ok());

  // Refusals come back as with gRPC: the server's text, or the transport
  // status of an `error`.
  const ClientStatus refused = publisher.requestIFrame(9);
  EXPECT_TRUE(refused.isApplication());
  EXPECT_EQ(refused.message(), "Channel not found");
  KavoClient misrouted(target + "/kavomesh/v1?session=91");
  // Names session 90 without a join, so the first request sent on the connection routed by session
  // 91 is the channelInfo below.
  misrouted.attach(90, "pub");
  const ClientStatus routed = misrouted.channelInfo(0, &info);
  EXPECT_TRUE(routed.isTransport());
  EXPECT_EQ(routed.code(), grpc::StatusCode::INVALID_ARGUMENT);
  // Nothing listens on a port that was just found free, so the failed connection has to surface as
  // UNAVAILABLE.
  KavoClient nowhere("ws://127.0.0.1:" + std::to_string(freeLoopbackPort()));
  EXPECT_EQ(nowhere.requestIFrame(1).code(), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace kavo::test
