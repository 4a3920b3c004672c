#ifndef KAVO_SESSION_FLOW_CONTROL_TABLE_H_
#define KAVO_SESSION_FLOW_CONTROL_TABLE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavomesh.pb.h"

namespace kavo {

// A client's flow-control pauses in the current statistics interval.
struct FlowControlStats {
  uint32_t trigger_count = 0;
  uint32_t max_pause_cycles = 0;
  uint32_t min_pause_cycles = 4294967295u;
  uint64_t total_pause_cycles = 0;
};

// Interval statistics of every client, by (session id, client name).
using FlowControlStatsMap =
    std::map<std::pair<uint32_t, std::string>, FlowControlStats>;

// The pauses a publisher was advised since it first published: how many and
// the latest one (wall-clock microseconds and cycles). Never reset by the
// statistics interval.
struct PauseRecord {
  uint64_t pauses_advised = 0;
  int64_t last_pause_at = 0;
  uint32_t last_pause_cycles = 0;
};

// Per-client flow state of one session: the frames published in the current
// window and the pauses given in the current statistics interval.
struct ClientFlowState {
  uint64_t window_count = 0;
  FlowControlStats stats;
  PauseRecord pauses;
};

// The session values the speed-ratio rule reads, copied out of the registry.
struct FlowRuleInput {
  std::vector<std::string> clients;    // ascending names
  uint32_t window_size = 10;           // W
  float speed_ratio_threshold = 1.0f;  // T
};

// Outcome of one application of the speed-ratio rule.
struct FlowDecision {
  FlowControlAction action;    // CONTINUE unless the caller is to pause
  bool reset_windows = false;  // some client passed the window size
};

// The flow-state table keyed by (session id, client name), with the
// speed-ratio rule that reads it. Entries are created by the first lookup.
// Not thread-safe: SessionManager guards it with its flow mutex.
class FlowControlTable {
 public:
  // Adds one frame to the window of (session_id, client_name).
  void countPublished(uint32_t session_id, const std::string& client_name);

  // Compares the window counts of `input.clients` of a ready multi-client
  // session and decides the caller's action. When a client has passed the
  // window size, reset_windows is set, and a pause given to the caller is
  // added to its interval statistics. Windows are not reset here.
  FlowDecision decide(uint32_t session_id, const std::string& caller,
                      const FlowRuleInput& input);

  // Sets the window count of every named client of the session to 0.
  void resetWindows(uint32_t session_id,
                    const std::vector<std::string>& clients);

  // Copy of the client's interval statistics; nothing when it has no entry.
  std::optional<FlowControlStats> findStats(
      uint32_t session_id, const std::string& client_name) const;
  // Window count of the client; 0 when it has no entry.
  uint64_t windowCount(uint32_t session_id,
                       const std::string& client_name) const;

  // Resets the interval statistics of every entry; windows are kept.
  void resetStats();
  // The interval statistics of every entry, reset in the same step.
  FlowControlStatsMap takeStats();

  // Adds a pause of `cycles` advised at `at` to the client's record.
  void notePause(uint32_t session_id, const std::string& client_name,
                 int64_t at, uint32_t cycles);
  // The pause records of the session's clients that were advised any, by
  // client name.
  std::map<std::string, PauseRecord> pauseRecords(uint32_t session_id) const;

  // Removes every entry of the session.
  void eraseSession(uint32_t session_id);

 private:
  using Key = std::pair<uint32_t, std::string>;
  ClientFlowState& entry(uint32_t session_id, const std::string& client_name);

  std::map<Key, ClientFlowState> states_;  // by session id, then name
};

}  // namespace kavo

#endif  // KAVO_SESSION_FLOW_CONTROL_TABLE_H_
