#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "session/session_manager.h"
#include "session_test_util.h"

namespace kavo {
namespace {

using test::joinRequest;

// Joins, publishes, polls, acks, statistics reads and cleanup passes on
// one manager at once. Every call of the clock moves it forward, so each
// cleanup pass removes the sessions nobody touched since the last one and
// the workers keep recreating them. Run under ThreadSanitizer, this is the
// race check of the session layer; here it checks that nothing breaks.
TEST(SessionManagerConcurrencyTest, DataPathJoinsAndCleanupDoNotRace) {
  std::atomic<int64_t> ticks(0);
  SessionManager manager([&ticks] { return ticks.fetch_add(1); });
  std::atomic<int> removed(0);
  manager.setCleanupCallback(
      [&removed](const SessionLifecycleStats&) { removed.fetch_add(1); });
  manager.startCleanupThread(50, 1000);  // 1 ms between passes

  constexpr int kRounds = 300;
  const std::vector<std::string> names = {"alice", "bob", "carol"};
  std::vector<std::thread> threads;
  test::OutputCapture quiet;  // every join and enqueue prints
  for (size_t i = 0; i < names.size(); ++i) {
    threads.emplace_back([&, i] {
      const std::string& me = names[i];
      for (int round = 0; round < kRounds; ++round) {
        const uint32_t session = 1 + round % 3;
        JoinSessionRequest request = joinRequest(session, me, {1}, {1});
        request.set_expected_clients(2);
        manager.joinSession(request);
        if (auto channel = manager.findChannel(session, 1)) {
          channel->enqueue(me, me + std::to_string(round));
          manager.touchSession(session);
          manager.countPublished(session, me);
          manager.computeFlowControl(session, me);
          const std::string other = manager.otherClient(session, me);
          manager.ackedSequence(session, other, 1);
          for (const QueuedFrame& frame : channel->dequeue(me, 0)) {
            EXPECT_NE(frame.publisher, me);
          }
          manager.recordAck(session, me, 1, round);
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      for (const SessionSummary& session : manager.snapshotSessions()) {
        for (const ClientSummary& client :
             manager.listSessionClients(session.session_id)) {
          manager.findFlowControlStats(session.session_id, client.client_name);
        }
        manager.getChannelInfo(session.session_id, 0);
      }
      if (round % 50 == 0) manager.resetFlowControlStats();
    }
  });
  for (auto& thread : threads) thread.join();
  manager.stopCleanupThread();
  quiet.finish();

  ticks.fetch_add(1000);  // every session is now idle
  manager.cleanupIdleSessions();
  EXPECT_TRUE(manager.snapshotSessions().empty());
  EXPECT_GT(removed.load(), 0);
}

}  // namespace
}  // namespace kavo
