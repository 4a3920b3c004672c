// The metrics port of the real server under clients that hold connections:
// slow senders and idle floods neither keep the page from others nor take
// the descriptors the gRPC server needs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/relay_test_server.h"

namespace kavo::test {
namespace {

using namespace std::chrono_literals;

// A TCP connection to 127.0.0.1:port, connected without waiting (a full
// listen queue does not hold the test); -1 when no socket could be made.
int connectWithoutWaiting(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  return fd;
}

class MetricsEndpointLimitsTest : public ::testing::Test {
 protected:
  void startServer(std::optional<ProcessOptions::DescriptorLimit> limit) {
    metrics_port_ = freeLoopbackPort();
    RelayTestServer::Options options;
    options.extra_args = {"--metrics-port", std::to_string(metrics_port_)};
    options.descriptor_limit = limit;
    server_ = std::make_unique<RelayTestServer>(options);
    ASSERT_TRUE(server_->waitStarted()) << server_->process().err();
  }
  // GET /metrics from a fresh client that waits at most 20 s.
  int scrapeStatus() {
    httplib::Client http("127.0.0.1", metrics_port_);
    http.set_connection_timeout(20, 0);
    http.set_read_timeout(20, 0);
    const httplib::Result result = http.Get("/metrics");
    return result ? result->status : -1;
  }
  // A join over a new connection: the gRPC server still accepts.
  bool grpcAccepts() {
    auto channel =
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()),
                            grpc::InsecureChannelCredentials());
    auto stub = KavoForwarder::NewStub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    JoinSessionRequest request;
    request.set_session_id(5);
    request.set_client_name("after-flood");
    JoinSessionResponse response;
    return stub->JoinSession(&context, request, &response).ok() &&
           response.success();
  }

  int metrics_port_ = 0;
  std::unique_ptr<RelayTestServer> server_;
};

// Eight clients that send their request a byte every 2 s, as long as the
// test runs: another client's scrapes are answered all the while.
TEST_F(MetricsEndpointLimitsTest, SlowClientsDoNotHoldThePage) {
  startServer(std::nullopt);
  std::vector<int> slow;
  for (int i = 0; i < 8; ++i)
    slow.push_back(connectWithoutWaiting(metrics_port_));
  std::mutex mutex;
  std::condition_variable stop_changed;
  bool stop = false;
  std::thread dripper([&] {
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    std::unique_lock<std::mutex> lock(mutex);
    for (size_t at = 0; !stop; at = (at + 1) % request.size()) {
      for (int fd : slow) ::send(fd, &request[at], 1, MSG_NOSIGNAL);
      stop_changed.wait_for(lock, 2s, [&] { return stop; });
    }
  });
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(scrapeStatus(), 200);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  stop_changed.notify_all();
  dripper.join();
  for (int fd : slow) ::close(fd);
}

// Far more idle connections than the server may open descriptors: the
// gRPC server goes on accepting, the process stays, and the page answers.
TEST_F(MetricsEndpointLimitsTest, IdleConnectionsDoNotTakeGrpcDescriptors) {
  startServer(ProcessOptions::DescriptorLimit{128, 128});
  std::vector<int> idle;
  for (int i = 0; i < 400; ++i) {
    const int fd = connectWithoutWaiting(metrics_port_);
    if (fd >= 0) idle.push_back(fd);
  }
  ASSERT_GE(idle.size(), 300u);
  EXPECT_TRUE(grpcAccepts());
  EXPECT_EQ(scrapeStatus(), 200);
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(grpcAccepts());
  EXPECT_EQ(server_->process().waitExit(1ms), -1) << "the server exited";
}

}  // namespace
}  // namespace kavo::test
