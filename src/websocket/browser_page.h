#ifndef KAVO_WEBSOCKET_BROWSER_PAGE_H_
#define KAVO_WEBSOCKET_BROWSER_PAGE_H_

#include <string>

namespace kavo {

// The page the WebSocket port serves to a plain GET of "/" or kPath: it
// joins a session as a subscriber of one channel over WebSocket (from the
// same port, ws:// or wss:// as the page came) and plots the channel's
// frames live. Reads session, channel, client and token from its URL's
// query. Speaks the wire schema with a small protobuf codec of its own, so
// it needs nothing from elsewhere. Stateless.
class BrowserPage {
 public:
  static constexpr char kPath[] = "/kavomesh/plot";
  static const std::string& html();
};

}  // namespace kavo

#endif  // KAVO_WEBSOCKET_BROWSER_PAGE_H_
