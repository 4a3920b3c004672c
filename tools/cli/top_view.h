#ifndef KAVO_TOOLS_CLI_TOP_VIEW_H_
#define KAVO_TOOLS_CLI_TOP_VIEW_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavomesh_admin.pb.h"

namespace kavo {

// One screen of `kavomesh-cli top`, made from two consecutive ListSessions
// answers: a summary of the server, then one row per channel with its
// frames per second in and out, drops, queue, largest backlog and the
// waits of the frames delivered between the answers (p50 and p99), then
// one row per client with how it receives and its advised pauses. Rows in
// trouble (frames dropped, a full queue, a subscriber far behind or not
// taking, a recent pause) start with "!". Every line fits the width given:
// columns of less weight are left out first. Stateless.
class TopView {
 public:
  enum class SortKey { kSession, kIn, kOut, kDrops, kBacklog, kLatency };

  struct Options {
    std::string server;  // shown in the title
    int width = 120;     // columns of the terminal
    int height = 0;      // rows of the terminal; 0: no limit
    SortKey sort = SortKey::kSession;
    int64_t now_us = 0;  // wall clock, for the title and pause ages
  };

  // The screen for `current`; `previous` (null on the first screen) was
  // taken `elapsed_seconds` earlier, and the rates are those between the
  // two. The waits are those of the frames delivered since `waits_since`
  // (an answer a few seconds old; null: `previous`); a channel that
  // delivered nothing since then shows its waits since it was created,
  // marked "*".
  static std::vector<std::string> render(
      const ListSessionsResponse* previous, const ListSessionsResponse& current,
      double elapsed_seconds, const Options& options,
      const ListSessionsResponse* waits_since = nullptr);

  // The key that selects a sort ('s', 'i', 'o', 'd', 'b', 'l'), or nothing.
  static std::optional<SortKey> sortForKey(char key);
  // The sort's name as the title and --sort show it: "session", "in",
  // "out", "drops", "backlog", "latency".
  static const char* sortName(SortKey key);
  static std::optional<SortKey> sortNamed(const std::string& name);

  // The wait below which a fraction `q` of the counted waits fall, in
  // seconds, interpolated inside its bucket; 0 without waits.
  static double percentile(const std::vector<double>& bounds,
                           const std::vector<uint64_t>& counts, double q);
};

}  // namespace kavo

#endif  // KAVO_TOOLS_CLI_TOP_VIEW_H_
