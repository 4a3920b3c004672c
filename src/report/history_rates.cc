/*
 * Gathers the distinct sample times once, when built, then turns a count into a rate by looking up
 * its time with a binary search and dividing by the gap to a neighbouring time.
 */
#include "report/history_rates.h"

#include <algorithm>

namespace kavo {

HistoryRates::HistoryRates(const StatsHistory& history) {
  for (const SessionSample& s : history.sessions) cycles_.push_back(s.time);
  for (const ChannelSample& c : history.channels) cycles_.push_back(c.time);
  for (const LatencySample& l : history.latencies) cycles_.push_back(l.time);
  std::sort(cycles_.begin(), cycles_.end());
  cycles_.erase(std::unique(cycles_.begin(), cycles_.end()), cycles_.end());
}

int64_t HistoryRates::intervalSeconds(int64_t time) const {
  const auto at = std::lower_bound(cycles_.begin(), cycles_.end(), time);
  if (at == cycles_.end() || *at != time) return 0;
  // With cycles 100, 160 and 280, time 280 gives 120 and time 160 gives 60; time 100 borrows the
  // 60 after it.
  if (at != cycles_.begin()) return time - *(at - 1);
  return at + 1 != cycles_.end() ? *(at + 1) - time : 0;
}

std::optional<double> HistoryRates::perSecond(int64_t time,
                                              uint64_t count) const {
  const int64_t seconds = intervalSeconds(time);
  if (seconds <= 0) return std::nullopt;
  return static_cast<double>(count) / static_cast<double>(seconds);
}

}  // namespace kavo
