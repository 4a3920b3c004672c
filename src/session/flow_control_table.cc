/*
 * Counts the frames each client publishes per session and works out when the fastest client should
 * pause for the slowest. countPublished raises a count, and decide compares the counts with the
 * window size and reports when the windows are due for a reset; zeroing them is a separate call to
 * resetWindows. Counts, interval statistics and pause records share one map entry but are cleared
 * separately: takeStats and resetStats touch only the statistics, and eraseSession drops all
 * three.
 */
#include "session/flow_control_table.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/text_format.h"

namespace kavo {
namespace {

constexpr float kDisconnectedRatio = 999.0f;
constexpr uint32_t kDisconnectedPause = 999;

// Cycles the fastest client skips so that the window size W over the
// slowest count comes down to the threshold: ceil((W - T * min) / min),
// every step rounded to float.
uint32_t pauseCycles(float window, float threshold, float min_count) {
  // With window 10, threshold 1 and slowest count 4, the steps give 4, 6 and 1.5, which rounds up
  // to 2 cycles. The caller must pass a min_count above 0, since it is the divisor.
  const float product = threshold * min_count;
  const float difference = window - product;
  const float quotient = difference / min_count;
  const float cycles = std::ceil(quotient);
  // A window near 2^32 could round past the range; keep the conversion
  // defined.
  if (cycles >= 4294967295.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(cycles);
}

}  // namespace

// decide does not call this, so a pause it returns shows up in pauseRecords only after a separate
// call here.
void FlowControlTable::notePause(uint32_t session_id,
                                 const std::string& client_name, int64_t at,
                                 uint32_t cycles) {
  PauseRecord& record = entry(session_id, client_name).pauses;
  ++record.pauses_advised;
  record.last_pause_at = at;
  record.last_pause_cycles = cycles;
}

std::map<std::string, PauseRecord> FlowControlTable::pauseRecords(
    uint32_t session_id) const {
  std::map<std::string, PauseRecord> records;
  for (auto it = states_.lower_bound(Key(session_id, std::string()));
       it != states_.end() && it->first.first == session_id; ++it) {
    // Entries also come from counting and from decide, so clients never advised a pause are
    // filtered out.
    if (it->second.pauses.pauses_advised > 0) {
      records.emplace(it->first.second, it->second.pauses);
    }
  }
  return records;
}

void FlowControlTable::countPublished(uint32_t session_id,
                                      const std::string& client_name) {
  ++entry(session_id, client_name).window_count;
}

FlowDecision FlowControlTable::decide(uint32_t session_id,
                                      const std::string& caller,
                                      const FlowRuleInput& input) {
  FlowDecision decision;
  uint64_t max_count = 0;
  uint64_t min_count = std::numeric_limits<uint64_t>::max();
  const std::string* fastest = nullptr;
  for (const std::string& client : input.clients) {
    // The lookup adds a listed client that has no entry yet with count 0, which pulls min_count to
    // 0 and selects the fixed disconnected values below.
    const uint64_t count = entry(session_id, client).window_count;
    // Strictly greater: among equal counts the first name stays fastest.
    if (count > max_count) {
      max_count = count;
      fastest = &client;
    }
    min_count = std::min(min_count, count);
  }
  // A count equal to the window size does not trigger. An empty client list leaves max_count at 0
  // and returns here too.
  if (input.window_size >= max_count) return decision;
  // Set before the caller is examined, so it is reported even when this caller gets no pause.
  decision.reset_windows = true;

  const float threshold = input.speed_ratio_threshold;
  float ratio = kDisconnectedRatio;
  uint32_t pause = kDisconnectedPause;
  if (min_count != 0) {
    const float window = static_cast<float>(input.window_size);
    const float slowest = static_cast<float>(min_count);
    ratio = window / slowest;
    pause = ratio > threshold ? pauseCycles(window, threshold, slowest) : 0;
  }
  // Written as a negation so that a NaN threshold also ends without a pause.
  if (!(ratio > threshold) || fastest == nullptr || *fastest != caller) {
    return decision;
  }

  FlowControlStats& stats = entry(session_id, caller).stats;
  stats.total_pause_cycles += pause;
  stats.trigger_count += 1;
  stats.max_pause_cycles = std::max(stats.max_pause_cycles, pause);
  // The field starts at the largest uint32_t, so the first pause of an interval replaces it.
  stats.min_pause_cycles = std::min(stats.min_pause_cycles, pause);

  decision.action.set_action(FlowControlAction::PAUSE_CYCLES);
  decision.action.set_pause_cycles(pause);
  if (min_count == 0) {
    decision.action.set_reason(
        "Other client disconnected or stopped (min_count=0, max_count=" +
        std::to_string(max_count) + ")");
  } else {
    decision.action.set_reason("Speed ratio " + sixDecimals(ratio) +
                               " exceeds threshold " + sixDecimals(threshold));
  }
  return decision;
}

void FlowControlTable::resetWindows(uint32_t session_id,
                                    const std::vector<std::string>& clients) {
  for (const std::string& client : clients) {
    entry(session_id, client).window_count = 0;
  }
}

std::optional<FlowControlStats> FlowControlTable::findStats(
    uint32_t session_id, const std::string& client_name) const {
  // Uses find instead of entry, so that asking about an unknown client adds nothing to the table.
  auto found = states_.find(Key(session_id, client_name));
  if (found == states_.end()) return std::nullopt;
  return found->second.stats;
}

uint64_t FlowControlTable::windowCount(uint32_t session_id,
                                       const std::string& client_name) const {
  auto found = states_.find(Key(session_id, client_name));
  return found == states_.end() ? 0 : found->second.window_count;
}

void FlowControlTable::resetStats() {
  for (auto& [key, state] : states_) state.stats = FlowControlStats();
}

FlowControlStatsMap FlowControlTable::takeStats() {
  FlowControlStatsMap taken;
  for (auto& [key, state] : states_) {
    // Both maps sort by the same key, so each element belongs at the end and the hint saves a
    // search.
    taken.emplace_hint(taken.end(), key, state.stats);
    state.stats = FlowControlStats();
  }
  return taken;
}

void FlowControlTable::eraseSession(uint32_t session_id) {
  // Keys sort by session id first, so a session's entries are adjacent and the loop can stop at
  // the first other id.
  auto it = states_.lower_bound(Key(session_id, std::string()));
  while (it != states_.end() && it->first.first == session_id) {
    it = states_.erase(it);
  }
}

ClientFlowState& FlowControlTable::entry(uint32_t session_id,
                                         const std::string& client_name) {
  return states_[Key(session_id, client_name)];
}

}  // namespace kavo
