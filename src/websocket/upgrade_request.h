#ifndef KAVO_WEBSOCKET_UPGRADE_REQUEST_H_
#define KAVO_WEBSOCKET_UPGRADE_REQUEST_H_

#include <optional>
#include <string>
#include <string_view>

namespace kavo {

// What a WebSocket upgrade asks for, read from its target and headers
// without the network: the path, the `session` query parameter, whether
// the client speaks this relay's subprotocol, and its token, from the
// Authorization header or, for browsers (which cannot set headers), from a
// "kavomesh.token.<token>" subprotocol entry.
struct UpgradeRequest {
  static constexpr char kPath[] = "/kavomesh/v1";
  static constexpr char kProtocol[] = "kavomesh.v1";
  static constexpr char kTokenProtocolPrefix[] = "kavomesh.token.";

  // `target` is the request target ("/kavomesh/v1?session=7"); the other
  // two are the header values, empty when absent.
  static UpgradeRequest read(std::string_view target,
                             std::string_view authorization,
                             std::string_view protocols);

  std::string path;
  std::optional<std::string> session;
  bool speaks_protocol = false;
  // "Bearer <token>", or the header as given; empty without a token.
  std::string authorization;
};

}  // namespace kavo

#endif  // KAVO_WEBSOCKET_UPGRADE_REQUEST_H_
