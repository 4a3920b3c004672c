#ifndef KAVO_REPORT_HISTORY_TABLE_H_
#define KAVO_REPORT_HISTORY_TABLE_H_

#include <string>
#include <vector>

#include "stats/stats_history.h"

namespace kavo {

// The recorded history as text tables for a terminal: a summary line, then
// per session its snapshots (clients, channels, pauses) and per channel its
// snapshots (publishers, subscribers, queue, frames in and out per
// interval), then the cleaned sessions. Times are UTC.
class HistoryTable {
 public:
  // The lines to print; `source` names the database in the first line.
  static std::vector<std::string> render(const StatsHistory& history,
                                         const std::string& source);
};

}  // namespace kavo

#endif  // KAVO_REPORT_HISTORY_TABLE_H_
