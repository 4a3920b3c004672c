#ifndef KAVO_REPORT_HISTORY_RATES_H_
#define KAVO_REPORT_HISTORY_RATES_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "stats/stats_history.h"

namespace kavo {

// Turns the counts of a statistics interval into rates per second. The
// collector writes every row of one cycle with the same time, so the
// cycles are the distinct snapshot times; an interval runs from the
// previous cycle to its own. The first cycle has no previous one and is
// taken to last as long as the gap to the next. A plain value.
class HistoryRates {
 public:
  explicit HistoryRates(const StatsHistory& history);

  // `count` over the interval that ended at `time`, per second; nothing
  // when the interval's length cannot be known (a lone cycle).
  std::optional<double> perSecond(int64_t time, uint64_t count) const;
  // The length of the interval that ended at `time`, in seconds; 0 when
  // unknown.
  int64_t intervalSeconds(int64_t time) const;

 private:
  std::vector<int64_t> cycles_;  // ascending, each once
};

}  // namespace kavo

#endif  // KAVO_REPORT_HISTORY_RATES_H_
