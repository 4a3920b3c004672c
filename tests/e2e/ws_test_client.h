#ifndef KAVO_TESTS_E2E_WS_TEST_CLIENT_H_
#define KAVO_TESTS_E2E_WS_TEST_CLIENT_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavomesh_ws.pb.h"

namespace kavo::test {

// A WebSocket client for the tests, on Boost.Beast: connects to the relay's
// WebSocket port on loopback (plain or TLS), sends ClientMessages (or raw
// bytes, or text) and reads ServerMessages one at a time with a deadline.
// Answers the server's pings while it reads, and only then. One thread.
class WsTestClient {
 public:
  struct Options {
    std::string target = "/kavomesh/v1";
    std::vector<std::string> protocols = {"kavomesh.v1"};
    std::string authorization;  // the Authorization header, when not empty
    bool tls = false;
    std::string ca_file;    // trusted for the server's certificate
    std::string cert_file;  // the client's own, for mutual TLS
    std::string key_file;
  };

  WsTestClient();
  ~WsTestClient();

  // Connects and upgrades. False when either fails: `error()` says why and
  // `httpStatus()` gives the refusal's status when there was an answer.
  bool connect(int port, const Options& options);
  bool connect(int port) { return connect(port, Options()); }
  const std::string& error() const { return error_; }
  int httpStatus() const { return http_status_; }
  // The subprotocol the server chose.
  const std::string& protocol() const { return protocol_; }

  void send(const ws::ClientMessage& message);
  void sendBytes(const std::string& bytes);
  void sendText(const std::string& text);
  // The next message, or nullopt when none came before the deadline or the
  // connection closed (then closed() is true).
  std::optional<ws::ServerMessage> next(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until a message satisfies `match`; the others are dropped.
  template <typename Match>
  std::optional<ws::ServerMessage> nextWhere(
      Match match,
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      std::optional<ws::ServerMessage> message = next(left);
      if (!message || match(*message)) return message;
    }
  }
  bool closed() const { return closed_; }
  // How the server closed the connection (0 when it did not say).
  int closeCode() const { return close_code_; }

 private:
  using Plain = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  using Tls = boost::beast::websocket::stream<
      boost::beast::ssl_stream<boost::beast::tcp_stream>>;

  template <typename Ws>
  bool handshake(Ws& ws, int port, const Options& options);
  void write(const std::string& bytes, bool text);

  boost::asio::io_context io_;
  std::optional<boost::asio::ssl::context> tls_context_;
  std::unique_ptr<Plain> plain_;
  std::unique_ptr<Tls> tls_;
  boost::beast::flat_buffer buffer_;
  bool read_pending_ = false;
  bool read_done_ = false;
  boost::beast::error_code read_error_;
  std::string error_;
  std::string protocol_;
  int http_status_ = 0;
  bool closed_ = false;
  int close_code_ = 0;
};

}  // namespace kavo::test

#endif  // KAVO_TESTS_E2E_WS_TEST_CLIENT_H_
