#ifndef KAVO_SESSION_SESSION_MANAGER_H_
#define KAVO_SESSION_SESSION_MANAGER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kavomesh.pb.h"
#include "session/channel.h"

namespace kavo {

// Microseconds since the Unix epoch, from the wall clock.
using MicrosClock = std::function<int64_t()>;
int64_t wallClockMicros();

// One client of a session with the channel ids of its latest successful join.
struct ClientSummary {
  std::string client_name;
  std::set<uint32_t> publish_channels;
  std::set<uint32_t> subscribe_channels;
};

// Copy of one session's shape, made under the registry lock.
struct SessionSummary {
  uint32_t session_id = 0;
  uint32_t client_count = 0;
  uint32_t channel_count = 0;
  std::vector<ChannelSummary> channels;  // ascending channel_id
};

// Record of a session removed by the idle cleanup (times in microseconds).
struct SessionLifecycleStats {
  uint32_t session_id = 0;
  int64_t created_at = 0;
  int64_t last_activity = 0;
  int64_t cleaned_at = 0;
  uint32_t client_count = 0;
  uint32_t channel_count = 0;
  std::string reason;
};

// A client's flow-control pauses in the current statistics interval.
struct FlowControlStats {
  uint32_t trigger_count = 0;
  uint32_t max_pause_cycles = 0;
  uint32_t min_pause_cycles = 4294967295u;
  uint64_t total_pause_cycles = 0;
};

using CleanupCallback = std::function<void(const SessionLifecycleStats&)>;

// The registry of sessions: join negotiation, channel lookup, the
// acknowledgement and flow-control tables, and the idle-cleanup thread.
// One instance, owned by the service. Thread-safe.
class SessionManager {
 public:
  SessionManager();
  explicit SessionManager(MicrosClock clock);
  ~SessionManager();  // stops the cleanup thread first
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Sessions and channels.
  JoinSessionResponse joinSession(const JoinSessionRequest& request);
  bool findSession(uint32_t session_id) const;
  std::shared_ptr<Channel> findChannel(uint32_t session_id,
                                       uint32_t channel_id) const;
  void touchSession(uint32_t session_id);
  GetChannelInfoResponse getChannelInfo(uint32_t session_id,
                                        uint32_t channel_id);
  std::vector<SessionSummary> snapshotSessions() const;
  std::vector<ClientSummary> listSessionClients(uint32_t session_id) const;

  // Acknowledgements and flow control.
  void recordAck(uint32_t session_id, const std::string& client_name,
                 uint32_t channel_id, uint64_t acked_sequence);
  uint64_t ackedSequence(uint32_t session_id, const std::string& client_name,
                         uint32_t channel_id) const;
  std::string otherClient(uint32_t session_id,
                          const std::string& client_name) const;
  void countPublished(uint32_t session_id, const std::string& client_name);
  FlowControlAction computeFlowControl(uint32_t session_id,
                                       const std::string& client_name);
  std::optional<FlowControlStats> findFlowControlStats(
      uint32_t session_id, const std::string& client_name) const;
  void resetFlowControlStats();

  // Idle cleanup.
  void setCleanupCallback(CleanupCallback callback);
  void startCleanupThread(int64_t idle_timeout_us, int64_t interval_us);
  void stopCleanupThread();
  void cleanupIdleSessions();
};

}  // namespace kavo

#endif  // KAVO_SESSION_SESSION_MANAGER_H_
