#ifndef KAVO_SERVER_ADDRESS_PROBE_H_
#define KAVO_SERVER_ADDRESS_PROBE_H_

#include <string>

namespace kavo {

// True when another socket already holds `host`:`port` for listening, found
// by binding a socket of its own there for a moment (with SO_REUSEADDR, as
// the gRPC server binds). A host that does not resolve or a bind that fails
// for another reason answers false: the server's own start then reports
// it. `host` may be a name, an IPv4 address or an IPv6 address, with or
// without brackets.
bool addressInUse(const std::string& host, int port);

}  // namespace kavo

#endif  // KAVO_SERVER_ADDRESS_PROBE_H_
