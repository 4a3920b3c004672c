// The server's connections against the real binary: the descriptor limit
// raised at start, idle connections closed and reopened by the client, and
// a flood of connections that exhausts the descriptors.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/relay_test_server.h"

namespace kavo::test {
namespace {

using testing::HasSubstr;

// The soft and hard "Max open files" of a running process.
std::pair<uint64_t, uint64_t> openFilesLimit(pid_t pid) {
  for (const std::string& line :
       splitLines(readFile("/proc/" + std::to_string(pid) + "/limits"))) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(sizeof("Max open files") - 1));
    uint64_t soft = 0;
    uint64_t hard = 0;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {0, 0};
}

// Plain TCP connections to a loopback port, held open and never spoken on,
// the way a client that hoards connections would.
class ConnectionHoard {
 public:
  ~ConnectionHoard() {
    for (int fd : fds_) ::close(fd);
  }

  // Opens up to `count` more connections, stopping at the first that cannot
  // be made; false when one could not.
  bool open(int port, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) return false;
      fds_.push_back(fd);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address),
                    sizeof(address)) != 0) {
        return false;
      }
    }
    return true;
  }

 private:
  std::vector<int> fds_;
};

TEST(DescriptorLimitTest, TheSoftLimitIsRaisedToTheHardLimitAtStart) {
  RelayTestServer::Options options;
  options.descriptor_limit = ProcessOptions::DescriptorLimit{256, 2048};
  RelayTestServer server(options);
  ASSERT_TRUE(server.waitStarted()) << server.process().err();
  EXPECT_EQ(openFilesLimit(server.process().pid()),
            std::make_pair(uint64_t{2048}, uint64_t{2048}));
}

TEST(IdleConnectionTest, AnIdleConnectionIsClosedAndTheClientReconnects) {
  RelayTestServer::Options options;
  options.extra_sections =
      R"("limits": {"connection_idle_timeout_seconds": 1})";
  RelayTestServer server(options);
  ASSERT_TRUE(server.waitStarted()) << server.process().err();
  ASSERT_TRUE(server.join(1, "arm", {1}, {}).success());
  grpc::Channel& channel = server.channel();
  ASSERT_EQ(channel.GetState(false), GRPC_CHANNEL_READY);

  // The server's GOAWAY after a second without calls takes the client's
  // connection out of READY.
  const auto deadline =
      std::chrono::system_clock::now() + std::chrono::seconds(30);
  grpc_connectivity_state state = GRPC_CHANNEL_READY;
  while (state == GRPC_CHANNEL_READY &&
         channel.WaitForStateChange(state, deadline)) {
    state = channel.GetState(false);
  }
  EXPECT_NE(state, GRPC_CHANNEL_READY);

  // The next call opens a new connection by itself; the session is there.
  const PublishFrameResponse published = server.publish(1, 1, "arm", 1);
  EXPECT_TRUE(published.success()) << published.error();
}

TEST(DescriptorFloodTest,
     AServerThatCanNoLongerAcceptExitsNonZeroToBeRestarted) {
  RelayTestServer::Options options;
  options.descriptor_limit = ProcessOptions::DescriptorLimit{64, 64};
  auto server = std::make_unique<RelayTestServer>(options);
  ASSERT_TRUE(server->waitStarted()) << server->process().err();
  ASSERT_TRUE(server->join(1, "arm", {1}, {}).success());
  const int port = server->port();

  {
    // More connections than the server has descriptors: the library's
    // accept fails and it stops accepting on the port for good. The server
    // notices, says why and exits non-zero, so that whatever supervises it
    // starts it again.
    // The server may notice and close its port before all of them are
    // made; the connections tried after that are refused, so how many were
    // made is not the question, the exit is.
    ConnectionHoard hoard;
    hoard.open(port, 100);
    EXPECT_EQ(server->process().waitExit(std::chrono::seconds(60)), 1);
    EXPECT_THAT(server->process().err(),
                HasSubstr("❌ The server no longer accepts connections "
                          "(Failed accept4: Too many open files): shutting "
                          "down so that it can be restarted"));
  }

  // Started again on the same port, as a service manager would, it serves
  // new connections.
  options.port = port;
  server = std::make_unique<RelayTestServer>(options);
  ASSERT_TRUE(server->waitStarted()) << server->process().err();
  EXPECT_TRUE(server->join(1, "arm", {1}, {}).success());
}

}  // namespace
}  // namespace kavo::test
