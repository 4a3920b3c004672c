#ifndef KAVO_SESSION_SESSION_MANAGER_H_
#define KAVO_SESSION_SESSION_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/mutex.h"
#include "common/periodic_task.h"
#include "kavomesh.pb.h"
#include "session/ack_table.h"
#include "session/channel.h"
#include "session/flow_control_table.h"

namespace kavo {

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

// What an operator sees of one live session: its times (microseconds),
// negotiated values, clients and channels.
struct SessionDetail {
  uint32_t session_id = 0;
  int64_t created_at = 0;
  int64_t last_activity = 0;
  float update_rate_hz = 0.0f;
  uint32_t flow_control_window_size = 0;
  float speed_ratio_threshold = 0.0f;
  uint32_t expected_clients = 0;
  bool session_ready = false;
  std::string coupling_mode;
  std::string control_mode;
  uint32_t sync_window_size = 0;
  std::vector<ClientSummary> clients;   // ascending names
  std::vector<ChannelDetail> channels;  // ascending channel_id
  // Flow-control pauses advised to the session's clients, by name; only
  // clients that were advised one.
  std::map<std::string, PauseRecord> pauses;
};

// How an unsubscription ended and, when done, how many queued frames it
// released.
struct UnsubscribeResult {
  enum class Outcome {
    kDone,
    kSessionNotFound,
    kChannelNotFound,
    kNotSubscribed
  };
  Outcome outcome = Outcome::kDone;
  uint64_t frames_released = 0;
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

// FlowControlStats is declared with the flow-state table.

// What one server may hold. The defaults limit nothing.
struct SessionLimits {
  // Sessions in the registry; a join that would create one more is refused.
  size_t max_sessions = SIZE_MAX;
  // Channels of one session; also the most entries a join's publish list,
  // or its subscribe list, may name.
  size_t max_channels_per_session = SIZE_MAX;
  // Longest client name accepted at join and on every data call.
  size_t max_client_name_bytes = SIZE_MAX;
  // Bytes held in all channel queues together.
  uint64_t max_total_queue_bytes = UINT64_MAX;
  // Bytes held in the channel queues of one session.
  uint64_t max_queue_bytes_per_session = UINT64_MAX;
  // Client names one session holds; a join adding one more is refused.
  size_t max_clients_per_session = SIZE_MAX;
  // Per channel: queue bytes and the answer budget (its account is set by
  // the manager).
  ChannelLimits channel;
};

using CleanupCallback = std::function<void(const SessionLifecycleStats&)>;

// What SessionManager::publish did in its one pass through the registry.
struct PublishOutcome {
  bool session_found = false;
  bool channel_found = false;
  // The channel's verdict, its queue size, refusal lines and listeners
  // (valid when channel_found).
  EnqueueOutcome enqueue;
  // For a queued frame: the session's first other client in ascending
  // order (empty when there is none), whose acknowledgements are echoed,
  // and the flow-control action for the publisher.
  std::string other_client;
  FlowControlAction flow_control;
};

// The registry of sessions: join negotiation, channel lookup, the
// acknowledgement and flow-control tables, and the idle-cleanup thread.
// One instance, owned by the service. Thread-safe.
//
// Locks, in the only orders in which two are held together:
//   sessions_mutex_ -> a Channel's mutex
//   callback_mutex_ (-> whatever the callback takes)
// The flow-control table is guarded by sessions_mutex_ itself, so that a
// publish takes the registry lock once.
// The acknowledgement table's mutex is never held with another lock, and
// the cleanup callback runs after sessions_mutex_ is released.
class SessionManager {
 public:
  SessionManager();
  explicit SessionManager(MicrosClock clock);
  SessionManager(SessionLimits limits, MicrosClock clock);
  ~SessionManager();  // stops the cleanup thread first
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Sessions and channels.

  // Creates the session or checks the proposals against it, registers the
  // client on its channels and answers with the negotiated values. A refused
  // join changes nothing and answers only success false and the error. The
  // limits are checked first, so the work done under the lock for one join
  // is bounded by them.
  JoinSessionResponse joinSession(const JoinSessionRequest& request);
  // The refusal text for a client name longer than the limit, or nothing.
  std::optional<std::string> clientNameRefusal(const std::string& name) const;
  const SessionLimits& limits() const { return limits_; }
  // Bytes charged by all channel queues (see Channel::frameCharge) and
  // whatever else the server charges to its queue budget.
  uint64_t queuedBytes() const { return queue_account_->used(); }
  const std::shared_ptr<QueueByteAccount>& queueAccount() const {
    return queue_account_;
  }
  bool findSession(uint32_t session_id) const;
  // Shared ownership keeps the channel usable after its session is removed.
  std::shared_ptr<Channel> findChannel(uint32_t session_id,
                                       uint32_t channel_id) const;
  // Both lookups of a data call in one locked step: whether the session
  // exists and, if so, the channel (null when the session lacks it).
  struct ChannelLookup {
    bool session_found = false;
    std::shared_ptr<Channel> channel;
  };
  ChannelLookup lookupChannel(uint32_t session_id, uint32_t channel_id) const;
  // Sets last_activity to now when the session exists.
  void touchSession(uint32_t session_id);
  // A publish in one pass under sessions_mutex_: finds the session and the
  // channel, offers the frame to the channel (whose lock is taken inside),
  // refreshes the session when the channel exists and, for a queued frame,
  // counts it in the publisher's window and applies the speed-ratio rule.
  // Writes nothing and tells no listener: the caller prints the outcome's
  // lines and notifies its listeners after this returns.
  PublishOutcome publish(uint32_t session_id, uint32_t channel_id,
                         const std::string& client_name,
                         std::shared_ptr<const std::string> payload);
  // The bookkeeping of a delivery in one locked step: refreshes the session
  // and returns its first client other than `client_name` (empty when there
  // is none or the session is gone).
  std::string touchForDelivery(uint32_t session_id,
                               const std::string& client_name);
  // A session with an open stream is never removed as idle. openStream
  // counts one more stream and refreshes the session; false when the session
  // does not exist. closeStream counts one less and refreshes it, so that
  // the idle time starts when the last stream ends.
  bool openStream(uint32_t session_id);
  void closeStream(uint32_t session_id);
  // Channel occupancy (channel_id 0: every channel); refreshes the session.
  GetChannelInfoResponse getChannelInfo(uint32_t session_id,
                                        uint32_t channel_id);
  std::vector<SessionSummary> snapshotSessions() const;
  std::vector<ClientSummary> listSessionClients(uint32_t session_id) const;
  // Every live session (or only `session_id` when given) in ascending id
  // order. The registry is copied under sessions_mutex_; each channel is
  // then read under its own lock alone, so the channels of one session are
  // each consistent but not taken at the same instant.
  // At most `limit` sessions are described, from id `from_id` on; the
  // lock is held only to copy that many.
  std::vector<SessionDetail> describeSessions(
      std::optional<uint32_t> session_id = std::nullopt, uint32_t from_id = 0,
      size_t limit = SIZE_MAX) const;
  // Removes the client's subscription to the channel (the client stays in
  // the session and keeps its other channels). Does not count as activity.
  UnsubscribeResult unsubscribe(uint32_t session_id, uint32_t channel_id,
                                const std::string& client_name);

  // Acknowledgements and flow control.

  // Acknowledgements are kept per session, client name and channel id.
  void recordAck(uint32_t session_id, const std::string& client_name,
                 uint32_t channel_id, uint64_t acked_sequence);
  uint64_t ackedSequence(uint32_t session_id, const std::string& client_name,
                         uint32_t channel_id) const;
  // The first client name of the session, in ascending order, other than
  // `client_name`; empty when there is none.
  std::string otherClient(uint32_t session_id,
                          const std::string& client_name) const;
  // Adds one frame to the publisher's window.
  void countPublished(uint32_t session_id, const std::string& client_name);
  // The speed-ratio rule: tells the fastest publisher of a ready,
  // multi-client, non-"sync" session to pause once some client has passed
  // the window size, and then resets every window of the session.
  FlowControlAction computeFlowControl(uint32_t session_id,
                                       const std::string& client_name);
  std::optional<FlowControlStats> findFlowControlStats(
      uint32_t session_id, const std::string& client_name) const;
  // Starts a new statistics interval for every client; windows are kept.
  void resetFlowControlStats();
  // The interval statistics of every client, read and reset in one step so
  // that no pause given in between is lost.
  FlowControlStatsMap takeFlowControlStats();
  // Frames in the client's current window (0 without an entry).
  uint64_t flowWindowCount(uint32_t session_id,
                           const std::string& client_name) const;

  // Idle cleanup.

  // Replaces the receiver of removal records; an empty callable removes it.
  // The callback runs on the cleanup thread after the pass has released
  // sessions_mutex_, so other calls never wait for it; it must not call
  // back into this object's cleanup operations.
  void setCleanupCallback(CleanupCallback callback);
  // Starts the cleanup thread unless it runs (then nothing changes). The
  // first pass runs one interval after the start.
  void startCleanupThread(int64_t idle_timeout_us, int64_t interval_us);
  // Wakes and joins the cleanup thread; returns once a running pass ends.
  void stopCleanupThread();
  // One pass: removes every session idle for longer than the idle timeout,
  // in ascending id order, reporting each to the callback, then forgets
  // their flow windows and acknowledgements.
  void cleanupIdleSessions();

 private:
  struct Session {
    uint32_t session_id = 0;
    std::map<std::string, ClientSummary> clients;           // ascending names
    std::map<uint32_t, std::shared_ptr<Channel>> channels;  // ascending ids
    float update_rate_hz = 0.0f;
    uint32_t flow_control_window_size = 10;
    float speed_ratio_threshold = 1.0f;
    uint32_t expected_clients = 0;
    bool session_ready = false;
    std::string coupling_mode;
    std::string control_mode = "async";
    uint32_t sync_window_size = 1;
    int64_t created_at = 0;
    int64_t last_activity = 0;
    uint32_t open_streams = 0;  // streams that keep the session from cleanup
    // Charged by the session's channel queues, within
    // max_queue_bytes_per_session.
    std::shared_ptr<QueueByteAccount> queue_account;
  };

  // Join steps. Session values are only read or written with
  // sessions_mutex_ held.
  static void applyProposals(const JoinSessionRequest& request,
                             Session& session);
  // The refusal text of the first proposal that disagrees with the session.
  static std::optional<std::string> refusal(const JoinSessionRequest& request,
                                            const Session& session);
  static JoinSessionResponse acceptedResponse(const Session& session);
  // The refusal text of a join that names too many channels in a list, or
  // whose client name is too long. Needs no lock.
  std::optional<std::string> requestLimitRefusal(
      const JoinSessionRequest& request) const;
  // The refusal text of a join that would pass the session or channel
  // count; `session` is null when the join would create it.
  std::optional<std::string> capacityRefusal(const JoinSessionRequest& request,
                                             const Session* session) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(sessions_mutex_);
  // The session's own values and clients, without its channels. Reads a
  // Session, so the caller holds sessions_mutex_ (the analysis cannot see
  // that through the reference).
  static SessionDetail describe(const Session& session);

  Session& createSession(uint32_t session_id)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(sessions_mutex_);
  std::shared_ptr<Channel> getOrCreateChannel(uint32_t session_id,
                                              uint32_t channel_id,
                                              ChannelType channel_type,
                                              DataType data_type)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(sessions_mutex_);
  // Registers the client on every declared channel and stores its summary.
  void registerClient(const JoinSessionRequest& request, Session& session)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(sessions_mutex_);
  // The speed-ratio rule for `client_name` of `session`, with the window
  // reset it may call for.
  FlowControlAction applyFlowRule(const Session& session,
                                  const std::string& client_name)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(sessions_mutex_);
  // The first client of `session` other than `client_name`, or empty.
  static std::string firstOtherClient(const Session& session,
                                      const std::string& client_name);

  // Constant after construction.
  const MicrosClock clock_;
  const std::shared_ptr<QueueByteAccount> queue_account_;
  const SessionLimits limits_;  // its channel.account is queue_account_

  // Guards sessions_, every Session in it and the flow-control table, but
  // not the inside of a Channel, which has its own mutex. Taken before a
  // Channel's mutex (join registration, publish, getChannelInfo, the
  // snapshots), never inside it.
  mutable Mutex sessions_mutex_;
  std::map<uint32_t, Session> sessions_ ABSL_GUARDED_BY(sessions_mutex_);
  FlowControlTable flow_table_ ABSL_GUARDED_BY(sessions_mutex_);

  // Has its own mutex, never held with another lock.
  AckTable ack_table_;

  // Guards cleanup_callback_. The pass takes it after releasing
  // sessions_mutex_, never inside it.
  Mutex callback_mutex_;
  CleanupCallback cleanup_callback_ ABSL_GUARDED_BY(callback_mutex_);

  // Written by startCleanupThread, read by every pass.
  std::atomic<int64_t> idle_timeout_us_{0};
  // Serialises startCleanupThread and stopCleanupThread; never taken by the
  // cleanup thread.
  Mutex cleanup_control_mutex_;
  // Declared last: the destructor stops it before anything it walks goes.
  PeriodicTask cleanup_task_ ABSL_GUARDED_BY(cleanup_control_mutex_);
};

}  // namespace kavo

#endif  // KAVO_SESSION_SESSION_MANAGER_H_
