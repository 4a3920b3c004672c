#ifndef KAVO_TOOLS_SHARED_SECURITY_OPTIONS_H_
#define KAVO_TOOLS_SHARED_SECURITY_OPTIONS_H_

#include <CLI/CLI.hpp>

#include "client/connection_security.h"

namespace kavo {

// Adds --tls-ca, --tls-cert, --tls-key and --token (also read from
// KAVO_TOKEN) to `app`, filling `security`. The token is better given
// through the environment: a command line is visible to every user of the
// machine.
void addSecurityOptions(CLI::App* app, ConnectionSecurity* security);

}  // namespace kavo

#endif  // KAVO_TOOLS_SHARED_SECURITY_OPTIONS_H_
