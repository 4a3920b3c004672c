/*
 * Calls the health service through a real gRPC channel on loopback and checks single checks, open
 * watches, shutdown and a cancelled watch. The fixture registers the statuses, puts the health and
 * stream services on one server and connects a stub to it. Its shutDown() ends the parts in a
 * fixed order; the destructor runs it unless the test already has.
 */
#include "service/health_service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "config/config.h"
#include "health.grpc.pb.h"
#include "relay/relay.h"
#include "service/kavo_stream_service.h"

namespace kavo {
namespace {

using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// An upper bound for deadlines and waits, so that a hang ends as a failure; a passing run does not
// wait it out.
constexpr auto kGenerous = std::chrono::seconds(30);

// The health service with its Watch calls on the stream service's queues,
// as the server builds them, on a free loopback port. "" and "kavo.Up" are
// served, "kavo.Down" is registered as not serving.
class HealthServiceTest : public ::testing::Test {
 protected:
  HealthServiceTest() {
    // Holds back what the services print. GoogleTest allows one stdout capture at a time, so the
    // destructor has to end this one before the next test begins.
    testing::internal::CaptureStdout();
    relay_ = std::make_unique<Relay>(config_);
    stream_service_ = std::make_unique<KavoStreamService>(*relay_);
    health_.setServing("", true);
    health_.setServing("kavo.Up", true);
    health_.setServing("kavo.Down", false);
    stream_service_->serveHealth(health_);
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port. BuildAndStart() stores the chosen number here, so
    // the channel can be created only after it.
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port);
    builder.RegisterService(&health_);
    stream_service_->addTo(builder);
    server_ = builder.BuildAndStart();
    stream_service_->start();
    stub_ = Health::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                            grpc::InsecureChannelCredentials()));
  }
  ~HealthServiceTest() override {
    // shutDown() resets server_, so a test that called it does not run it a second time here.
    if (server_) shutDown();
    testing::internal::GetCapturedStdout();
  }

  void shutDown() {
    // The order matters. The watches have to end before Shutdown(), which otherwise waits for open
    // calls until its deadline, and gRPC wants a server shut down before its completion queues, so
    // stop() comes after it.
    health_.shutDown();
    stream_service_->endStreams();
    server_->Shutdown(std::chrono::system_clock::now() + kGenerous);
    stream_service_->stop();
    server_.reset();
  }

  static HealthCheckRequest of(const std::string& service) {
    HealthCheckRequest request;
    request.set_service(service);
    return request;
  }
  static void withDeadline(grpc::ClientContext* context) {
    context->set_deadline(std::chrono::system_clock::now() + kGenerous);
  }

  // Destroyed from the bottom up: the stub and server go first, then the stream service, and after
  // it the health service and relay it was given.
  Config config_;
  std::unique_ptr<Relay> relay_;
  HealthService health_;
  std::unique_ptr<KavoStreamService> stream_service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<Health::Stub> stub_;
};

TEST_F(HealthServiceTest, CheckAnswersEachNameAndRefusesUnknownOnes) {
  struct Case {
    const char* service;
    grpc::StatusCode code;
    HealthCheckResponse::ServingStatus status;
  };
  // For the unknown name the call fails and no response arrives, so the status keeps the enum's
  // zero value, UNKNOWN.
  for (const Case& c : {
           Case{"", grpc::StatusCode::OK, HealthCheckResponse::SERVING},
           Case{"kavo.Up", grpc::StatusCode::OK, HealthCheckResponse::SERVING},
           Case{"kavo.Down", grpc::StatusCode::OK,
                HealthCheckResponse::NOT_SERVING},
           Case{"kavo.Nothing", grpc::StatusCode::NOT_FOUND,
                HealthCheckResponse::UNKNOWN},
       }) {
    SCOPED_TRACE(c.service);
    // A ClientContext serves one call, so each pass makes its own.
    grpc::ClientContext context;
    withDeadline(&context);
    HealthCheckResponse response;
    const grpc::Status status =
        stub_->Check(&context, of(c.service), &response);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(response.status(), c.status);
  }
}

TEST_F(HealthServiceTest, WatchSendsTheStatusAndEndsWhenTheServerStops) {
  grpc::ClientContext up_context;
  withDeadline(&up_context);
  auto up = stub_->Watch(&up_context, of("kavo.Up"));
  grpc::ClientContext unknown_context;
  withDeadline(&unknown_context);
  // Unlike Check, Watch accepts an unknown name: the stream stays open and reports
  // SERVICE_UNKNOWN.
  auto unknown = stub_->Watch(&unknown_context, of("kavo.Nothing"));

  HealthCheckResponse response;
  // Reading one status from each stream proves that both are open before the shutdown.
  ASSERT_TRUE(up->Read(&response));
  EXPECT_EQ(response.status(), HealthCheckResponse::SERVING);
  ASSERT_TRUE(unknown->Read(&response));
  EXPECT_EQ(response.status(), HealthCheckResponse::SERVICE_UNKNOWN);

  shutDown();
  // Read() returns false once a stream has ended, and Finish() then gives its final status.
  EXPECT_FALSE(up->Read(&response));
  EXPECT_EQ(up->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_FALSE(unknown->Read(&response));
  EXPECT_EQ(unknown->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(HealthServiceTest, ShutDownReportsEveryNameNotServing) {
  // Just the health service is shut down. The server still answers, so Check can see the new
  // statuses.
  health_.shutDown();
  health_.setServing("kavo.Up", true);  // too late: stays down
  for (const char* service : {"", "kavo.Up"}) {
    SCOPED_TRACE(service);
    grpc::ClientContext context;
    withDeadline(&context);
    HealthCheckResponse response;
    ASSERT_TRUE(stub_->Check(&context, of(service), &response).ok());
    EXPECT_EQ(response.status(), HealthCheckResponse::NOT_SERVING);
  }
}

// A client that goes away while its watch is open leaves nothing behind.
TEST_F(HealthServiceTest, CancelledWatchIsForgotten) {
  // Taken before the watch opens and compared as a baseline, because the count need not be zero
  // with no watch open.
  const size_t before = stream_service_->callCount();
  {
    grpc::ClientContext context;
    withDeadline(&context);
    auto watch = stub_->Watch(&context, of(""));
    HealthCheckResponse response;
    ASSERT_TRUE(watch->Read(&response));
    context.TryCancel();
  }
  // The server learns of the cancel some time after TryCancel() returns, so the count is polled
  // until it falls back or the time runs out.
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (stream_service_->callCount() > before &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(stream_service_->callCount(), before);
}

}  // namespace
}  // namespace kavo
