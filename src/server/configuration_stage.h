#ifndef KAVO_SERVER_CONFIGURATION_STAGE_H_
#define KAVO_SERVER_CONFIGURATION_STAGE_H_

#include "config/config.h"

namespace kavo {

// The configuration stage of start-up: loads the file named by the first
// "--config"/"-c" option (or the discovered one) into `config`, applies the
// command-line options over it, validates the result and prints the
// configuration dump. Returns false, after printing why, when the process
// must end with exit status 1. Exceptions (a bad number on the command line,
// a file-system error, text that cannot be rendered as JSON) propagate.
// With `check_only` (--check-config) the dump is printed whatever the
// configured level, which is then left unapplied.
bool runConfigurationStage(Config& config, int argc, const char* const argv[],
                           bool check_only = false);

}  // namespace kavo

#endif  // KAVO_SERVER_CONFIGURATION_STAGE_H_
