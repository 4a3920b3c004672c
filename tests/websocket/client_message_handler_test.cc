/*
 * Feeds serialized client messages to `ClientMessageHandler` and checks the decoded server
 * messages it sends back, covering calls, subscriptions, refusals, tokens and closing. A message
 * goes through `handleBinary`, and whatever the handler sends stays in a `FakeOutput` until the
 * test takes it. Write completions wait there until `completeWrites`, so a test decides when a
 * stream may go on. The connections of a test share one engine and one stream registry unless it
 * passes another backend, which is how one connection can publish to, or replace, the stream of
 * another. The gRPC side appears twice: as the reference for every call's answer, and as a rival
 * stream in the registry.
 */
#include "websocket/client_message_handler.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "relay/relay.h"
#include "security/token_digest.h"
#include "service/kavo_forwarder_impl.h"
#include "support/join_request.h"
#include "support/output_capture.h"
#include "support/test_process.h"
#include "support/wire_views.h"
#include "support/ws_messages.h"
#include "websocket/fake_output.h"

namespace kavo::test {
namespace {

using google::protobuf::util::MessageDifferencer;

// Numeric status codes as they travel in `ws::Status` and in errors. They equal the gRPC codes, so
// a client reads the same number on either transport.
constexpr int kOk = 0;
constexpr int kCancelled = 1;
constexpr int kInvalidArgument = 3;
constexpr int kNotFound = 5;
constexpr int kPermissionDenied = 7;
constexpr int kFailedPrecondition = 9;
constexpr int kAborted = 10;
constexpr int kUnauthenticated = 16;

// Joins the sequences of all deliveries for one request in the order sent, however they were
// grouped: one message with 2 and 3 gives the same result as two messages with one frame each.
// Order is kept rather than sorted, so comparing the result also checks the order of delivery.
std::vector<uint64_t> sequencesOf(const std::vector<ws::ServerMessage>& sent,
                                  uint64_t request_id) {
  std::vector<uint64_t> sequences;
  for (const ws::ServerMessage& message : sent) {
    // Other requests and other kinds of message, such as an `end`, are passed over silently; a
    // test that cares about them has to look for them itself.
    if (!message.has_frames() || message.request_id() != request_id) continue;
    EXPECT_TRUE(message.frames().success());
    EXPECT_EQ(message.frames().remaining_count(), 0u);
    for (const DataFrame& frame : message.frames().frames()) {
      sequences.push_back(frame.sequence());
    }
  }
  return sequences;
}

// The `end` among `sent` for `request_id`, if any.
std::optional<ws::Status> endOf(const std::vector<ws::ServerMessage>& sent,
                                uint64_t request_id) {
  // The first match wins, and a second `end` for the same request would go unnoticed here; tests
  // that need exactly one message check the size of `sent` as well.
  for (const ws::ServerMessage& message : sent) {
    if (message.has_end() && message.request_id() == request_id) {
      return message.end();
    }
  }
  return std::nullopt;
}

// A stand-in for a gRPC StreamFrames call in the shared registry: records
// its finish and completes its writes at once.
class GrpcLikeSink : public FrameSink {
 public:
  void startWrite(const wire::SubscribeFrameResponse&) override { ++writes; }
  void finish(const absl::Status& status) override {
    // Stays empty until `finish` runs, so a set `code` doubles as the sign that the stream was
    // finished.
    code = status.code();
    message = std::string(status.message());
  }
  std::atomic<int> writes{0};
  std::optional<absl::StatusCode> code;
  std::string message;
};

// One relay engine with a log that keeps its lines, and connections made
// on it.
class ClientMessageHandlerTest : public ::testing::Test {
 protected:
  // The log callback uses `lines_mutex_` and `lines_`, which are declared after `backend_` and so
  // do not exist yet while it is constructed; the callback may run only once the fixture is
  // complete.
  ClientMessageHandlerTest()
      : core_(sessions_, nullptr),
        backend_(core_, sessions_, registry_, Authorizer::open(),
                 [this](std::string line, bool) {
                   std::lock_guard<std::mutex> lock(lines_mutex_);
                   lines_.push_back(std::move(line));
                 }) {}

  // The output is shared between the handler, which sends to it, and the test, which reads it. It
  // therefore outlives the handler when a test resets `handler` to play a closed connection.
  struct Connection {
    std::shared_ptr<FakeOutput> output = std::make_shared<FakeOutput>();
    std::unique_ptr<ClientMessageHandler> handler;
    void handle(const ws::ClientMessage& message) {
      // Goes through the serialized bytes, so that each request also passes the handler's parsing.
      quietly([&] { handler->handleBinary(message.SerializeAsString()); });
    }
  };
  // Without arguments this is a client that gave no session parameter, on the fixture's backend.
  // The authorization is left unset, so a test about tokens builds its handler itself.
  Connection connect(std::optional<std::string> session = std::nullopt,
                     WebSocketBackend* backend = nullptr) {
    Connection connection;
    ClientMessageHandler::Identity identity;
    identity.session = std::move(session);
    identity.peer = "test";
    connection.handler = std::make_unique<ClientMessageHandler>(
        backend != nullptr ? *backend : backend_, connection.output, identity);
    return connection;
  }
  // Session 5: "pub" publishes on 1, "sub" and "other" read 1.
  void joinThree() {
    // This connection is gone when the method returns, yet later connections publish as "pub" and
    // read as "sub": membership belongs to the session and client name, not to the connection that
    // joined.
    Connection c = connect();
    c.handle(joinMessage(1, 5, "pub", {1}, {}));
    c.handle(joinMessage(2, 5, "sub", {}, {1}));
    c.handle(joinMessage(3, 5, "other", {}, {1}));
    for (const ws::ServerMessage& answer : c.output->take()) {
      ASSERT_TRUE(answer.join().success()) << answer.join().error();
    }
  }
  // Publishes with request id 0, where an accepted frame gets no answer and a refused one does.
  // The empty output is thus the proof that the frame was taken.
  void publish(uint64_t sequence) {
    Connection c = connect();
    c.handle(publishMessage(0, 5, 1, "pub", sequence));
    ASSERT_TRUE(c.output->take().empty());
  }

  // Members are constructed in this order, and `core_` and `backend_` are built from those above
  // them, so moving one up would hand out an object that does not exist yet.
  SessionManager sessions_;
  ForwarderCore core_;
  StreamRegistry registry_;
  WebSocketBackend backend_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

// Both sides start empty and receive the same requests in the same order, because most answers
// depend on what earlier requests left behind: joins, frames and acks. Inserting or moving a
// request changes the state that the following ones meet, on both sides alike.
TEST_F(ClientMessageHandlerTest, AnswersEveryCallAsTheGrpcHandlersDo) {
  // The same requests, one after the other, through the gRPC handlers of
  // one service and through a connection on a second one.
  Config config;
  // Keeps idle cleanup from changing the state of either relay between two requests.
  config.session.enable_session_cleanup = false;
  // Two relays are needed because each request is carried out twice; on a single one the second
  // run would meet the effects of the first. `grpc_side` is declared last so that it is destroyed
  // before the relay it was built on.
  std::unique_ptr<Relay> grpc_relay;
  std::unique_ptr<Relay> ws_relay;
  std::unique_ptr<KavoForwarderImpl> grpc_side;
  quietly([&] {
    grpc_relay = std::make_unique<Relay>(config);
    ws_relay = std::make_unique<Relay>(config);
    grpc_side =
        std::make_unique<KavoForwarderImpl>(*grpc_relay, Authorizer::open());
  });
  WebSocketBackend backend(ws_relay->core(), ws_relay->sessions(),
                           ws_relay->streams(), Authorizer::open(),
                           [](std::string, bool) {});
  // The variable may share its name with the namespace `ws`: a name before `::` is looked up among
  // namespaces and types only, so `ws::ClientMessage` below still works.
  Connection ws = connect(std::nullopt, &backend);

  std::vector<ws::ClientMessage> requests;
  auto add = [&](ws::ClientMessage message) {
    // Overwrites the 0 given to the builders with 1, 2, 3 and so on. No id may stay 0, or an
    // accepted publish would go unanswered and the loop below would miss its one answer.
    message.set_request_id(requests.size() + 1);
    requests.push_back(std::move(message));
  };
  add(joinMessage(0, 5, "alice", {1}, {2}));
  add(joinMessage(0, 5, "bob", {2}, {1}));
  add(joinMessage(0, 5, "", {1}, {}));  // refused: no name
  ws::ClientMessage refused_join = joinMessage(0, 5, "carol", {}, {1});
  refused_join.mutable_join()->set_update_rate_hz(77);  // disagrees
  add(refused_join);
  add(publishMessage(0, 5, 1, "alice", 17));
  add(publishMessage(0, 5, 1, "bob", 3));     // not a publisher of 1
  add(publishMessage(0, 42, 1, "alice", 4));  // no such session
  add(publishMessage(0, 5, 9, "alice", 5));   // no such channel
  ws::ClientMessage poll;
  *poll.mutable_poll() = readRequest(5, 1, "bob");
  add(poll);
  ws::ClientMessage ack;
  // 40 is higher than 17, the one sequence accepted so far, so a 40 in the answer to the next
  // publish can come only from this ack.
  AckMessage* acked = ack.mutable_ack()->mutable_ack();
  acked->set_session_id(5);
  acked->set_channel_id(1);
  acked->set_client_name("bob");
  acked->set_acked_sequence(40);
  add(ack);
  add(publishMessage(0, 5, 1, "alice", 18));  // remote ack 40
  ws::ClientMessage info;
  info.mutable_channel_info()->set_session_id(5);
  add(info);
  // `add` received a copy, so the same message can be changed and queued again. Session 5 exists,
  // 9 does not.
  info.mutable_channel_info()->set_session_id(9);
  add(info);
  ws::ClientMessage iframe;
  iframe.mutable_request_iframe()->set_session_id(5);
  iframe.mutable_request_iframe()->set_channel_id(1);
  add(iframe);
  iframe.mutable_request_iframe()->set_channel_id(9);
  add(iframe);
  ws::ClientMessage empty_ack;
  // Touching the field selects the body although nothing in it is set, so this is an ack with
  // default values and not a message without a body.
  empty_ack.mutable_ack();
  add(empty_ack);  // session 0
  // Channel and client name stay as in the first poll; now the session is the unknown one.
  poll.mutable_poll()->set_session_id(42);
  poll.mutable_poll()->set_request_iframe(true);
  add(poll);

  for (const ws::ClientMessage& request : requests) {
    SCOPED_TRACE("request " + std::to_string(request.request_id()));
    ws.handle(request);
    std::vector<ws::ServerMessage> answers = ws.output->take();
    ASSERT_EQ(answers.size(), 1u);
    const ws::ServerMessage& answer = answers[0];
    EXPECT_EQ(answer.request_id(), request.request_id());
    KavoForwarderImpl& g = *grpc_side;
    // Starts false so that a kind of body without a case below fails the test instead of passing
    // unchecked. The result is judged after `quietly`, outside the part whose output is captured.
    bool same = false;
    quietly([&] {
      switch (request.body_case()) {
        case ws::ClientMessage::kJoin: {
          JoinSessionResponse expected;
          // Here and in the other cases the comparison is between response messages; the status
          // returned by the gRPC method is not part of it.
          g.JoinSession(nullptr, &request.join(), &expected);
          same = MessageDifferencer::Equals(expected, answer.join());
          break;
        }
        case ws::ClientMessage::kPublish: {
          PublishFrameResponse expected;
          // Publish and poll use separate `wire` types on the gRPC side, so the request is
          // converted before the call, and for a poll the response is converted after it.
          // `MessageDifferencer` compares two messages of the same type.
          const wire::PublishFrameRequest publish = toWire(request.publish());
          g.PublishFrame(nullptr, &publish, &expected);
          same = MessageDifferencer::Equals(expected, answer.publish());
          break;
        }
        case ws::ClientMessage::kPoll: {
          wire::SubscribeFrameResponse expected;
          g.SubscribeFrame(nullptr, &request.poll(), &expected);
          same = MessageDifferencer::Equals(
              recode<SubscribeFrameResponse>(expected), answer.poll());
          break;
        }
        case ws::ClientMessage::kAck: {
          SendAckResponse expected;
          g.SendAck(nullptr, &request.ack(), &expected);
          same = MessageDifferencer::Equals(expected, answer.ack());
          break;
        }
        case ws::ClientMessage::kChannelInfo: {
          GetChannelInfoResponse expected;
          g.GetChannelInfo(nullptr, &request.channel_info(), &expected);
          same = MessageDifferencer::Equals(expected, answer.channel_info());
          break;
        }
        case ws::ClientMessage::kRequestIframe: {
          RequestIFrameResponse expected;
          g.RequestIFrame(nullptr, &request.request_iframe(), &expected);
          same = MessageDifferencer::Equals(expected, answer.request_iframe());
          break;
        }
        default:
          break;
      }
    });
    EXPECT_TRUE(same) << answer.DebugString();
  }
}

TEST_F(ClientMessageHandlerTest,
       PublishWithoutRequestIdIsAnsweredOnlyIfRefused) {
  joinThree();
  Connection c = connect();
  struct Case {
    const char* name;
    ws::ClientMessage message;
    bool answered;
  };
  // "sub" is a member of session 5 but reads channel 1 without publishing on it, and session 6 was
  // never created. Both refusals come back under id 0, as publish responses and not as errors.
  const Case cases[] = {
      {"accepted, id 0", publishMessage(0, 5, 1, "pub", 1), false},
      {"accepted, id 8", publishMessage(8, 5, 1, "pub", 2), true},
      {"not a publisher, id 0", publishMessage(0, 5, 1, "sub", 3), true},
      {"no session, id 0", publishMessage(0, 6, 1, "pub", 4), true},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    c.handle(test_case.message);
    std::vector<ws::ServerMessage> answers = c.output->take();
    ASSERT_EQ(answers.size(), test_case.answered ? 1u : 0u);
    if (test_case.answered) {
      EXPECT_EQ(answers[0].request_id(), test_case.message.request_id());
      EXPECT_TRUE(answers[0].has_publish());
    }
  }
}

TEST_F(ClientMessageHandlerTest, SubscriptionDeliversInOrderAndEndsOnCancel) {
  joinThree();
  publish(1);
  Connection c = connect();
  c.handle(subscribeMessage(7, 5, 1, "sub"));
  // Frame 1 was published before the subscription opened and is still delivered. Its completion is
  // held back from here on.
  EXPECT_EQ(sequencesOf(c.output->take(), 7), (std::vector<uint64_t>{1}));
  publish(2);
  publish(3);  // gathered while the first write is out
  EXPECT_TRUE(c.output->take().empty());
  // Completing frame 1 lets the stream send what gathered, 2 and 3 together. `completeWrites`
  // repeats until nothing waits, so that second write is completed too and none is in flight when
  // the cancel arrives.
  c.output->completeWrites();
  EXPECT_EQ(sequencesOf(c.output->take(), 7), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(c.handler->subscriptionCount(), 1u);
  EXPECT_EQ(registry_.size(), 1u);

  c.handle(cancelMessage(7));
  c.output->completeWrites();
  std::vector<ws::ServerMessage> sent = c.output->take();
  ASSERT_EQ(sent.size(), 1u);  // the cancel itself is not answered
  // The `end` carries the id of the subscription, which is also the id that the cancel named.
  ASSERT_TRUE(endOf(sent, 7));
  EXPECT_EQ(endOf(sent, 7)->code(), kCancelled);
  EXPECT_EQ(c.handler->subscriptionCount(), 0u);
  EXPECT_EQ(registry_.size(), 0u);
  publish(4);  // nobody listens any more
  EXPECT_TRUE(c.output->take().empty());
  c.handle(cancelMessage(7));  // already over: nothing
  EXPECT_TRUE(c.output->take().empty());
}

TEST_F(ClientMessageHandlerTest, SubscriptionThatCannotOpenEndsLikeAStream) {
  joinThree();
  struct Case {
    const char* name;
    ws::ClientMessage message;
    int code;
    std::string text;
  };
  // Each case passes the check before it and fails the next: session 6 is missing, channel 9 is
  // missing in session 5, and "pub" is in session 5 but does not read channel 1. All three arrive
  // as `end`, not as `error`.
  const Case cases[] = {
      {"no session", subscribeMessage(1, 6, 1, "sub"), kNotFound,
       "Session not found"},
      {"no channel", subscribeMessage(2, 5, 9, "sub"), kNotFound,
       "Channel not found"},
      {"not a subscriber", subscribeMessage(3, 5, 1, "pub"),
       kFailedPrecondition,
       "Client 'pub' is not a subscriber of channel 1 in session 5"},
  };
  Connection c = connect();
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    c.handle(test_case.message);
    std::vector<ws::ServerMessage> sent = c.output->take();
    ASSERT_EQ(sent.size(), 1u);
    std::optional<ws::Status> end = endOf(sent, test_case.message.request_id());
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code(), test_case.code);
    EXPECT_EQ(end->message(), test_case.text);
  }
  EXPECT_EQ(c.handler->subscriptionCount(), 0u);
  EXPECT_EQ(registry_.size(), 0u);
}

// Session, channel and client name identify a reader, whatever connection or transport it uses.
// The test hands the same reader over three times, and each step relies on the stream left by the
// one before.
TEST_F(ClientMessageHandlerTest,
       NewerSubscriptionReplacesOlderOnEitherTransport) {
  joinThree();
  const std::string replaced =
      "Stream replaced by a newer stream for the same session, channel and "
      "client";
  // WebSocket replaced by WebSocket, on another connection.
  Connection first = connect();
  Connection second = connect();
  first.handle(subscribeMessage(1, 5, 1, "sub"));
  second.handle(subscribeMessage(2, 5, 1, "sub"));
  first.output->completeWrites();
  std::optional<ws::Status> end = endOf(first.output->take(), 1);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code(), kAborted);
  EXPECT_EQ(end->message(), replaced);
  EXPECT_EQ(first.handler->subscriptionCount(), 0u);
  publish(1);
  EXPECT_EQ(sequencesOf(second.output->take(), 2), (std::vector<uint64_t>{1}));
  // Leaves the second subscription without a write in flight before it is replaced in turn.
  second.output->completeWrites();

  // WebSocket replaced by a gRPC stream of the same reader.
  GrpcLikeSink grpc_sink;
  auto grpc_stream = std::make_shared<FrameStream>(
      core_, sessions_.findChannel(5, 1), readRequest(5, 1, "sub"), grpc_sink);
  // `replace` registers the new stream and returns the one it displaced; ending that one is left
  // to the caller, so the test does it here with the status and text a reader should see.
  std::shared_ptr<FrameStream> older = registry_.replace(grpc_stream);
  ASSERT_TRUE(older);
  older->end(absl::AbortedError(replaced), "replaced");
  second.output->completeWrites();
  end = endOf(second.output->take(), 2);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code(), kAborted);
  // The older stream had the same session, channel and client as the newer one, so its ending must
  // not remove the entry that now belongs to its successor.
  EXPECT_EQ(registry_.size(), 1u);  // the gRPC stream stays registered

  // The gRPC stream replaced by a WebSocket subscription.
  grpc_stream->start();
  // This time the handler does both steps itself, replacing the stream and ending it, and the sink
  // has its status by the time `handle` returns.
  second.handle(subscribeMessage(3, 5, 1, "sub"));
  ASSERT_TRUE(grpc_sink.code);
  EXPECT_EQ(*grpc_sink.code, absl::StatusCode::kAborted);
  EXPECT_EQ(grpc_sink.message, replaced);
  EXPECT_EQ(second.handler->subscriptionCount(), 1u);
}

TEST_F(ClientMessageHandlerTest, UnreadableOrBodilessMessagesGetAnError) {
  Connection c = connect();
  ws::ClientMessage no_body;
  // Valid protobuf that parses, but with no request chosen in it.
  no_body.set_request_id(12);
  std::string cut = publishMessage(13, 5, 1, "pub", 1).SerializeAsString();
  // The body now announces more bytes than follow, so parsing fails, while the id before it was
  // already read. That is how the error can still name request 13; the bytes that yield no id are
  // answered under 0.
  cut.resize(cut.size() - 3);  // the body is cut short
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t request_id;
  };
  const Case cases[] = {
      {"no body", no_body.SerializeAsString(), 12},
      {"cut short after its id", cut, 13},
      {"not protobuf at all", "\xff\xff\xff\xff", 0},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    quietly([&] { c.handler->handleBinary(test_case.bytes); });
    std::vector<ws::ServerMessage> sent = c.output->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].request_id(), test_case.request_id);
    ASSERT_TRUE(sent[0].has_error());
    EXPECT_EQ(sent[0].error().code(), kInvalidArgument);
  }
  // A text message is refused without a look at its content, which is why the call takes none.
  c.handler->handleText();
  std::vector<ws::ServerMessage> sent = c.output->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].error().code(), kInvalidArgument);
  // The connection goes on.
  c.handle(joinMessage(20, 5, "pub", {1}, {}));
  sent = c.output->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].join().success());
}

// The parameter is compared as text with the canonical form of the session number: "05" is refused
// for session 5 although both mean the same number. Each case needs its own connection because the
// parameter is fixed when the handler is created.
TEST_F(ClientMessageHandlerTest, SessionParameterMustNameEveryRequestsSession) {
  struct Case {
    const char* name;
    std::string parameter;
    bool allowed;
  };
  const Case cases[] = {
      {"same", "5", true},
      {"another", "6", false},
      {"not canonical", "05", false},
      {"empty", "", false},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    Connection c = connect(test_case.parameter);
    c.handle(joinMessage(4, 5, "pub", {1}, {}));
    std::vector<ws::ServerMessage> sent = c.output->take();
    ASSERT_EQ(sent.size(), 1u);
    if (test_case.allowed) {
      EXPECT_TRUE(sent[0].join().success());
      continue;
    }
    ASSERT_TRUE(sent[0].has_error());
    EXPECT_EQ(sent[0].request_id(), 4u);
    EXPECT_EQ(sent[0].error().code(), kInvalidArgument);
    // The parameter is quoted as the client wrote it, for example '05', so the message shows why
    // it did not match.
    EXPECT_EQ(sent[0].error().message(),
              "session query parameter names session '" + test_case.parameter +
                  "' but the request names session 5");
  }
}

// Each case sends two requests on one connection, and both must get the verdict: the check is made
// per request, not once per connection. A refused subscription is answered with `error` here,
// unlike one that is admitted but cannot open.
TEST_F(ClientMessageHandlerTest, TokensAreCheckedForEveryRequest) {
  TempDir dir;
  // The token file holds the SHA-256 of a token in hex, never the token itself. `sessions` is
  // inserted as raw JSON, so it has to be a valid value such as `[5]`.
  auto entry = [](const std::string& token, const std::string& sessions) {
    return "{\"sha256\": \"" + TokenDigest::of(token).hex() +
           "\", \"sessions\": " + sessions +
           ", \"clients\": \"*\", \"admin\": false}";
  };
  TokenStore store(
      dir.write("tokens.json", "{\"tokens\": [" + entry("five", "[5]") + "]}"));
  Authorizer authorizer(store);
  WebSocketBackend backend(core_, sessions_, registry_, authorizer,
                           [](std::string, bool) {});
  struct Case {
    const char* name;
    std::string authorization;
    uint32_t session;
    int code;
  };
  // A missing or unknown token gives 16, since the caller is not identified; a known token used
  // outside its sessions gives 7.
  const Case cases[] = {
      {"no token", "", 5, kUnauthenticated},
      {"unknown token", "Bearer six", 5, kUnauthenticated},
      {"outside its sessions", "Bearer five", 6, kPermissionDenied},
      {"allowed", "Bearer five", 5, kOk},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    auto output = std::make_shared<FakeOutput>();
    ClientMessageHandler handler(
        backend, output, {test_case.authorization, std::nullopt, "test"});
    quietly([&] {
      handler.handleBinary(joinMessage(1, test_case.session, "pub", {1}, {})
                               .SerializeAsString());
      handler.handleBinary(
          subscribeMessage(2, test_case.session, 1, "pub").SerializeAsString());
    });
    std::vector<ws::ServerMessage> sent = output->take();
    ASSERT_EQ(sent.size(), 2u);
    if (test_case.code == kOk) {
      EXPECT_TRUE(sent[0].join().success());
      // "pub" does not read channel 1, so the subscription ends at once; getting an `end` rather
      // than an `error` shows that the token was accepted first.
      EXPECT_TRUE(sent[1].has_end());  // not a subscriber: admitted though
      continue;
    }
    for (const ws::ServerMessage& message : sent) {
      ASSERT_TRUE(message.has_error());
      EXPECT_EQ(message.error().code(), test_case.code);
    }
  }
}

TEST_F(ClientMessageHandlerTest, ClosedConnectionReleasesItsSubscriptions) {
  // The clock of the session manager below, in microseconds. It is captured by reference, so
  // adding to it moves time without waiting, and it must outlive the manager.
  int64_t now = 1000000;
  SessionManager sessions(SessionLimits{}, [&now] { return now; });
  ForwarderCore core(sessions, nullptr);
  StreamRegistry registry;
  WebSocketBackend backend(core, sessions, registry, Authorizer::open(),
                           [](std::string, bool) {});
  // The idle timeout is 1 ms, while the thread's own runs are an hour apart, so the direct calls
  // below drive the cleanup. The interval is 3,600,000,000, more than a 32-bit int holds, hence
  // the `int64_t` factor.
  sessions.startCleanupThread(/*idle_timeout_us=*/1000,
                              /*interval_us=*/int64_t{3600} * 1000000);
  Connection c = connect(std::nullopt, &backend);
  c.handle(joinMessage(1, 5, "sub", {}, {1}));
  c.handle(subscribeMessage(2, 5, 1, "sub"));
  EXPECT_EQ(c.handler->subscriptionCount(), 1u);

  // Moves the clock by 60 seconds, 60,000 times the idle timeout, so that the open subscription is
  // the one thing that can keep the session.
  now += 60 * 1000000;
  quietly([&] { sessions.cleanupIdleSessions(); });
  EXPECT_TRUE(sessions.findSession(5)) << "an open subscription holds it";

  // Destroys the handler without a cancel or an `end` having been asked for; its destruction alone
  // has to take the stream out of the registry. `c.handle` must not be called after this.
  c.handler.reset();  // the connection is gone
  EXPECT_EQ(registry.size(), 0u);
  // Time moves on again so that the session counts as idle even if closing the subscription
  // refreshed its last activity.
  now += 60 * 1000000;
  quietly([&] { sessions.cleanupIdleSessions(); });
  EXPECT_FALSE(sessions.findSession(5));
  sessions.stopCleanupThread();
}

}  // namespace
}  // namespace kavo::test
