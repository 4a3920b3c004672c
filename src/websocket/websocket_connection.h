#ifndef KAVO_WEBSOCKET_WEBSOCKET_CONNECTION_H_
#define KAVO_WEBSOCKET_WEBSOCKET_CONNECTION_H_

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <optional>
#include <string>

#include "kavomesh_ws.pb.h"
#include "websocket/client_message_handler.h"
#include "websocket/outbound_queue.h"

namespace kavo {

class WebSocketServer;

// One client connection on one event loop: the TLS handshake (wss), the
// HTTP upgrade (or the browser page for a plain GET), then the messages,
// read one at a time and handed to its ClientMessageHandler in order.
// Joins and subscriptions, which may write console lines, run on the
// server's blocking pool, and the next message is read once they are done.
// Answers and deliveries leave through an OutboundQueue; a ping goes out
// every ping interval and the connection closes when its pong is late.
//
// `Stream` is beast::tcp_stream or beast::ssl_stream<beast::tcp_stream>.
// Held by shared pointer by its pending operations; everything but
// shutDown runs on its own loop.
template <class Stream>
class WebSocketConnection
    : public std::enable_shared_from_this<WebSocketConnection<Stream>> {
 public:
  // `stream` runs on `loop`, the connection's event loop.
  WebSocketConnection(WebSocketServer& server, boost::asio::io_context& loop,
                      Stream stream, std::string peer);
  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  void start();
  // Takes over a connection whose upgrade request another loop has read
  // (see moveTo): goes on as if it had read `request` itself.
  void startWith(
      boost::beast::http::request<boost::beast::http::string_body> request);
  // From any thread: ends the subscriptions with UNAVAILABLE and closes
  // the connection once their ends are out.
  void shutDown();

 private:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  void readRequest();
  void onRequest(boost::beast::error_code error);
  void handleRequest(Request request);
  // Hands the socket, with its upgrade request read, to a connection on
  // `target`, the loop of the session it names; this one then ends.
  void moveTo(boost::asio::io_context& target, Request request);
  // Registers with the server for its stop().
  void track();
  // Answers the HTTP request that is not an upgrade, then closes.
  void respond(boost::beast::http::status status, std::string body,
               const char* content_type);
  void accept(const Request& request);
  void onAccepted(boost::beast::error_code error);
  void readMessage();
  void onMessage(boost::beast::error_code error);
  // Handles a message that must not run on the loop, then reads on.
  void handleOffLoop(wire::ClientMessage message);
  void armPing(int seconds);
  void onPingTimer(boost::beast::error_code error);
  void startShutdown();
  void closeWhenDrained(int attempts_left);
  // Closes the socket at once; the pending read then ends the connection.
  void closeNow();
  // Once the read has ended and no message is being handled: stops the
  // queue and the subscriptions.
  void finish();

  WebSocketServer& server_;
  boost::asio::io_context& loop_;
  boost::beast::websocket::stream<Stream> ws_;
  const std::string peer_;
  uint64_t tracking_id_ = 0;  // set by start()
  bool tracked_ = false;
  boost::beast::flat_buffer buffer_;
  std::optional<
      boost::beast::http::request_parser<boost::beast::http::string_body>>
      parser_;
  boost::asio::steady_timer ping_timer_;
  boost::asio::steady_timer drain_timer_;
  std::shared_ptr<OutboundQueue> queue_;
  std::unique_ptr<ClientMessageHandler> handler_;
  bool admitted_ = false;   // counts against max_connections
  bool placed_ = false;     // on its session's loop already
  bool off_loop_ = false;   // a message is being handled on the pool
  bool read_over_ = false;  // the read loop has ended
  bool finished_ = false;
  bool shutting_down_ = false;
  bool awaiting_pong_ = false;
  bool pong_seen_ = false;
};

}  // namespace kavo

#endif  // KAVO_WEBSOCKET_WEBSOCKET_CONNECTION_H_
