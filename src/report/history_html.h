#ifndef KAVO_REPORT_HISTORY_HTML_H_
#define KAVO_REPORT_HISTORY_HTML_H_

#include <string>

#include "stats/stats_history.h"

namespace kavo {

// The recorded history as one self-contained HTML page (inline style and
// SVG, no script, nothing fetched): per session the frames in and out of
// each channel per interval, the queue sizes, the clients and the advised
// pauses over time, then the cleaned sessions over time with their table.
// Every text from the database is escaped.
class HistoryHtml {
 public:
  // `source` names the database in the heading.
  static std::string render(const StatsHistory& history,
                            const std::string& source);
};

}  // namespace kavo

#endif  // KAVO_REPORT_HISTORY_HTML_H_
