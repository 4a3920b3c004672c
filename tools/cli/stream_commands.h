#ifndef KAVO_TOOLS_CLI_STREAM_COMMANDS_H_
#define KAVO_TOOLS_CLI_STREAM_COMMANDS_H_

#include <istream>
#include <string>

#include "cli/cli_commands.h"
#include "cli/cli_settings.h"

namespace kavo {

// The streamed forms of kavomesh-cli's subscribe and publish: frames pushed
// by the server as they are queued, and standard input's frames sent over
// one publish stream. Output and exit statuses as CliCommands has them;
// joining and error reporting are CliCommands'. Not thread-safe.
class StreamCommands {
 public:
  StreamCommands(const CliSettings& settings, std::istream& input,
                 CliCommands& commands);

  // Prints every pushed frame as one JSON line until interrupted, --count
  // frames or --duration seconds, or until the server ends the stream.
  int subscribe();
  // Sends every JSON line of standard input over one publish stream and
  // prints the server's answers as they come. A refused frame does not stop
  // the stream; the exit status is 1 if any was refused.
  int publish();

 private:
  // The stream's --max-count: never more than the frames still wanted.
  uint32_t streamMaxCount() const;

  const CliSettings& settings_;
  std::istream& input_;
  CliCommands& commands_;
};

}  // namespace kavo

#endif  // KAVO_TOOLS_CLI_STREAM_COMMANDS_H_
