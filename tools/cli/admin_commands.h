#ifndef KAVO_TOOLS_CLI_ADMIN_COMMANDS_H_
#define KAVO_TOOLS_CLI_ADMIN_COMMANDS_H_

#include <string>

#include "cli/cli_settings.h"
#include "client/admin_client.h"
#include "client/client_status.h"

namespace kavo {

// The operator subcommands of kavomesh-cli, over the server's KavoAdmin
// service: `sessions`, `watch` and `unsubscribe`. Each returns the process
// exit status like CliCommands: 0 on success, 1 after one error line on
// standard error. Not thread-safe.
class AdminCommands {
 public:
  explicit AdminCommands(const CliSettings& settings);

  // Lists live sessions as text, or as one JSON line with --json.
  int sessions();
  // Prints each watched frame as one JSON line until interrupted, --count
  // frames or --duration seconds.
  int watch();
  int unsubscribe();

 private:
  int fail(const std::string& what, const ClientStatus& status);

  const CliSettings& settings_;
  AdminClient client_;
};

}  // namespace kavo

#endif  // KAVO_TOOLS_CLI_ADMIN_COMMANDS_H_
