/*
 * Collects ids from the recorded rows through a std::set, which drops duplicates and keeps the ids
 * in ascending order, so a history without matching rows gives an empty list, not an error.
 */
#include "stats/stats_history.h"

#include <set>

namespace kavo {

std::vector<uint32_t> StatsHistory::sessionIds() const {
  std::set<uint32_t> ids;
  for (const SessionSample& s : sessions) ids.insert(s.session_id);
  for (const ChannelSample& c : channels) ids.insert(c.session_id);
  for (const SessionLifecycleStats& c : cleanups) ids.insert(c.session_id);
  for (const JoinRecord& j : joins) ids.insert(j.session_id);
  return {ids.begin(), ids.end()};
}

std::vector<uint32_t> StatsHistory::channelIds(uint32_t session_id) const {
  std::set<uint32_t> ids;
  for (const ChannelSample& c : channels) {
    if (c.session_id == session_id) ids.insert(c.channel_id);
  }
  return {ids.begin(), ids.end()};
}

}  // namespace kavo
