// TLS, mutual TLS and access tokens against the real server binary, with
// certificates made by the test and clients of the client library or raw
// stubs carrying their own metadata.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/admin_client.h"
#include "client/kavo_client.h"
#include "e2e/relay_test_server.h"
#include "e2e/test_certificates.h"
#include "kavomesh_admin.grpc.pb.h"
#include "security/token_digest.h"

namespace kavo::test {
namespace {

using namespace std::chrono_literals;
using grpc::StatusCode;

// Tokens of the tests: only their digests go into the tokens file.
const std::string kArmToken = "arm-token-0123456789abcdef";
const std::string kAdminToken = "admin-token-0123456789abcdef";
const std::string kLateToken = "late-token-0123456789abcdef";
const std::string kUnknownToken = "unknown-token-0123456789abcdef";

std::string entry(const std::string& token, const std::string& sessions,
                  const std::string& clients, bool admin) {
  return "{\"sha256\": \"" + TokenDigest::of(token).hex() +
         "\", \"sessions\": " + sessions + ", \"clients\": " + clients +
         ", \"admin\": " + (admin ? "true" : "false") + "}";
}

std::string tokensFile(const std::vector<std::string>& entries) {
  std::string text = "{\"tokens\": [";
  for (size_t i = 0; i < entries.size(); ++i) {
    text += (i == 0 ? "" : ", ") + entries[i];
  }
  return text + "]}";
}

// The arm's token may use session 7 as "arm" or "viewer"; the admin token
// everything.
std::string standardTokens() {
  return tokensFile({entry(kArmToken, "[7]", "[\"arm\", \"viewer\"]", false),
                     entry(kAdminToken, "\"*\"", "\"*\"", true)});
}

class SecurityEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(certs_.ok()) << certs_.error(); }

  // Starts the server with the given "security" members.
  void startServer(const std::string& security_members) {
    RelayTestServer::Options options;
    options.extra_sections = "\"security\": {" + security_members + "}";
    server_ = std::make_unique<RelayTestServer>(options);
    ASSERT_TRUE(server_->waitStarted()) << server_->process().err();
  }
  std::string tlsMembers() const {
    return "\"tls_cert_file\": \"" + certs_.path("server.pem") +
           "\", \"tls_key_file\": \"" + certs_.path("server.key") + "\"";
  }
  std::string tokensMember(const std::string& path) const {
    return "\"tokens_file\": \"" + path + "\"";
  }
  std::string target() const {
    return "127.0.0.1:" + std::to_string(server_->port());
  }

  ConnectionSecurity tls(const std::string& token = "") const {
    ConnectionSecurity security;
    security.tls_ca_file = certs_.path("ca.pem");
    security.token = token;
    return security;
  }
  std::unique_ptr<KavoClient> client(const ConnectionSecurity& security) {
    ClientOptions options;
    options.call_timeout = 10s;
    options.security = security;
    return std::make_unique<KavoClient>(target(), options);
  }
  ClientStatus joinAs(const ConnectionSecurity& security, uint32_t session,
                      const std::string& name) {
    JoinParams params;
    params.session_id = session;
    params.client_name = name;
    params.publish_channels = {1};
    return client(security)->join(params);
  }

  // Nothing secret in anything the server printed.
  void expectNoSecretsPrinted() {
    const std::string output =
        server_->process().out() + server_->process().err();
    for (const std::string& token :
         {kArmToken, kAdminToken, kLateToken, kUnknownToken}) {
      EXPECT_EQ(output.find(token), std::string::npos) << token;
    }
    EXPECT_EQ(output.find("PRIVATE KEY"), std::string::npos);
    const std::string key = readFile(certs_.path("server.key"));
    EXPECT_EQ(output.find(key.substr(40, 40)), std::string::npos);
  }

  TestCertificates certs_;
  TempDir server_dir_;  // the tokens file
  std::unique_ptr<RelayTestServer> server_;
};

TEST_F(SecurityEndToEndTest, TlsServerAcceptsTlsAndRefusesPlainText) {
  startServer(tlsMembers());
  EXPECT_TRUE(joinAs(tls(), 1, "arm").ok());
  const ClientStatus plain = joinAs(ConnectionSecurity(), 1, "viewer");
  EXPECT_EQ(plain.code(), StatusCode::UNAVAILABLE) << plain.toString();
  EXPECT_NE(plain.toString().find("it may require TLS or a client certificate"),
            std::string::npos)
      << plain.toString();
  // The certificate names 127.0.0.1 and localhost: the name to check may
  // be given apart from the address dialled.
  struct Case {
    std::string server_name;
    bool joins;
  } cases[] = {{"localhost", true}, {"relay.example.org", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_name);
    ConnectionSecurity named = tls();
    named.tls_server_name = c.server_name;
    const ClientStatus status = joinAs(named, 1, "named");
    EXPECT_EQ(status.ok(), c.joins) << status.toString();
  }
  expectNoSecretsPrinted();
}

TEST_F(SecurityEndToEndTest, MutualTlsRequiresACertificateOfTheClientCa) {
  startServer(tlsMembers() + ", \"client_ca_file\": \"" +
              certs_.path("ca.pem") + "\"");
  const ClientStatus uncertified = joinAs(tls(), 1, "arm");
  EXPECT_EQ(uncertified.code(), StatusCode::UNAVAILABLE);
  EXPECT_NE(uncertified.toString().find("may require TLS or a client "
                                        "certificate"),
            std::string::npos)
      << uncertified.toString();
  ConnectionSecurity rogue = tls();
  rogue.tls_cert_file = certs_.path("rogue-client.pem");
  rogue.tls_key_file = certs_.path("rogue-client.key");
  EXPECT_EQ(joinAs(rogue, 1, "arm").code(), StatusCode::UNAVAILABLE);
  ConnectionSecurity good = tls();
  good.tls_cert_file = certs_.path("client.pem");
  good.tls_key_file = certs_.path("client.key");
  const ClientStatus joined = joinAs(good, 1, "arm");
  EXPECT_TRUE(joined.ok()) << joined.toString();
  // The session exists only for the certified client.
  AdminClient admin(target(), 10s, good);
  ListSessionsResponse sessions;
  ASSERT_TRUE(admin.listSessions(0, &sessions).ok());
  ASSERT_EQ(sessions.sessions_size(), 1);
  EXPECT_EQ(sessions.sessions(0).clients_size(), 1);
  expectNoSecretsPrinted();
}

// Raw stubs over one TLS connection, each call carrying the token it is
// given (none when empty), so that the table sends exactly what it names.
class RawCalls {
 public:
  RawCalls(const ConnectionSecurity& security, const std::string& target)
      : channel_(security.makeChannel(target, grpc::ChannelArguments())),
        forwarder_(KavoForwarder::NewStub(channel_)),
        stream_(KavoStream::NewStub(channel_)),
        admin_(KavoAdmin::NewStub(channel_)) {}

  // What one call of kind `call` in `session` as `client` ends with.
  StatusCode run(const std::string& call, const std::string& token,
                 uint32_t session, const std::string& client) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    if (!token.empty()) context.AddMetadata("authorization", "Bearer " + token);
    return dispatch(call, &context, session, client).error_code();
  }

 private:
  grpc::Status dispatch(const std::string& call, grpc::ClientContext* context,
                        uint32_t session, const std::string& client) {
    if (call == "JoinSession") {
      JoinSessionRequest request;
      request.set_session_id(session);
      request.set_client_name(client);
      // Odd parameters, as a squatter would propose.
      request.set_expected_clients(9);
      request.add_subscribe_channels()->set_channel_id(1);
      JoinSessionResponse response;
      return forwarder_->JoinSession(context, request, &response);
    }
    if (call == "PublishFrame") {
      PublishFrameRequest request;
      request.set_session_id(session);
      request.set_client_name(client);
      request.set_channel_id(1);
      request.mutable_frame()->set_sequence(99);
      PublishFrameResponse response;
      return forwarder_->PublishFrame(context, request, &response);
    }
    if (call == "SubscribeFrame") {
      SubscribeFrameRequest request;
      request.set_session_id(session);
      request.set_client_name(client);
      request.set_channel_id(1);
      SubscribeFrameResponse response;
      return forwarder_->SubscribeFrame(context, request, &response);
    }
    if (call == "SendAck") {
      SendAckRequest request;
      request.mutable_ack()->set_session_id(session);
      request.mutable_ack()->set_client_name(client);
      request.mutable_ack()->set_channel_id(1);
      request.mutable_ack()->set_acked_sequence(77);
      SendAckResponse response;
      return forwarder_->SendAck(context, request, &response);
    }
    if (call == "GetChannelInfo") {
      GetChannelInfoRequest request;
      request.set_session_id(session);
      GetChannelInfoResponse response;
      return forwarder_->GetChannelInfo(context, request, &response);
    }
    if (call == "RequestIFrame") {
      RequestIFrameRequest request;
      request.set_session_id(session);
      request.set_channel_id(1);
      RequestIFrameResponse response;
      return forwarder_->RequestIFrame(context, request, &response);
    }
    if (call == "StreamFrames") {
      SubscribeFrameRequest request;
      request.set_session_id(session);
      request.set_client_name(client);
      request.set_channel_id(1);
      auto reader = stream_->StreamFrames(context, request);
      SubscribeFrameResponse response;
      while (reader->Read(&response)) {
      }
      return reader->Finish();
    }
    if (call == "PublishFrames") {
      auto stream = stream_->PublishFrames(context);
      PublishFrameRequest request;
      request.set_session_id(session);
      request.set_client_name(client);
      request.set_channel_id(1);
      request.mutable_frame()->set_sequence(98);
      stream->Write(request);
      stream->WritesDone();
      PublishFrameResponse response;
      while (stream->Read(&response)) {
      }
      return stream->Finish();
    }
    if (call == "ListSessions") {
      ListSessionsRequest request;
      request.set_session_id(session);
      ListSessionsResponse response;
      return admin_->ListSessions(context, request, &response);
    }
    if (call == "WatchSession") {
      WatchSessionRequest request;
      request.set_session_id(session);
      auto reader = admin_->WatchSession(context, request);
      WatchedFrame frame;
      while (reader->Read(&frame)) {
      }
      return reader->Finish();
    }
    UnsubscribeRequest request;  // "Unsubscribe"
    request.set_session_id(session);
    request.set_client_name(client);
    request.set_channel_id(1);
    UnsubscribeResponse response;
    return admin_->Unsubscribe(context, request, &response);
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<KavoForwarder::Stub> forwarder_;
  std::unique_ptr<KavoStream::Stub> stream_;
  std::unique_ptr<KavoAdmin::Stub> admin_;
};

TEST_F(SecurityEndToEndTest, TokenCasesAgainstEveryCallLeaveTheStateAlone) {
  startServer(tlsMembers() + ", " +
              tokensMember(server_dir_.write("tokens.json", standardTokens())));
  // The legitimate pair: "arm" publishes frame 1 on channel 1 of session 7,
  // "viewer" subscribes to it.
  auto arm = client(tls(kArmToken));
  JoinParams params;
  params.session_id = 7;
  params.client_name = "arm";
  params.publish_channels = {1};
  ASSERT_TRUE(arm->join(params).ok());
  auto viewer = client(tls(kArmToken));
  params.client_name = "viewer";
  params.publish_channels = {};
  params.subscribe_channels = {1};
  ASSERT_TRUE(viewer->join(params).ok());
  DataFrame frame;
  frame.set_sequence(1);
  ASSERT_TRUE(arm->publish(1, frame).ok());

  AdminClient admin(target(), 10s, tls(kAdminToken));
  ListSessionsResponse before;
  ASSERT_TRUE(admin.listSessions(7, &before).ok());

  struct Case {
    const char* name;
    std::string token;
    uint32_t session;
    std::string client;
    StatusCode expected;
  };
  const std::vector<Case> token_cases = {
      {"missing", "", 7, "arm", StatusCode::UNAUTHENTICATED},
      {"unknown", kUnknownToken, 7, "arm", StatusCode::UNAUTHENTICATED},
      {"wrong session", kArmToken, 8, "arm", StatusCode::PERMISSION_DENIED},
  };
  const std::vector<std::string> named_calls = {
      "JoinSession",  "PublishFrame",  "SubscribeFrame", "SendAck",
      "StreamFrames", "PublishFrames", "GetChannelInfo", "RequestIFrame"};
  const std::vector<std::string> operator_calls = {
      "ListSessions", "WatchSession", "Unsubscribe"};
  RawCalls calls(tls(), target());
  for (const std::string& call : named_calls) {
    for (const Case& c : token_cases) {
      SCOPED_TRACE(call + " / " + c.name);
      EXPECT_EQ(calls.run(call, c.token, c.session, c.client), c.expected);
    }
    if (call != "GetChannelInfo" && call != "RequestIFrame") {
      SCOPED_TRACE(call + " / wrong client name");
      EXPECT_EQ(calls.run(call, kArmToken, 7, "intruder"),
                StatusCode::PERMISSION_DENIED);
    }
  }
  for (const std::string& call : operator_calls) {
    for (const Case& c : token_cases) {
      SCOPED_TRACE(call + " / " + c.name);
      EXPECT_EQ(calls.run(call, c.token, c.session, c.client), c.expected);
    }
    SCOPED_TRACE(call + " / operator-only call with a device token");
    EXPECT_EQ(calls.run(call, kArmToken, 7, "viewer"),
              StatusCode::PERMISSION_DENIED);
  }

  // Nothing changed: same clients and queue, no acknowledgement, and the
  // viewer still gets the arm's frame (none was stolen or injected).
  ListSessionsResponse after;
  ASSERT_TRUE(admin.listSessions(7, &after).ok());
  EXPECT_EQ(after.DebugString(), before.DebugString());
  SubscribeFrameResponse polled;
  ASSERT_TRUE(viewer->poll(1, 0, &polled).ok());
  ASSERT_EQ(polled.frames_size(), 1);
  EXPECT_EQ(polled.frames(0).sequence(), 1u);
  ListSessionsResponse all;
  ASSERT_TRUE(admin.listSessions(0, &all).ok());
  EXPECT_EQ(all.sessions_size(), 1);  // session 8 was never created

  // Allowed: the arm's token within its scope, the admin token everywhere.
  EXPECT_EQ(calls.run("GetChannelInfo", kArmToken, 7, ""), StatusCode::OK);
  EXPECT_EQ(calls.run("SendAck", kArmToken, 7, "viewer"), StatusCode::OK);
  EXPECT_EQ(calls.run("ListSessions", kAdminToken, 0, ""), StatusCode::OK);
  EXPECT_EQ(calls.run("Unsubscribe", kAdminToken, 7, "viewer"), StatusCode::OK);

  const std::string err = server_->process().err();
  EXPECT_NE(err.find("[🚫 JoinSession REFUSED] peer=ipv4:127.0.0.1:"),
            std::string::npos);
  EXPECT_NE(err.find("session 8 outside the token's scope"), std::string::npos);
  expectNoSecretsPrinted();
}

TEST_F(SecurityEndToEndTest, TokensFileChangesTakeEffectWhileRunning) {
  const std::string path = server_dir_.write("tokens.json", standardTokens());
  startServer(tokensMember(path));
  ConnectionSecurity late;
  late.token = kLateToken;
  EXPECT_EQ(joinAs(late, 3, "arm").code(), StatusCode::UNAUTHENTICATED);

  server_dir_.write("tokens.json",
                    tokensFile({entry(kLateToken, "[3]", "\"*\"", false)}));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  ClientStatus joined = joinAs(late, 3, "arm");
  while (!joined.ok() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    joined = joinAs(late, 3, "arm");
  }
  EXPECT_TRUE(joined.ok()) << joined.toString();
  ConnectionSecurity admin;
  admin.token = kAdminToken;
  EXPECT_EQ(joinAs(admin, 3, "viewer").code(), StatusCode::UNAUTHENTICATED);

  // A broken file is reported and the tokens in force stay.
  server_dir_.write("tokens.json", "{\"tokens\": [{\"sha256\": \"12\"}]}");
  EXPECT_TRUE(server_->process().waitForErr("Invalid tokens file", 20s));
  EXPECT_NE(server_->process().err().find("entry 0"), std::string::npos);
  EXPECT_TRUE(joinAs(late, 3, "viewer").ok());
  expectNoSecretsPrinted();
}

// Whatever takes the tokens file's place while the server runs, the server
// goes on with the tokens in force and says so once per kind of failure;
// a readable file afterwards takes effect again.
TEST_F(SecurityEndToEndTest, ATokensFileThatCannotBeReadKeepsTheTokens) {
  namespace fs = std::filesystem;
  const std::string path = server_dir_.write("tokens.json", standardTokens());
  startServer(tokensMember(path));
  ConnectionSecurity arm;
  arm.token = kArmToken;
  struct Case {
    const char* reason;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"(is a directory)", [&] { fs::create_directory(path); }},
      {"(larger than 16 MiB)",
       [&] {
         std::ofstream(path, std::ios::binary)
             << standardTokens() << std::string(17 << 20, ' ');
       }},
      {"(No such file or directory)", [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    fs::remove_all(path);
    c.make();
    EXPECT_TRUE(server_->process().waitForErr(c.reason, 20s));
    EXPECT_TRUE(joinAs(arm, 7, "arm").ok());
  }
  server_dir_.write("tokens.json",
                    tokensFile({entry(kLateToken, "[3]", "\"*\"", false)}));
  ConnectionSecurity late;
  late.token = kLateToken;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  ClientStatus joined = joinAs(late, 3, "arm");
  while (!joined.ok() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    joined = joinAs(late, 3, "arm");
  }
  EXPECT_TRUE(joined.ok()) << joined.toString();
  // Each failure was printed once, not at every reload.
  const std::string err = server_->process().err();
  for (const Case& c : cases) {
    size_t count = 0;
    for (size_t at = err.find(c.reason); at != std::string::npos;
         at = err.find(c.reason, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 1u) << c.reason << "\n" << err;
  }
  EXPECT_EQ(server_->process().waitExit(1ms), -1) << "the server ended";
}

}  // namespace
}  // namespace kavo::test
