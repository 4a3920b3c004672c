// The client's side of session routing: the `kavo-session-id` metadata on
// every call that names a session, and rejoining after a failure.

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/admin_client.h"
#include "client/kavo_client.h"
#include "kavomesh_admin.grpc.pb.h"
#include "kavomesh_stream.grpc.pb.h"

namespace kavo {
namespace {

// What the doubles below saw: one "Method=routing" entry per call, the
// routing value "-" when the call carried none.
class CallLog {
 public:
  // Runs on the server's threads. A PublishFrame call whose metadata carries 9 adds
  // "PublishFrame=9"; the metadata belongs to this one call, so the lock is needed only for the
  // append.
  void record(const grpc::ServerContext* context, const std::string& method) {
    const auto& metadata = context->client_metadata();
    auto found = metadata.find("kavo-session-id");
    // A metadata value is a string_ref, which has no terminating zero, so the string is built from
    // pointer and length.
    const std::string routing =
        found == metadata.end()
            ? "-"
            : std::string(found->second.data(), found->second.size());
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(method + "=" + routing);
  }
  // Returns a copy taken under the lock, so a caller can compare or slice it while the server
  // threads go on recording.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;  // guards calls_
  std::vector<std::string> calls_;
};

// One scripted failure for the next PublishFrame call: a transport status,
// or an answer with success false and this error text.
struct Failure {
  // OK means that the call itself succeeds and the refusal travels as `error` inside the answer.
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string error;
};

// Answers every call with success, except PublishFrame calls while
// failures are scripted.
class ForwarderDouble final : public KavoForwarder::Service {
 public:
  explicit ForwarderDouble(CallLog& log) : log_(log) {}
  // Queues one failure. Each PublishFrame call takes one from the front, so after a single
  // scripted failure the client's retry finds the queue empty and succeeds.
  void failNextPublish(Failure failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.push_back(std::move(failure));
  }

  // Answers every join with `negotiated` (success set) and keeps the
  // requests.
  void answerJoinsWith(JoinSessionResponse negotiated) {
    std::lock_guard<std::mutex> lock(mutex_);
    negotiated_ = std::move(negotiated);
  }
  std::vector<JoinSessionRequest> joins() {
    std::lock_guard<std::mutex> lock(mutex_);
    return joins_;
  }

  grpc::Status JoinSession(grpc::ServerContext* c, const JoinSessionRequest* q,
                           JoinSessionResponse* r) override {
    log_.record(c, "JoinSession");
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept as received, so a test can compare what the first join and later rejoins proposed.
    joins_.push_back(*q);
    *r = negotiated_;
    // Has to follow the assignment, which replaces the whole answer and would wipe out a success
    // set before it.
    r->set_success(true);
    return grpc::Status::OK;
  }
  grpc::Status PublishFrame(grpc::ServerContext* c, const PublishFrameRequest*,
                            PublishFrameResponse* r) override {
    log_.record(c, "PublishFrame");
    std::lock_guard<std::mutex> lock(mutex_);
    // The call has been logged by now whether or not a failure is due, so failed attempts show up
    // in the log as well.
    if (failures_.empty()) {
      r->set_success(true);
      return grpc::Status::OK;
    }
    // Copied out first, since pop_front destroys the element.
    Failure failure = failures_.front();
    failures_.pop_front();
    if (failure.code != grpc::StatusCode::OK) {
      return grpc::Status(failure.code, "scripted");
    }
    // success stays unset and so reads as false: the transport reports OK while the answer refuses
    // the frame.
    r->set_error(failure.error);
    return grpc::Status::OK;
  }
  grpc::Status SubscribeFrame(grpc::ServerContext* c,
                              const SubscribeFrameRequest*,
                              SubscribeFrameResponse* r) override {
    log_.record(c, "SubscribeFrame");
    r->set_success(true);
    return grpc::Status::OK;
  }
  grpc::Status RequestIFrame(grpc::ServerContext* c,
                             const RequestIFrameRequest*,
                             RequestIFrameResponse* r) override {
    log_.record(c, "RequestIFrame");
    r->set_success(true);
    return grpc::Status::OK;
  }
  grpc::Status GetChannelInfo(grpc::ServerContext* c,
                              const GetChannelInfoRequest*,
                              GetChannelInfoResponse* r) override {
    log_.record(c, "GetChannelInfo");
    r->set_success(true);
    return grpc::Status::OK;
  }
  grpc::Status SendAck(grpc::ServerContext* c, const SendAckRequest*,
                       SendAckResponse* r) override {
    log_.record(c, "SendAck");
    r->set_success(true);
    return grpc::Status::OK;
  }

 private:
  // The fixture hands the same log to all three doubles, so calls to different services end up in
  // one sequence. The log has to outlive the double.
  CallLog& log_;
  std::mutex mutex_;  // guards failures_, negotiated_ and joins_
  std::deque<Failure> failures_;
  JoinSessionResponse negotiated_;
  std::vector<JoinSessionRequest> joins_;
};

// Streams that end at once.
class StreamDouble final : public KavoStream::Service {
 public:
  explicit StreamDouble(CallLog& log) : log_(log) {}
  grpc::Status StreamFrames(
      grpc::ServerContext* c, const SubscribeFrameRequest*,
      grpc::ServerWriter<SubscribeFrameResponse>*) override {
    log_.record(c, "StreamFrames");
    return grpc::Status::OK;
  }
  // Returns without reading a frame; the client's close is still expected to report OK, because
  // the server ended the call with OK.
  grpc::Status PublishFrames(
      grpc::ServerContext* c,
      grpc::ServerReaderWriter<PublishFrameResponse, PublishFrameRequest>*)
      override {
    log_.record(c, "PublishFrames");
    return grpc::Status::OK;
  }

 private:
  CallLog& log_;
};

// Records admin calls and answers them with OK. The lists and watched frames stay empty, since the
// tests look only at the routing value of each call.
class AdminDouble final : public KavoAdmin::Service {
 public:
  explicit AdminDouble(CallLog& log) : log_(log) {}
  grpc::Status ListSessions(grpc::ServerContext* c, const ListSessionsRequest*,
                            ListSessionsResponse*) override {
    log_.record(c, "ListSessions");
    return grpc::Status::OK;
  }
  grpc::Status WatchSession(grpc::ServerContext* c, const WatchSessionRequest*,
                            grpc::ServerWriter<WatchedFrame>*) override {
    log_.record(c, "WatchSession");
    return grpc::Status::OK;
  }
  grpc::Status Unsubscribe(grpc::ServerContext* c, const UnsubscribeRequest*,
                           UnsubscribeResponse* r) override {
    log_.record(c, "Unsubscribe");
    r->set_success(true);
    return grpc::Status::OK;
  }

 private:
  CallLog& log_;
};

// Runs the three doubles behind one real gRPC server on the loopback interface, so the metadata
// checked by the tests has crossed an actual connection. Each test gets a fresh server, log and
// set of doubles.
class ClientSessionRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Port 0 in the address lets the system choose a free port, so parallel test runs do not
    // collide. BuildAndStart stores the chosen one here, which is why target_ is put together only
    // after it.
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port);
    builder.RegisterService(&forwarder_);
    builder.RegisterService(&stream_);
    builder.RegisterService(&admin_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    target_ = "127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when an assertion in SetUp has failed, and then there may be
    // no server.
    if (server_) server_->Shutdown();
  }

  // Returns a client that has joined the session as "arm". A failed join is reported, but the
  // client is returned all the same. The join leaves its own "JoinSession" entry in log_, which
  // callers have to reckon with.
  std::unique_ptr<KavoClient> joined(uint32_t session_id, bool rejoin) {
    ClientOptions options;
    options.rejoin_on_failure = rejoin;
    auto client = std::make_unique<KavoClient>(target_, options);
    JoinParams params;
    params.session_id = session_id;
    params.client_name = "arm";
    EXPECT_TRUE(client->join(params).ok());
    return client;
  }

  // The order of these members matters: the doubles hold references to log_, and the server holds
  // pointers to the doubles. Members are destroyed in reverse order, so the server goes first and
  // the log after the doubles.
  CallLog log_;
  ForwarderDouble forwarder_{log_};
  StreamDouble stream_{log_};
  AdminDouble admin_{log_};
  std::unique_ptr<grpc::Server> server_;
  std::string target_;
};

// Makes the calls one after another and compares the whole log at the end, so a missing, extra,
// reordered or wrongly routed call fails the test.
TEST_F(ClientSessionRoutingTest, EveryCallNamingASessionCarriesIt) {
  auto client = joined(9, /*rejoin=*/false);
  SubscribeFrameResponse polled;
  GetChannelInfoResponse info;
  EXPECT_TRUE(client->publish(1, DataFrame()).ok());
  EXPECT_TRUE(client->poll(1, 0, &polled).ok());
  EXPECT_TRUE(client->ack(1, 3).ok());
  EXPECT_TRUE(client->channelInfo(1, &info).ok());
  EXPECT_TRUE(client->requestIFrame(1).ok());
  // The double ends the stream at once; waiting for that end makes sure
  // the call reached it.
  SubscribeFrameResponse pushed;
  EXPECT_FALSE(client->subscribe(1)->next(&pushed));
  EXPECT_TRUE(client->publishStream(1)->close().ok());
  // A later join names its own session, not the one joined before.
  JoinParams other;
  // The largest uint32 value, which also shows that the id is written as an unsigned decimal and
  // not as -1.
  other.session_id = 4294967295u;
  other.client_name = "arm";
  EXPECT_TRUE(client->join(other).ok());

  AdminClient admin(target_, std::chrono::seconds(5));
  ListSessionsResponse sessions;
  UnsubscribeResponse unsubscribed;
  // Session 0 names no particular session, so this call must be logged with "-", while the next
  // one, for session 6, carries 6.
  EXPECT_TRUE(admin.listSessions(0, &sessions).ok());
  EXPECT_TRUE(admin.listSessions(6, &sessions).ok());
  EXPECT_TRUE(admin.unsubscribe(6, 1, "arm", &unsubscribed).ok());
  EXPECT_TRUE(admin
                  .watch(
                      6, {}, [](const WatchedFrame&) { return true; },
                      [] { return false; })
                  .ok());

  EXPECT_EQ(log_.calls(),
            (std::vector<std::string>{
                "JoinSession=9", "PublishFrame=9", "SubscribeFrame=9",
                "SendAck=9", "GetChannelInfo=9", "RequestIFrame=9",
                "StreamFrames=9", "PublishFrames=9", "JoinSession=4294967295",
                // Every session of the server reached names none.
                "ListSessions=-", "ListSessions=6", "Unsubscribe=6",
                "WatchSession=6"}));
}

// Runs each failure with the rejoin option off and on. With it on, a failure of placement stays
// hidden from the caller: the client joins again, repeats the publish and returns OK. In the other
// combinations the failure comes back after a single PublishFrame, with no second attempt.
TEST_F(ClientSessionRoutingTest,
       RejoinsAndRetriesOnlyAfterFailuresOfPlacement) {
  struct Case {
    const char* name;
    Failure failure;
    // Whether the client should join again when the option is on. For answers that arrive with
    // status OK this depends on the error text: "Session not found" leads to a rejoin, "Queue
    // full" does not.
    bool rejoins;
  };
  const Case cases[] = {
      {"server gone", {grpc::StatusCode::UNAVAILABLE, ""}, true},
      {"session unknown", {grpc::StatusCode::OK, "Session not found"}, true},
      {"channel unknown", {grpc::StatusCode::OK, "Channel not found"}, true},
      {"not registered",
       {grpc::StatusCode::OK,
        "Failed to enqueue data - publisher not registered"},
       true},
      {"deadline", {grpc::StatusCode::DEADLINE_EXCEEDED, ""}, false},
      {"refused call", {grpc::StatusCode::INVALID_ARGUMENT, ""}, false},
      {"other refusal", {grpc::StatusCode::OK, "Queue full"}, false},
  };
  for (const Case& c : cases) {
    for (bool option : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (option ? ", rejoin on" : ", off"));
      auto client = joined(3, option);
      // The log keeps growing over all 14 runs (7 cases, option off and on), and joined has just
      // added an entry. Only what comes after this point belongs to the publish under test.
      const size_t before = log_.calls().size();
      // Exactly one failure is scripted, and the first publish uses it up even when there is no
      // retry, so nothing is left over for the next run.
      forwarder_.failNextPublish(c.failure);
      const ClientStatus status = client->publish(1, DataFrame());
      const std::vector<std::string> calls = log_.calls();
      const std::vector<std::string> made(calls.begin() + before, calls.end());
      if (option && c.rejoins) {
        EXPECT_TRUE(status.ok()) << status.toString();
        EXPECT_EQ(made,
                  (std::vector<std::string>{"PublishFrame=3", "JoinSession=3",
                                            "PublishFrame=3"}));
      } else {
        EXPECT_FALSE(status.ok());
        EXPECT_EQ(made, std::vector<std::string>{"PublishFrame=3"});
      }
    }
  }
}

// A rejoin proposes what the session settled on, not what the client first
// proposed: on a restarted server the first client back recreates the
// session as the others knew it.
TEST_F(ClientSessionRoutingTest, RejoinProposesTheNegotiatedParameters) {
  // The values set here are not the fields' zero defaults, so a rejoin that left one of them out
  // would show up below.
  JoinSessionResponse negotiated;
  negotiated.set_update_rate_hz(100);
  negotiated.set_speed_ratio_threshold(1.5f);
  negotiated.set_flow_control_window_size(20);
  negotiated.set_coupling_mode("tight");
  negotiated.set_control_mode("sync");
  negotiated.set_sync_window_size(2);
  forwarder_.answerJoinsWith(negotiated);
  ClientOptions options;
  options.rejoin_on_failure = true;
  KavoClient client(target_, options);
  // Update rate, modes and window sizes are left alone here, so the values expected in later joins
  // can only have come from the server's answer.
  JoinParams params;
  params.session_id = 6;
  params.client_name = "viewer";
  params.subscribe_channels = {3};
  params.expected_clients = 2;
  ASSERT_TRUE(client.join(params).ok());
  // Three joins are expected in all: the first one, this explicit rejoin, and the one set off by
  // the UNAVAILABLE publish below. Both ways of rejoining must send the same parameters.
  ASSERT_TRUE(client.rejoin().ok());
  forwarder_.failNextPublish({grpc::StatusCode::UNAVAILABLE, ""});
  EXPECT_TRUE(client.publish(3, DataFrame()).ok());

  const std::vector<JoinSessionRequest> joins = forwarder_.joins();
  // Fatal on purpose: with fewer joins, joins[0] would index past the end of the vector.
  ASSERT_EQ(joins.size(), 3u);
  EXPECT_EQ(joins[0].update_rate_hz(), 0);  // the first proposed nothing
  for (size_t i = 1; i < joins.size(); ++i) {
    SCOPED_TRACE(i);
    const JoinSessionRequest& again = joins[i];
    EXPECT_EQ(again.update_rate_hz(), 100);
    // 1.5 has an exact float representation, so comparing without a tolerance holds.
    EXPECT_EQ(again.speed_ratio_threshold(), 1.5f);
    EXPECT_EQ(again.flow_control_window_size(), 20u);
    EXPECT_EQ(again.coupling_mode(), "tight");
    EXPECT_EQ(again.control_mode(), "sync");
    EXPECT_EQ(again.sync_window_size(), 2u);
    // What only the client knows stays its own.
    EXPECT_EQ(again.client_name(), "viewer");
    EXPECT_EQ(again.expected_clients(), 2u);
    // Fatal for the same reason: the next line reads element 0.
    ASSERT_EQ(again.subscribe_channels_size(), 1);
    EXPECT_EQ(again.subscribe_channels(0).channel_id(), 3u);
  }
}

// attach gives the client a session and a name without a join, so there are no join parameters to
// repeat. An explicit rejoin fails, and a publish that would otherwise lead to one returns its
// failure even with the option on.
TEST_F(ClientSessionRoutingTest, RejoinNeedsAnEarlierJoin) {
  ClientOptions options;
  options.rejoin_on_failure = true;
  KavoClient client(target_, options);
  client.attach(3, "arm");
  EXPECT_FALSE(client.rejoin().ok());
  forwarder_.failNextPublish({grpc::StatusCode::OK, "Session not found"});
  EXPECT_FALSE(client.publish(1, DataFrame()).ok());
  // A single entry shows that the failed rejoin never reached the server and that the publish was
  // not repeated.
  EXPECT_EQ(log_.calls(), std::vector<std::string>{"PublishFrame=3"});
}

}  // namespace
}  // namespace kavo
