// Drives the WebSocket transport's message handling, without a network:
// two connections on one relay engine receive arbitrary binary and text
// messages (most of them well-formed ClientMessages built from the fuzzer's
// bytes, so that joins, publishes, subscriptions, cancels and polls meet
// each other), their writes complete or fail at arbitrary points, and
// connections close and reopen. Beyond "no crash, no sanitizer report", it
// checks that every message the server sends is a ServerMessage with a
// body, and that once both connections have closed no subscription is left
// in the registry.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavomesh.pb.h"
#include "kavomesh_ws.pb.h"
#include "relay/forwarder_core.h"
#include "relay/stream_registry.h"
#include "security/authorizer.h"
#include "session/session_manager.h"
#include "websocket/client_message_handler.h"
#include "websocket/message_output.h"
#include "websocket/websocket_backend.h"

namespace kavo {
namespace {

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Reads the fuzzer's bytes from the front; past the end everything is 0.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return position_ >= size_; }
  uint8_t byte() { return done() ? 0 : data_[position_++]; }
  std::string text(size_t length) {
    std::string result;
    while (length-- > 0 && !done()) result.push_back(static_cast<char>(byte()));
    return result;
  }
  std::string name() {
    static const char* const kNames[] = {"alice", "bob", "carol", ""};
    return kNames[byte() % 4];
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

// A connection's output: checks what is sent and holds each completion
// until the fuzzer completes or fails it.
class CheckedOutput : public MessageOutput {
 public:
  void send(std::string bytes, Written written) override {
    ws::ServerMessage message;
    check(message.ParseFromString(bytes), "a sent message parses");
    check(message.body_case() != ws::ServerMessage::BODY_NOT_SET,
          "a sent message has a body");
    if (written) pending_.push_back(std::move(written));
  }
  // Completes what waits, also what those completions send.
  void completeAll(bool ok) {
    while (!pending_.empty()) {
      std::vector<Written> pending;
      pending.swap(pending_);
      for (Written& written : pending) written(ok);
    }
  }

 private:
  std::vector<Written> pending_;
};

struct Connection {
  std::shared_ptr<CheckedOutput> output;
  std::unique_ptr<ClientMessageHandler> handler;
};

void open(WebSocketBackend& backend, Connection& connection,
          std::optional<std::string> session) {
  connection.output = std::make_shared<CheckedOutput>();
  ClientMessageHandler::Identity identity;
  identity.session = std::move(session);
  identity.peer = "fuzz";
  connection.handler = std::make_unique<ClientMessageHandler>(
      backend, connection.output, identity);
}

// The connection is lost: its writes fail, its subscriptions end silently.
void close(Connection& connection) {
  connection.handler->endAll(std::nullopt, "connection closed");
  connection.output->completeAll(false);
  connection.handler.reset();
}

ws::ClientMessage message(Input& in) {
  ws::ClientMessage message;
  message.set_request_id(in.byte() % 4);
  const uint32_t session = in.byte() % 3;
  const uint32_t channel = in.byte() % 3;
  switch (in.byte() % 8) {
    case 0: {
      JoinSessionRequest* join = message.mutable_join();
      join->set_session_id(session);
      join->set_client_name(in.name());
      join->add_publish_channels()->set_channel_id(channel);
      join->add_subscribe_channels()->set_channel_id(in.byte() % 3);
      break;
    }
    case 1: {
      PublishFrameRequest* publish = message.mutable_publish();
      publish->set_session_id(session);
      publish->set_channel_id(channel);
      publish->set_client_name(in.name());
      publish->mutable_frame()->set_sequence(in.byte());
      break;
    }
    case 2:
    case 3: {
      SubscribeFrameRequest* request = message.mutable_subscribe();
      request->set_session_id(session);
      request->set_channel_id(channel);
      request->set_client_name(in.name());
      request->set_max_count(in.byte() % 3);
      break;
    }
    case 4:
      message.set_cancel(in.byte() % 4);
      break;
    case 5: {
      AckMessage* ack = message.mutable_ack()->mutable_ack();
      ack->set_session_id(session);
      ack->set_channel_id(channel);
      ack->set_client_name(in.name());
      ack->set_acked_sequence(in.byte());
      break;
    }
    case 6: {
      SubscribeFrameRequest* request = message.mutable_poll();
      request->set_session_id(session);
      request->set_channel_id(channel);
      request->set_client_name(in.name());
      break;
    }
    default:
      message.mutable_channel_info()->set_session_id(session);
      break;
  }
  return message;
}

}  // namespace
}  // namespace kavo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavo;
  SessionManager sessions;
  ForwarderCore core(sessions, nullptr);
  StreamRegistry registry;
  WebSocketBackend backend(core, sessions, registry, Authorizer::open(),
                           [](std::string, bool) {});
  Input in(data, size);
  Connection connections[2];
  open(backend, connections[0], std::nullopt);
  open(backend, connections[1], std::string("1"));
  while (!in.done()) {
    Connection& connection = connections[in.byte() % 2];
    const uint8_t op = in.byte();
    if (op < 0xc0) {
      connection.handler->handleBinary(message(in).SerializeAsString());
    } else if (op < 0xd0) {
      connection.handler->handleBinary(in.text(in.byte() % 32));
    } else if (op < 0xd8) {
      connection.handler->handleText();
    } else if (op < 0xf0) {
      connection.output->completeAll(true);
    } else if (op < 0xf8) {
      connection.handler->endAll(absl::UnavailableError("Server shutting down"),
                                 "server shutting down");
    } else {
      const bool routed =
          connection.handler.get() == connections[1].handler.get();
      close(connection);
      open(backend, connection,
           routed ? std::optional<std::string>("1") : std::nullopt);
    }
  }
  for (Connection& connection : connections) close(connection);
  check(registry.size() == 0, "no subscription outlives its connection");
  return 0;
}
