#ifndef KAVO_TOOLS_CLI_CLI_APP_H_
#define KAVO_TOOLS_CLI_CLI_APP_H_

namespace kavo {

// kavomesh-cli's command line: the global options, the subcommands
// and their options, parsed with CLI11 into a CliSettings and handed to
// CliCommands. Usage errors and help go through the Console.
class CliApp {
 public:
  // Returns the process exit status.
  int run(int argc, char** argv);
};

}  // namespace kavo

#endif  // KAVO_TOOLS_CLI_CLI_APP_H_
