#ifndef KAVO_STATS_STATS_HISTORY_READER_H_
#define KAVO_STATS_STATS_HISTORY_READER_H_

#include <string>

#include "stats/stats_history.h"

namespace kavo {

// Reads the history a server recorded in its statistics database. The file
// is opened read-only, so a running server can keep writing to it; every
// statement is a fixed text whose only variable parts are bound parameters.
// Stateless; safe from any thread.
class StatsHistoryReader {
 public:
  // Fills `history` from the database at `path`. False, with `error` saying
  // why, when the file does not exist, is not an SQLite database or lacks
  // the snapshot tables. A database without a session_cleanup table (no
  // session was ever cleaned) reads as having no cleanups.
  static bool read(const std::string& path, StatsHistory* history,
                   std::string* error);
};

}  // namespace kavo

#endif  // KAVO_STATS_STATS_HISTORY_READER_H_
