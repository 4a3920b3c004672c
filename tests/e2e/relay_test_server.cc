#include "e2e/relay_test_server.h"

#include <gtest/gtest.h>

#include "support/join_request.h"

namespace kavo::test {
namespace {

constexpr char kStartedLine[] =
    "✅ KavoMesh gRPC server started successfully on";

// Runs one unary call: `rpc` is invoked with a context and the response.
template <typename Response, typename Rpc>
Response call(Rpc&& rpc) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::seconds(30));
  Response response;
  grpc::Status status = rpc(&context, &response);
  EXPECT_TRUE(status.ok()) << status.error_code() << ": "
                           << status.error_message();
  return response;
}

}  // namespace

RelayTestServer::RelayTestServer(Options options)
    : port_(options.port != 0 ? options.port : freeLoopbackPort()) {
  const std::string config =
      "{\n"
      "  \"server\": {\"grpc_host\": \"127.0.0.1\", \"grpc_port\": " +
      std::to_string(port_) +
      "},\n"
      "  \"stats\": {" +
      options.stats_members +
      "},\n"
      "  \"session\": {" +
      options.session_members +
      "},\n"
      "  \"metrics\": {" +
      options.metrics_members + "}" +
      (options.extra_sections.empty() ? "" : ",\n  " + options.extra_sections) +
      "\n}\n";
  ProcessOptions process;
  process.args = {"--config", dir_.write("kavo_config.json", config)};
  process.args.insert(process.args.end(), options.extra_args.begin(),
                      options.extra_args.end());
  process.cwd = dir_.path();
  process.env["HOME"] = dir_.file("home");
  process.env["KAVO_CONFIG_FILE"] = std::nullopt;
  process.descriptor_limit = options.descriptor_limit;
  process_ = std::make_unique<TestProcess>(std::move(process));
  channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                 grpc::InsecureChannelCredentials());
  stub_ = KavoForwarder::NewStub(channel_);
  stream_stub_ = KavoStream::NewStub(channel_);
}

bool RelayTestServer::waitStarted(std::chrono::milliseconds timeout) {
  return process_->waitForOut(kStartedLine, timeout);
}

JoinSessionResponse RelayTestServer::join(const JoinSessionRequest& request) {
  return call<JoinSessionResponse>(
      [&](grpc::ClientContext* context, JoinSessionResponse* response) {
        return stub_->JoinSession(context, request, response);
      });
}

JoinSessionResponse RelayTestServer::join(
    uint32_t session, const std::string& client,
    std::initializer_list<uint32_t> publish,
    std::initializer_list<uint32_t> subscribe) {
  return join(joinRequest(session, client, publish, subscribe));
}

PublishFrameResponse RelayTestServer::publish(
    const PublishFrameRequest& request) {
  return call<PublishFrameResponse>(
      [&](grpc::ClientContext* context, PublishFrameResponse* response) {
        return stub_->PublishFrame(context, request, response);
      });
}

PublishFrameResponse RelayTestServer::publish(uint32_t session,
                                              uint32_t channel,
                                              const std::string& client,
                                              uint64_t sequence) {
  PublishFrameRequest request;
  request.set_session_id(session);
  request.set_channel_id(channel);
  request.set_client_name(client);
  request.mutable_frame()->set_sequence(sequence);
  return publish(request);
}

SubscribeFrameResponse RelayTestServer::subscribe(uint32_t session,
                                                  uint32_t channel,
                                                  const std::string& client,
                                                  uint32_t max_count) {
  SubscribeFrameRequest request;
  request.set_session_id(session);
  request.set_channel_id(channel);
  request.set_client_name(client);
  request.set_max_count(max_count);
  return call<SubscribeFrameResponse>(
      [&](grpc::ClientContext* context, SubscribeFrameResponse* response) {
        return stub_->SubscribeFrame(context, request, response);
      });
}

SendAckResponse RelayTestServer::ack(uint32_t session, uint32_t channel,
                                     const std::string& client,
                                     uint64_t acked_sequence) {
  SendAckRequest request;
  AckMessage* ack = request.mutable_ack();
  ack->set_session_id(session);
  ack->set_channel_id(channel);
  ack->set_client_name(client);
  ack->set_acked_sequence(acked_sequence);
  return call<SendAckResponse>(
      [&](grpc::ClientContext* context, SendAckResponse* response) {
        return stub_->SendAck(context, request, response);
      });
}

GetChannelInfoResponse RelayTestServer::channelInfo(uint32_t session,
                                                    uint32_t channel) {
  GetChannelInfoRequest request;
  request.set_session_id(session);
  request.set_channel_id(channel);
  return call<GetChannelInfoResponse>(
      [&](grpc::ClientContext* context, GetChannelInfoResponse* response) {
        return stub_->GetChannelInfo(context, request, response);
      });
}

RequestIFrameResponse RelayTestServer::requestIFrame(uint32_t session,
                                                     uint32_t channel) {
  RequestIFrameRequest request;
  request.set_session_id(session);
  request.set_channel_id(channel);
  return call<RequestIFrameResponse>(
      [&](grpc::ClientContext* context, RequestIFrameResponse* response) {
        return stub_->RequestIFrame(context, request, response);
      });
}

std::vector<uint64_t> sequences(const SubscribeFrameResponse& response) {
  std::vector<uint64_t> result;
  for (const DataFrame& frame : response.frames()) {
    result.push_back(frame.sequence());
  }
  return result;
}

RelayTestServer* SharedServerTest::server_ = nullptr;

void SharedServerTest::SetUpTestSuite() {
  server_ = new RelayTestServer();
  ASSERT_TRUE(server_->waitStarted()) << server_->process().err();
}

void SharedServerTest::TearDownTestSuite() {
  delete server_;
  server_ = nullptr;
}

void SharedServerTest::SetUp() { ASSERT_NE(server_, nullptr); }

std::string SharedServerTest::target() {
  return "127.0.0.1:" + std::to_string(server_->port());
}

}  // namespace kavo::test
