/*
 * Runs one WebSocket connection for a test, over plain TCP or TLS, and makes Beast's asynchronous
 * reads and writes look like blocking calls with a deadline. connect() fills either plain_ or
 * tls_, and the later calls pick the stream by testing plain_, so it has to succeed before
 * anything is sent or read. The io_context runs just inside write() and next(), on the caller's
 * thread. Between those calls the client handles nothing, neither data nor pings.
 */
#include "e2e/ws_test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <exception>

namespace kavo::test {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// Builds the comma-separated form of the Sec-WebSocket-Protocol header: {"a", "b"} becomes "a, b",
// and an empty list an empty string.
std::string joined(const std::vector<std::string>& protocols) {
  std::string out;
  for (const std::string& protocol : protocols) {
    if (!out.empty()) out += ", ";
    out += protocol;
  }
  return out;
}

}  // namespace

WsTestClient::WsTestClient() = default;
WsTestClient::~WsTestClient() = default;

template <typename Ws>
bool WsTestClient::handshake(Ws& ws, int port, const Options& options) {
  ws.set_option(websocket::stream_base::decorator(
      [options](websocket::request_type& request) {
        if (!options.protocols.empty()) {
          request.set(http::field::sec_websocket_protocol,
                      joined(options.protocols));
        }
        if (!options.authorization.empty()) {
          request.set(http::field::authorization, options.authorization);
        }
      }));
  websocket::response_type response;
  beast::error_code error;
  ws.handshake(response, "127.0.0.1:" + std::to_string(port), options.target,
               error);
  // Stored before the error is looked at, so the HTTP status of a refused upgrade is kept as well.
  http_status_ = static_cast<int>(response.result_int());
  if (error) {
    error_ = "upgrade failed: " + error.message();
    return false;
  }
  protocol_ = std::string(response[http::field::sec_websocket_protocol]);
  ws.binary(true);
  return true;
}

bool WsTestClient::connect(int port, const Options& options) {
  try {
    const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                 static_cast<uint16_t>(port));
    if (!options.tls) {
      plain_ = std::make_unique<Plain>(io_);
      // This overload of connect throws on failure; the catch below turns that into false and a
      // text in error_.
      beast::get_lowest_layer(*plain_).connect(endpoint);
      return handshake(*plain_, port, options);
    }
    // The context is created before the stream and kept in a member, because the TLS stream is
    // built on it.
    tls_context_.emplace(boost::asio::ssl::context::tls_client);
    if (!options.ca_file.empty()) {
      tls_context_->load_verify_file(options.ca_file);
      tls_context_->set_verify_mode(boost::asio::ssl::verify_peer);
    }
    if (!options.cert_file.empty()) {
      tls_context_->use_certificate_chain_file(options.cert_file);
      tls_context_->use_private_key_file(options.key_file,
                                         boost::asio::ssl::context::pem);
    }
    tls_ = std::make_unique<Tls>(io_, *tls_context_);
    beast::get_lowest_layer(*tls_).connect(endpoint);
    beast::error_code error;
    tls_->next_layer().handshake(boost::asio::ssl::stream_base::client, error);
    if (error) {
      error_ = "TLS handshake failed: " + error.message();
      return false;
    }
    return handshake(*tls_, port, options);
  } catch (const std::exception& e) {
    error_ = e.what();
    return false;
  }
}

void WsTestClient::write(const std::string& bytes, bool text) {
  // Asynchronous like the reads, so that a write may go out while a read
  // is pending.
  bool done = false;
  beast::error_code error;
  auto written = [&](beast::error_code e, size_t) {
    error = e;
    done = true;
  };
  if (plain_) {
    plain_->text(text);
    plain_->async_write(boost::asio::buffer(bytes), written);
  } else {
    tls_->text(text);
    tls_->async_write(boost::asio::buffer(bytes), written);
  }
  // An io_context that ran out of work stays stopped until it is restarted, and running it would
  // return at once.
  io_.restart();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    // The handler that runs may belong to a read left pending by next(), so the loop goes on until
    // the write itself is done.
    io_.run_one_until(deadline);
  }
  if (!done || error) closed_ = true;
}

void WsTestClient::send(const ws::ClientMessage& message) {
  write(message.SerializeAsString(), false);
}
void WsTestClient::sendBytes(const std::string& bytes) { write(bytes, false); }
void WsTestClient::sendText(const std::string& text) { write(text, true); }

std::optional<ws::ServerMessage> WsTestClient::next(
    std::chrono::milliseconds timeout) {
  if (closed_) return std::nullopt;
  // After a timeout the read stays pending, and the next call waits for that same read. Beast
  // allows one read at a time, and a message that arrives late is not lost.
  if (!read_pending_) {
    read_pending_ = true;
    read_done_ = false;
    auto done = [this](beast::error_code error, size_t) {
      read_done_ = true;
      read_error_ = error;
    };
    if (plain_) {
      plain_->async_read(buffer_, done);
    } else {
      tls_->async_read(buffer_, done);
    }
  }
  io_.restart();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!read_done_ && std::chrono::steady_clock::now() < deadline) {
    io_.run_one_until(deadline);
  }
  if (!read_done_) return std::nullopt;
  read_pending_ = false;
  if (read_error_) {
    closed_ = true;
    const websocket::close_reason reason =
        plain_ ? plain_->reason() : tls_->reason();
    close_code_ = static_cast<int>(reason.code);
    return std::nullopt;
  }
  ws::ServerMessage message;
  const auto data = buffer_.cdata();
  message.ParseFromArray(data.data(), static_cast<int>(data.size()));
  // Empties the buffer, since the next read appends to it and would otherwise be parsed together
  // with this message.
  buffer_.consume(buffer_.size());
  return message;
}

}  // namespace kavo::test
