// The real server with its standard output a pipe that nobody reads: the
// calls that print go on being answered, and once the pipe is drained the
// lines that found no room are counted in one line.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "kavomesh.grpc.pb.h"
#include "support/join_request.h"
#include "support/test_process.h"

namespace kavo::test {
namespace {

using namespace std::chrono_literals;

grpc::Status callWithDeadline(
    const std::function<grpc::Status(grpc::ClientContext*)>& rpc) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  return rpc(&context);
}

TEST(ConsoleStallTest, AStalledStandardOutputHoldsNoCall) {
  TempDir dir;
  const std::string fifo = dir.file("stdout.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int port = freeLoopbackPort();
  const std::string config =
      dir.write("kavo_config.json",
                "{\"server\": {\"grpc_host\": \"127.0.0.1\", "
                "\"grpc_port\": " +
                    std::to_string(port) + "}}");
  // The shell keeps the FIFO open for reading (and never reads it), so
  // that the server's standard output can be opened on it and fills up.
  ProcessOptions options;
  options.program = "/bin/bash";
  options.args = {"-c",       "exec 3<>\"$0\"; exec \"$@\" >\"$0\"",
                  fifo,       KAVO_SERVER_BINARY,
                  "--config", config};
  options.cwd = dir.path();
  options.env["HOME"] = dir.file("home");
  options.env["KAVO_CONFIG_FILE"] = std::nullopt;
  TestProcess server(options);

  auto stub = KavoForwarder::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  const std::string name(200, 'p');
  const JoinSessionRequest join = joinRequest(1, name, {1});
  JoinSessionResponse joined;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!callWithDeadline([&](grpc::ClientContext* c) {
            return stub->JoinSession(c, join, &joined);
          }).ok() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(joined.success()) << server.err();

  // Each publish prints lines with the long name: a few thousand fill the
  // pipe and the writer's buffer. None of them may wait on the output.
  for (uint64_t sequence = 1; sequence <= 12000; ++sequence) {
    PublishFrameRequest publish;
    publish.set_session_id(1);
    publish.set_channel_id(1);
    publish.set_client_name(name);
    publish.mutable_frame()->set_sequence(sequence);
    PublishFrameResponse published;
    const grpc::Status status = callWithDeadline([&](grpc::ClientContext* c) {
      return stub->PublishFrame(c, publish, &published);
    });
    ASSERT_TRUE(status.ok())
        << "publish " << sequence << ": " << status.error_message();
  }
  GetChannelInfoRequest info;
  info.set_session_id(1);
  info.set_channel_id(1);
  GetChannelInfoResponse answered;
  EXPECT_TRUE(callWithDeadline([&](grpc::ClientContext* c) {
                return stub->GetChannelInfo(c, info, &answered);
              }).ok());

  // Drained, the pipe shows the count of the lines that found no room.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::regex dropped("⚠️ [0-9]+ console lines dropped");
  std::string text;
  const auto drain_deadline = std::chrono::steady_clock::now() + 60s;
  while (text.find("console lines dropped") == std::string::npos &&
         std::chrono::steady_clock::now() < drain_deadline) {
    char buffer[65536];
    const ssize_t count = ::read(reader, buffer, sizeof(buffer));
    if (count > 0) {
      // Only a tail is kept, long enough to hold a line cut between reads.
      if (text.size() > (1 << 20)) text.erase(0, text.size() - 4096);
      text.append(buffer, static_cast<size_t>(count));
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ::close(reader);
  EXPECT_TRUE(std::regex_search(text, dropped));
}

}  // namespace
}  // namespace kavo::test
