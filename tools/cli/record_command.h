#ifndef KAVO_TOOLS_CLI_RECORD_COMMAND_H_
#define KAVO_TOOLS_CLI_RECORD_COMMAND_H_

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli_settings.h"

namespace kavo {

// `kavomesh-cli record`: records the frames of a session through the
// server's admin watch (the passive tap: it takes no frame from any
// subscriber and needs no place in the session) into an MCAP file, until
// interrupted, --duration seconds or the end of the session. Prints a
// progress line each second and, at the end, what was recorded and how
// many frames the tap lost. Not thread-safe.
class RecordCommand {
 public:
  // Adds the subcommand and its options to `app`.
  void define(CLI::App* app);
  // Returns the exit status: 0 when the file was written, 1 after an error
  // line (the file is closed properly whenever it was opened).
  int run(const CliSettings& global);

 private:
  uint32_t session_id_ = 0;
  std::vector<uint32_t> channels_;
  std::string output_;
  double duration_seconds_ = 0;
  std::string compression_ = "zstd";
};

}  // namespace kavo

#endif  // KAVO_TOOLS_CLI_RECORD_COMMAND_H_
