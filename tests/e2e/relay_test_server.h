#ifndef KAVO_TESTS_E2E_RELAY_TEST_SERVER_H_
#define KAVO_TESTS_E2E_RELAY_TEST_SERVER_H_

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavomesh.grpc.pb.h"
#include "kavomesh_stream.grpc.pb.h"
#include "support/test_process.h"

namespace kavo::test {

// The real kavomesh-server on a free loopback port, with its own config
// file and HOME in a temporary directory, and a gRPC stub talking to it.
// The process is killed when the object goes away.
class RelayTestServer {
 public:
  struct Options {
    // Members of the "stats", "session" and "metrics" objects of the config
    // file, written as JSON text without braces ("\"enable_stats\": true").
    std::string stats_members;
    std::string session_members;
    std::string metrics_members;
    // Further sections, written as JSON members ("\"limits\": {...}").
    std::string extra_sections;
    std::vector<std::string> extra_args;
    // Port to listen on; 0 picks a free one.
    int port = 0;
    // Descriptor limits for the server process; unset keeps the test's.
    std::optional<ProcessOptions::DescriptorLimit> descriptor_limit;
  };

  explicit RelayTestServer(Options options);
  RelayTestServer() : RelayTestServer(Options()) {}

  // Waits for the started line; false when the server did not start.
  bool waitStarted(
      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  TestProcess& process() { return *process_; }
  const TempDir& dir() const { return dir_; }
  int port() const { return port_; }
  KavoForwarder::Stub& stub() { return *stub_; }
  // The connection stub() and streamStub() share.
  grpc::Channel& channel() { return *channel_; }
  // The streaming service, on the same connection as stub().
  KavoStream::Stub& streamStub() { return *stream_stub_; }

  // One call each, with a deadline; a status other than OK is a test
  // failure (every application answer of the server is OK).
  JoinSessionResponse join(const JoinSessionRequest& request);
  JoinSessionResponse join(uint32_t session, const std::string& client,
                           std::initializer_list<uint32_t> publish,
                           std::initializer_list<uint32_t> subscribe);
  PublishFrameResponse publish(const PublishFrameRequest& request);
  PublishFrameResponse publish(uint32_t session, uint32_t channel,
                               const std::string& client, uint64_t sequence);
  SubscribeFrameResponse subscribe(uint32_t session, uint32_t channel,
                                   const std::string& client,
                                   uint32_t max_count = 0);
  SendAckResponse ack(uint32_t session, uint32_t channel,
                      const std::string& client, uint64_t acked_sequence);
  GetChannelInfoResponse channelInfo(uint32_t session, uint32_t channel);
  RequestIFrameResponse requestIFrame(uint32_t session, uint32_t channel);

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<TestProcess> process_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<KavoForwarder::Stub> stub_;
  std::unique_ptr<KavoStream::Stub> stream_stub_;
};

// The sequence numbers of the frames of a poll answer, in order.
std::vector<uint64_t> sequences(const SubscribeFrameResponse& response);

// A suite whose tests share one server with the default configuration,
// started once before the first test and stopped after the last. Each test
// uses its own session ids.
class SharedServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // "127.0.0.1:port" of the shared server.
  static std::string target();

  static RelayTestServer* server_;
};

}  // namespace kavo::test

#endif  // KAVO_TESTS_E2E_RELAY_TEST_SERVER_H_
