#ifndef KAVO_TOOLS_CLI_TOP_COMMAND_H_
#define KAVO_TOOLS_CLI_TOP_COMMAND_H_

#include "cli/cli_settings.h"
#include "cli/top_view.h"
#include "client/admin_client.h"

namespace kavo {

// `kavomesh-cli top`: a live view of a server, redrawn every interval from
// ListSessions (see TopView for what it shows). On a terminal, single keys
// switch the sort (s, i, o, d, b, l) and q quits; SIGINT quits too. With
// --once it takes two answers one interval apart and prints the one screen
// they make, as plain lines, for scripts. Not thread-safe.
class TopCommand {
 public:
  explicit TopCommand(const CliSettings& settings);

  // 0 after q, an interrupt or --once; 1 after one error line when the
  // first answer cannot be had.
  int run();

 private:
  // The terminal's size, or --width (and no height limit) when it is not
  // one.
  void measure(TopView::Options* options) const;
  bool fetch(ListSessionsResponse* response, std::string* error);
  // Waits up to `seconds` for keys; false when the view is to end.
  bool waitForKeys(double seconds, TopView::Options* options);

  const CliSettings& settings_;
  AdminClient client_;
};

}  // namespace kavo

#endif  // KAVO_TOOLS_CLI_TOP_COMMAND_H_
