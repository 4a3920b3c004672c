/*
 * Tests whether an address is taken by resolving the host and trying to bind each result in turn.
 * The search ends at the first address in use, and every probe socket is closed at once.
 */
#include "server/address_probe.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kavo {
namespace {

// Whether binding one resolved address fails because it is taken.
bool taken(const addrinfo& address) {
  const int fd =
      ::socket(address.ai_family, address.ai_socktype, address.ai_protocol);
  // A family the system cannot open a socket for counts as not taken.
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  const bool in_use = ::bind(fd, address.ai_addr, address.ai_addrlen) != 0 &&
                      errno == EADDRINUSE;
  ::close(fd);
  return in_use;
}

}  // namespace

bool addressInUse(const std::string& host, int port) {
  std::string name = host;
  // getaddrinfo takes no brackets, so "[::1]" becomes "::1".
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // With AI_PASSIVE, a null name resolves to the wildcard addresses, so an empty host probes all
  // interfaces.
  if (::getaddrinfo(name.empty() ? nullptr : name.c_str(), service.c_str(),
                    &hints, &found) != 0) {
    return false;
  }
  bool in_use = false;
  for (const addrinfo* a = found; a != nullptr && !in_use; a = a->ai_next) {
    in_use = taken(*a);
  }
  ::freeaddrinfo(found);
  return in_use;
}

}  // namespace kavo
