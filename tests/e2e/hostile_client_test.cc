// What one client may not take from the others, against the real server:
// the streams an operator or a revoked token ends, the malformed message
// that ends a publish stream, the session's own queue budget, the client and
// tap limits, the paged session listing, and the threads that taps cost.

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/admin_client.h"
#include "e2e/relay_test_server.h"
#include "kavomesh_admin.grpc.pb.h"
#include "kavomesh_stream.grpc.pb.h"
#include "kavomesh_wire.pb.h"
#include "security/token_digest.h"
#include "support/test_process.h"

namespace kavo::test {
namespace {

using namespace std::chrono_literals;

// An upper bound and not an expected duration: it is reached when something hangs, and then the
// test fails instead of blocking.
constexpr auto kGenerous = 30s;

// gRPC takes an absolute time, so the 30 seconds run from this call and cover a stream's whole
// life, not each read.
std::chrono::system_clock::time_point deadline() {
  return std::chrono::system_clock::now() + kGenerous;
}

// Waits for `condition` with a generous deadline.
template <typename Condition>
bool eventually(Condition condition) {
  const auto until = std::chrono::steady_clock::now() + kGenerous;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

SubscribeFrameRequest streamRequest(uint32_t session, uint32_t channel,
                                    const std::string& client) {
  SubscribeFrameRequest request;
  request.set_session_id(session);
  request.set_channel_id(channel);
  request.set_client_name(client);
  return request;
}

// A publish stream that sends the server's wire view, so that a test can
// send a frame that is not a DataFrame, or a message that does not parse.
using RawPublishStream =
    grpc::ClientReaderWriter<grpc::ByteBuffer, PublishFrameResponse>;

// The generated stub accepts only typed messages, so the call is built from the method's path and
// its kind. Requests go out as the raw bytes given, while answers are still parsed as
// PublishFrameResponse. The context must outlive the returned stream.
std::unique_ptr<RawPublishStream> openRawPublishStream(
    grpc::Channel& channel, grpc::ClientContext* context) {
  const grpc::internal::RpcMethod method(
      "/kavo.KavoStream/PublishFrames",
      grpc::internal::RpcMethod::BIDI_STREAMING);
  return std::unique_ptr<RawPublishStream>(
      grpc::internal::ClientReaderWriterFactory<
          grpc::ByteBuffer, PublishFrameResponse>::Create(&channel, method,
                                                          context));
}

// The slice takes a copy of the bytes, so the buffer stays valid after the argument is gone.
grpc::ByteBuffer bufferOf(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// In the wire view the frame is a plain bytes field, so anything can be put there while the
// request around it still parses.
std::string publishBytes(uint32_t session, uint32_t channel,
                         const std::string& client, std::string frame) {
  wire::PublishFrameRequest request;
  request.set_session_id(session);
  request.set_channel_id(channel);
  request.set_client_name(client);
  request.set_frame(std::move(frame));
  return request.SerializeAsString();
}

std::string frameWithSequence(uint64_t sequence) {
  DataFrame frame;
  frame.set_sequence(sequence);
  return frame.SerializeAsString();
}

// The tests on this fixture keep to session ids of their own, 301 and 302, so that one test's
// clients do not show up in another's session.
class HostileClientSharedTest : public SharedServerTest {};

TEST_F(HostileClientSharedTest, UnsubscribeEndsTheOpenStream) {
  server_->join(301, "pub", {1}, {});
  server_->join(301, "sub", {}, {1});
  grpc::ClientContext context;
  context.set_deadline(deadline());
  auto reader = server_->streamStub().StreamFrames(
      &context, streamRequest(301, 1, "sub"));
  // Returns once the server has answered with its headers. Without this wait the unsubscribe could
  // overtake the stream's opening, and the test would no longer be about an open stream.
  reader->WaitForInitialMetadata();

  auto admin = KavoAdmin::NewStub(
      grpc::CreateChannel(target(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext admin_context;
  UnsubscribeRequest unsubscribe;
  unsubscribe.set_session_id(301);
  unsubscribe.set_channel_id(1);
  unsubscribe.set_client_name("sub");
  UnsubscribeResponse removed;
  ASSERT_TRUE(admin->Unsubscribe(&admin_context, unsubscribe, &removed).ok());
  ASSERT_TRUE(removed.success()) << removed.error();

  SubscribeFrameResponse message;
  // Read returns false when the stream is over, and only then does Finish give the server's
  // status. A stream that the server left open would end at the deadline with DEADLINE_EXCEEDED
  // and fail the check below.
  while (reader->Read(&message)) {
  }
  const grpc::Status status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "Unsubscribed by an operator");
}

TEST_F(HostileClientSharedTest,
       UnreadableMessagesEndAPublishStreamWithAnError) {
  server_->join(302, "pub", {1}, {});
  struct Case {
    const char* name;
    std::string bad;
  } cases[] = {
      {"a frame that is not a DataFrame",
       publishBytes(302, 1, "pub", std::string("\x0f", 1))},
      {"a message that does not parse", std::string("\x08\x80", 2)},
  };
  // The two cases fail at different depths: in the first the request parses and its frame does
  // not, in the second the request itself does not parse. Both must end the stream in the same
  // way.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext context;
    context.set_deadline(deadline());
    auto stream = openRawPublishStream(server_->channel(), &context);
    ASSERT_TRUE(stream->Write(
        bufferOf(publishBytes(302, 1, "pub", frameWithSequence(1)))));
    // The results of these writes are not checked, because the server may already have ended the
    // stream, and a write then returns false.
    stream->Write(bufferOf(c.bad));
    stream->Write(bufferOf(publishBytes(302, 1, "pub", frameWithSequence(3))));
    stream->WritesDone();
    std::vector<uint64_t> answered;
    PublishFrameResponse answer;
    while (stream->Read(&answer)) answered.push_back(answer.sequence());
    const grpc::Status status = stream->Finish();
    // Frame 1 was answered before the bad message, and frame 3, sent after it, was not: the stream
    // ended there and did not skip to the next readable message.
    EXPECT_EQ(answered, std::vector<uint64_t>{1});
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_NE(status.error_message().find("could not be read"),
              std::string::npos)
        << status.error_message();
  }
}

// A server with small limits of its own.
class HostileClientLimitsTest : public ::testing::Test {
 protected:
  // Takes the members of the "limits" object without the braces, which are added here. It returns
  // void because ASSERT_TRUE can be used only in such functions.
  void start(const std::string& limits) {
    RelayTestServer::Options options;
    options.extra_sections = "\"limits\": {" + limits + "}";
    server_ = std::make_unique<RelayTestServer>(options);
    ASSERT_TRUE(server_->waitStarted()) << server_->process().err();
  }
  std::string target() const {
    return "127.0.0.1:" + std::to_string(server_->port());
  }
  // The size is that of the payload; the frame around it adds some bytes. The client "pub" must
  // have joined the session as a publisher of channel 1 before.
  PublishFrameResponse publishSized(uint32_t session, size_t bytes) {
    PublishFrameRequest request;
    request.set_session_id(session);
    request.set_channel_id(1);
    request.set_client_name("pub");
    request.mutable_frame()->add_units()->mutable_custom()->set_data(
        std::string(bytes, 'x'));
    return server_->publish(request);
  }

  // Null until start() has run, so a test calls start() before anything else here. Each test has a
  // fixture of its own, and with it a server of its own.
  std::unique_ptr<RelayTestServer> server_;
};

TEST_F(HostileClientLimitsTest, AFullSessionRefusesOnlyItsOwnPublishes) {
  // The total is 8 MiB and a session's share 1 MiB. Sixteen payloads of 64 KiB already make 1 MiB,
  // while the loop's 40 at most make 2.5 MiB, so the session's budget is reached long before the
  // total.
  start(
      "\"max_total_queue_bytes\": 8388608, "
      "\"max_queue_bytes_per_session\": 1048576");
  for (uint32_t session : {311u, 312u}) {
    server_->join(session, "pub", {1}, {});
    // This client never polls, so the frames published to it stay queued and use up the budget.
    server_->join(session, "idle-reader", {}, {1});
  }
  PublishFrameResponse last;
  // A default response has success false, so the first pass is let through by its index. The loop
  // stops at the first refusal and leaves that answer in `last`.
  for (int i = 0; i < 40 && (i == 0 || last.success()); ++i) {
    last = publishSized(311, 64 * 1024);
  }
  ASSERT_FALSE(last.success());
  // The message must name the session's limit, which tells this refusal from one by the total.
  EXPECT_NE(last.error().find("Session queue memory full: "
                              "limits.max_queue_bytes_per_session"),
            std::string::npos)
      << last.error();
  // Same size of frame, sent while session 311 is still full: its refusal must not spread to a
  // session with room.
  const PublishFrameResponse other = publishSized(312, 64 * 1024);
  EXPECT_TRUE(other.success()) << other.error();
}

TEST_F(HostileClientLimitsTest, ASessionHoldsAtMostItsClients) {
  start("\"max_clients_per_session\": 2");
  // Publishers and subscribers count alike: one of each fills the limit of 2.
  EXPECT_TRUE(server_->join(321, "a", {1}, {}).success());
  EXPECT_TRUE(server_->join(321, "b", {}, {1}).success());
  const JoinSessionResponse third = server_->join(321, "c", {}, {1});
  EXPECT_FALSE(third.success());
  EXPECT_EQ(third.error(),
            "Client limit reached: session 321 already has 2 clients, "
            "limits.max_clients_per_session is 2");
  // The session is full, but "a" is already one of its two clients, so joining again needs no
  // further place.
  EXPECT_TRUE(server_->join(321, "a", {1}, {}).success());  // a rejoin
}

TEST_F(HostileClientLimitsTest, SessionsAreListedInPages) {
  start("\"list_sessions_page_size\": 3");
  for (uint32_t session = 331; session < 338; ++session) {
    server_->join(session, "pub", {1}, {});
  }
  auto admin = KavoAdmin::NewStub(
      grpc::CreateChannel(target(), grpc::InsecureChannelCredentials()));
  // With seven sessions, 331 to 337, and a server page size of 3: a request for 0 gets the
  // server's size, one for 100 is cut to 3, and one for 2 gets 2. The token is the id of the
  // session the next page starts with, and it is empty after the last page, as for 336 and 337.
  struct Case {
    uint32_t page_size;
    std::string token;
    grpc::StatusCode code;
    std::vector<uint32_t> sessions;
    std::string next;
  } cases[] = {
      {0, "", grpc::StatusCode::OK, {331, 332, 333}, "334"},
      {100, "334", grpc::StatusCode::OK, {334, 335, 336}, "337"},
      {2, "336", grpc::StatusCode::OK, {336, 337}, ""},
      {0, "not-a-token", grpc::StatusCode::INVALID_ARGUMENT, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    grpc::ClientContext context;
    context.set_deadline(deadline());
    ListSessionsRequest request;
    request.set_page_size(c.page_size);
    request.set_page_token(c.token);
    ListSessionsResponse page;
    const grpc::Status status = admin->ListSessions(&context, request, &page);
    // The refused request goes through the checks below as well: its response stays empty, which
    // matches the row's empty list and token.
    ASSERT_EQ(status.error_code(), c.code) << status.error_message();
    std::vector<uint32_t> ids;
    for (const SessionState& s : page.sessions()) ids.push_back(s.session_id());
    EXPECT_EQ(ids, c.sessions);
    EXPECT_EQ(page.next_page_token(), c.next);
  }
  // The client library gathers every page.
  AdminClient client(target(), std::chrono::milliseconds(10000));
  ListSessionsResponse all;
  // Seven sessions at three to a page take three requests, so a client that stopped after the
  // first page would return 3.
  ASSERT_TRUE(client.listSessions(0, &all).ok());
  EXPECT_EQ(all.sessions_size(), 7);
}

TEST_F(HostileClientLimitsTest, TapsAreBoundedAndCostNoThreadEach) {
  start("\"max_taps_per_session\": 301, \"max_taps\": 301");
  server_->join(341, "pub", {1}, {});
  auto admin = KavoAdmin::NewStub(
      grpc::CreateChannel(target(), grpc::InsecureChannelCredentials()));
  // Reads the server's thread count from the kernel's status file for the process: the label is
  // eight characters long, and stoi skips the blanks after it. The result is -1 when the file
  // cannot be read or has no such line.
  auto threads = [&] {
    std::ifstream status("/proc/" + std::to_string(server_->process().pid()) +
                         "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
  };
  // Taken after the join, so that threads started for the first call are not charged to the taps.
  const int before = threads();
  WatchSessionRequest watch;
  watch.set_session_id(341);
  // A context can be neither copied nor moved and must outlive its call, hence the pointers. The
  // vector is declared before the taps, so it is destroyed after them.
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<WatchedFrame>>> taps;
  for (int i = 0; i < 301; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    taps.push_back(admin->WatchSession(contexts.back().get(), watch));
    // Waiting for each tap's headers makes sure that the server has taken it on before the next is
    // opened; otherwise the extra call below could arrive while there was still room.
    taps.back()->WaitForInitialMetadata();
  }
  // 301 open taps; the server's limit says no to one more.
  grpc::ClientContext refused_context;
  refused_context.set_deadline(deadline());
  auto refused = admin->WatchSession(&refused_context, watch);
  WatchedFrame frame;
  EXPECT_FALSE(refused->Read(&frame));
  const grpc::Status status = refused->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // A thread for each tap would add about 301; the margin of 10 leaves room for threads the server
  // starts for other reasons.
  EXPECT_LT(threads() - before, 10) << "threads before: " << before;

  // Every tap gets the next frame, woken by the publish.
  server_->publish(341, 1, "pub", 77);
  for (auto& tap : taps) {
    ASSERT_TRUE(tap->Read(&frame));
    EXPECT_EQ(frame.frame().sequence(), 77u);
  }
  // A tap has no end of its own, so Finish would wait for the server; cancelling first lets it
  // return. The statuses are not checked, as they only reflect the cancellation.
  for (auto& context : contexts) context->TryCancel();
  for (auto& tap : taps) tap->Finish();

  // More channel ids than a session may have are refused before any work.
  WatchSessionRequest wide;
  wide.set_session_id(341);
  for (uint32_t id = 0; id < 1000; ++id) wide.add_channel_ids(id);
  grpc::ClientContext wide_context;
  wide_context.set_deadline(deadline());
  auto wide_tap = admin->WatchSession(&wide_context, wide);
  EXPECT_FALSE(wide_tap->Read(&frame));
  // INVALID_ARGUMENT and not RESOURCE_EXHAUSTED: the request is refused for its own shape, not for
  // the number of taps.
  EXPECT_EQ(wide_tap->Finish().error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
}

TEST(HostileClientTokensTest, RevokedTokensEndOpenStreamsAndTaps) {
  const std::string kept = "kept-token-0123456789abcdef";
  const std::string revoked = "revoked-token-0123456789abcdef";
  // The tokens file holds the digest of a token in hex, while the calls below send the token
  // itself.
  auto entry = [](const std::string& token) {
    return "{\"sha256\": \"" + TokenDigest::of(token).hex() +
           "\", \"sessions\": \"*\", \"clients\": \"*\", \"admin\": true}";
  };
  TempDir dir;
  const std::string tokens = dir.path() + "/tokens.json";
  // The list is written to a second file and renamed over the first, so a server reading at that
  // moment sees the old list or the new one, never half of one. The temporary stream is closed at
  // the end of its statement, so the text is complete before the rename.
  auto writeTokens = [&](const std::vector<std::string>& entries) {
    std::string text = "{\"tokens\": [";
    for (size_t i = 0; i < entries.size(); ++i) {
      text += (i == 0 ? "" : ", ") + entries[i];
    }
    std::ofstream(tokens + ".tmp") << text << "]}";
    std::rename((tokens + ".tmp").c_str(), tokens.c_str());
  };
  writeTokens({entry(kept), entry(revoked)});
  RelayTestServer::Options options;
  options.extra_sections =
      "\"security\": {\"tokens_file\": \"" + tokens + "\"}";
  RelayTestServer server(options);
  ASSERT_TRUE(server.waitStarted()) << server.process().err();

  // Metadata and deadline are read when a call starts, so this must run on a context before it is
  // used. Each call needs a context of its own.
  auto withToken = [&](grpc::ClientContext* context) {
    context->AddMetadata("authorization", "Bearer " + revoked);
    context->set_deadline(deadline());
  };
  grpc::ClientContext join_context;
  withToken(&join_context);
  JoinSessionRequest join;
  join.set_session_id(351);
  join.set_client_name("sub");
  join.add_subscribe_channels()->set_channel_id(1);
  JoinSessionResponse joined;
  ASSERT_TRUE(server.stub().JoinSession(&join_context, join, &joined).ok());

  grpc::ClientContext stream_context;
  withToken(&stream_context);
  auto stream = server.streamStub().StreamFrames(&stream_context,
                                                 streamRequest(351, 1, "sub"));
  stream->WaitForInitialMetadata();
  // The stub wants shared ownership of the channel, while the server hands out a reference.
  auto admin = KavoAdmin::NewStub(server.channel().shared_from_this());
  grpc::ClientContext tap_context;
  withToken(&tap_context);
  WatchSessionRequest watch;
  watch.set_session_id(351);
  auto tap = admin->WatchSession(&tap_context, watch);
  // Both calls have now been accepted with the token still valid, so an UNAUTHENTICATED status
  // below comes from ending them and not from refusing them at the start.
  tap->WaitForInitialMetadata();

  // The server is neither restarted nor signalled: it has to notice the new file and act on calls
  // already open, within their 30 seconds. The other token stays listed, so just one entry goes.
  writeTokens({entry(kept)});
  SubscribeFrameResponse message;
  while (stream->Read(&message)) {
  }
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  WatchedFrame frame;
  while (tap->Read(&frame)) {
  }
  EXPECT_EQ(tap->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

}  // namespace
}  // namespace kavo::test
