#ifndef KAVO_TOOLS_CLI_STATS_COMMAND_H_
#define KAVO_TOOLS_CLI_STATS_COMMAND_H_

#include "cli/cli_settings.h"

namespace kavo {

// kavomesh-cli stats: reads a server's statistics database (read-only) and
// prints its history as tables, or with --html writes the report with
// charts to a file. Needs no server.
class StatsCommand {
 public:
  // The exit status: 0, or 1 after one error line when the database cannot
  // be read or the report cannot be written.
  static int run(const CliSettings& settings);
};

}  // namespace kavo

#endif  // KAVO_TOOLS_CLI_STATS_COMMAND_H_
