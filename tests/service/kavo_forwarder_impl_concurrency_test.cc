#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/kavo_forwarder_impl.h"
#include "service/served_relay.h"
#include "support/database_reader.h"
#include "support/join_request.h"
#include "support/output_capture.h"
#include "support/test_process.h"

namespace kavo {
namespace {

// The six handlers called from several threads at once, as the gRPC
// library's workers call them, while the statistics collector cycles and
// the cleanup thread scans back to back. The test command runs this under
// ThreadSanitizer, which is where it earns its keep; on its own it checks
// that no frame is lost or delivered twice on the way.
TEST(KavoForwarderImplConcurrencyTest, HandlersRunAtOnceWithBothThreads) {
  test::TempDir dir;
  Config config;
  config.stats.enable_stats = true;
  config.stats.db_dir = dir.path();
  config.stats.stats_interval_seconds = 0;  // cycles back to back
  config.stats.console_output = false;
  config.session.cleanup_check_interval_seconds = 0;  // passes back to back

  constexpr int kSessions = 2;
  constexpr uint64_t kFrames = 200;
  std::vector<std::vector<uint64_t>> received(kSessions);
  test::OutputCapture quiet;  // every call writes its console lines
  auto service = std::make_unique<test::ServedRelay>(config);
  ASSERT_TRUE(service->statsEnabled());
  std::vector<std::thread> threads;
  for (int s = 0; s < kSessions; ++s) {
    const uint32_t session = 10 + s;
    JoinSessionResponse joined;
    const JoinSessionRequest reader =
        test::joinRequest(session, "bob", {}, {1});
    ASSERT_TRUE(service->JoinSession(nullptr, &reader, &joined).ok());
    threads.emplace_back([&service, session] {
      const JoinSessionRequest writer =
          test::joinRequest(session, "alice", {1}, {});
      JoinSessionResponse joined;
      EXPECT_TRUE(service->JoinSession(nullptr, &writer, &joined).ok());
      for (uint64_t seq = 1; seq <= kFrames; ++seq) {
        PublishFrameRequest request;
        request.set_session_id(session);
        request.set_channel_id(1);
        request.set_client_name("alice");
        request.mutable_frame()->set_sequence(seq);
        PublishFrameResponse response;
        EXPECT_TRUE(service->PublishFrame(nullptr, &request, &response).ok());
        EXPECT_TRUE(response.success()) << response.error();
        GetChannelInfoRequest info;
        info.set_session_id(session);
        GetChannelInfoResponse occupancy;
        service->GetChannelInfo(nullptr, &info, &occupancy);
      }
    });
    threads.emplace_back([&service, &received, s, session] {
      std::vector<uint64_t>& mine = received[s];
      // Ends after a generous number of empty polls once the frames stop.
      for (int polls = 0; mine.size() < kFrames && polls < 2'000'000; ++polls) {
        SubscribeFrameRequest request;
        request.set_session_id(session);
        request.set_channel_id(1);
        request.set_client_name("bob");
        SubscribeFrameResponse response;
        EXPECT_TRUE(service->SubscribeFrame(nullptr, &request, &response).ok());
        for (const DataFrame& frame : response.frames()) {
          mine.push_back(frame.sequence());
        }
        if (response.frames_size() == 0) continue;
        SendAckRequest ack;
        ack.mutable_ack()->set_session_id(session);
        ack.mutable_ack()->set_channel_id(1);
        ack.mutable_ack()->set_client_name("bob");
        ack.mutable_ack()->set_acked_sequence(mine.back());
        SendAckResponse acked;
        service->SendAck(nullptr, &ack, &acked);
        RequestIFrameRequest iframe;
        iframe.set_session_id(session);
        iframe.set_channel_id(1);
        RequestIFrameResponse answer;
        service->RequestIFrame(nullptr, &iframe, &answer);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  service.reset();
  quiet.finish();

  std::vector<uint64_t> expected;
  for (uint64_t seq = 1; seq <= kFrames; ++seq) expected.push_back(seq);
  for (int s = 0; s < kSessions; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(received[s], expected);
  }
  test::DatabaseReader db(dir.path() + "/" + config.stats.db_name);
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM session_events"),
            std::to_string(2 * kSessions));
}

}  // namespace
}  // namespace kavo
