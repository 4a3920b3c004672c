/*
 * Turns the binary messages of one connection into calls on the relay core and queues the answers
 * on the connection's output. A message is parsed, its request is admitted against the credentials
 * and the session parameter, and only then does the core see it; a cancel skips admission and only
 * looks in this connection's own table. Most requests get one answer, while a subscribe creates an
 * object that lives on in the table until it is cancelled, ended with the others or releases
 * itself. The table's mutex is the one lock here, and it is not held while a subscription is
 * opened or ended.
 */
#include "websocket/client_message_handler.h"

#include <exception>
#include <utility>
#include <vector>

#include "common/text_escape.h"
#include "relay/frame_bytes.h"
#include "service/rpc_guard.h"
#include "websocket/message_wire.h"

namespace kavo {
namespace {

constexpr char kTag[] = "[📡 WebSocket] ";
constexpr char kErrorTag[] = "[❌ WebSocket ERROR] ";

// The client name is text the peer chose, so it goes through escapeControl before it becomes part
// of a console line.
std::string describe(const SubscribeFrameRequest& request) {
  return "session_id=" + std::to_string(request.session_id()) +
         ", channel_id=" + std::to_string(request.channel_id()) +
         ", client_name='" + escapeControl(request.client_name()) + "'";
}

// The cast keeps the number, so decision.code has to follow absl's numbering, in which 7 is
// kPermissionDenied and 16 is kUnauthenticated.
absl::Status statusOf(const Authorizer::Decision& decision) {
  return absl::Status(static_cast<absl::StatusCode>(decision.code),
                      decision.reason);
}

}  // namespace

// The backend is kept by reference and must outlive the handler. The output and the table are
// shared, so subscriptions can go on using them after the handler is destroyed.
ClientMessageHandler::ClientMessageHandler(
    WebSocketBackend& backend, std::shared_ptr<MessageOutput> output,
    Identity identity)
    : backend_(backend),
      output_(std::move(output)),
      identity_(std::move(identity)),
      table_(std::make_shared<Table>()) {}

ClientMessageHandler::~ClientMessageHandler() {
  endAll(std::nullopt, "connection closed");
}

bool ClientMessageHandler::runsOffLoop(const wire::ClientMessage& message) {
  return message.body_case() == wire::ClientMessage::kJoin ||
         message.body_case() == wire::ClientMessage::kSubscribe;
}

std::optional<wire::ClientMessage> ClientMessageHandler::parse(
    std::string_view bytes) {
  wire::ClientMessage message;
  // Parsing leaves a publish's frame as raw bytes, so a malformed frame would pass unnoticed; the
  // second test turns it down before the core is reached.
  if (message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) &&
      (!message.has_publish() ||
       FrameBytes::valid(message.publish().frame()))) {
    return message;
  }
  // The id is dug out of the raw bytes because the message itself may not have parsed. Bytes 08 96
  // 01 give 22 + 128 = 150; if request_id is not the first field, the answer carries 0.
  refuse(MessageWire::leadingRequestId(bytes),
         absl::InvalidArgumentError("Unreadable message: not a ClientMessage"));
  return std::nullopt;
}

void ClientMessageHandler::handleBinary(std::string_view bytes) {
  if (std::optional<wire::ClientMessage> message = parse(bytes)) {
    handle(*message);
  }
}

void ClientMessageHandler::handleText() {
  // A text message has no request_id to echo, hence 0.
  refuse(0, absl::InvalidArgumentError(
                "Text messages are not read: send each ClientMessage as one "
                "binary message"));
}

void ClientMessageHandler::handle(const wire::ClientMessage& message) {
  const uint64_t id = message.request_id();
  ws::ServerMessage answer;
  answer.set_request_id(id);
  try {
    switch (message.body_case()) {
      case wire::ClientMessage::kJoin: {
        const JoinSessionRequest& request = message.join();
        // Admission comes before mutable_join, so a refused request is answered with an error and
        // not with a join response.
        if (absl::Status s =
                admit(AccessScope::client("JoinSession", request.session_id(),
                                          request.client_name()),
                      request.session_id());
            !s.ok())
          return refuse(id, s);
        JoinSessionResponse* response = answer.mutable_join();
        // The core fills the response in place inside answer, so the send must come after this
        // call.
        runGuarded(response,
                   [&] { backend_.core.joinSession(request, response); });
        return send(answer);
      }
      case wire::ClientMessage::kPublish:
        return publish(id, message.publish());
      case wire::ClientMessage::kSubscribe:
        return subscribe(id, message.subscribe());
      case wire::ClientMessage::kCancel:
        // A cancel has no answer of its own. What the client may see is the end of the
        // subscription it names.
        return cancel(message.cancel());
      case wire::ClientMessage::kAck: {
        const AckMessage& ack = message.ack().ack();
        if (absl::Status s =
                admit(AccessScope::client("SendAck", ack.session_id(),
                                          ack.client_name()),
                      ack.session_id());
            !s.ok())
          return refuse(id, s);
        SendAckResponse* response = answer.mutable_ack();
        runGuarded(response,
                   [&] { backend_.core.sendAck(message.ack(), response); });
        return send(answer);
      }
      case wire::ClientMessage::kChannelInfo: {
        const GetChannelInfoRequest& request = message.channel_info();
        if (absl::Status s = admit(
                AccessScope::session("GetChannelInfo", request.session_id()),
                request.session_id());
            !s.ok())
          return refuse(id, s);
        GetChannelInfoResponse* response = answer.mutable_channel_info();
        runGuarded(response,
                   [&] { backend_.core.getChannelInfo(request, response); });
        return send(answer);
      }
      case wire::ClientMessage::kRequestIframe: {
        const RequestIFrameRequest& request = message.request_iframe();
        if (absl::Status s = admit(
                AccessScope::session("RequestIFrame", request.session_id()),
                request.session_id());
            !s.ok())
          return refuse(id, s);
        RequestIFrameResponse* response = answer.mutable_request_iframe();
        runGuarded(response,
                   [&] { backend_.core.requestIFrame(request, response); });
        return send(answer);
      }
      case wire::ClientMessage::kPoll: {
        const SubscribeFrameRequest& request = message.poll();
        if (absl::Status s = admit(
                AccessScope::client("SubscribeFrame", request.session_id(),
                                    request.client_name()),
                request.session_id());
            !s.ok())
          return refuse(id, s);
        // A poll bypasses answer: its response has the wire type, which MessageWire::poll encodes
        // straight into the outgoing bytes under the request's id.
        wire::SubscribeFrameResponse response;
        runGuarded(&response,
                   [&] { backend_.core.subscribeFrame(request, &response); });
        return output_->send(MessageWire::poll(id, response));
      }
      case wire::ClientMessage::BODY_NOT_SET:
        // A body field added in a newer schema parses as an unknown field and leaves the body
        // unset, so it lands here too.
        return refuse(id, absl::InvalidArgumentError(
                              "Message has no body (or one this server "
                              "does not know)"));
    }
  } catch (const std::exception& e) {
    // Keeps a standard exception from reaching the connection's code and still gives the client an
    // answer under its own id.
    refuse(id, absl::InternalError(std::string("Exception: ") + e.what()));
  }
}

// The authorizer is asked first, so a caller it refuses learns nothing about the session
// parameter. Only its refusals are logged; a session mismatch is just answered.
absl::Status ClientMessageHandler::admit(const AccessScope& scope,
                                         uint32_t session_id) const {
  const Authorizer::Decision decision =
      backend_.authorizer.decide(identity_.authorization, scope);
  if (!decision.allowed()) {
    backend_.log(std::string("[🚫 ") + scope.call + " REFUSED] peer=" +
                     identity_.peer + ": " + decision.reason,
                 true);
    return statusOf(decision);
  }
  // Compared as text against the plain decimal form: for session 7 the parameter "7" matches,
  // while "07" does not.
  if (identity_.session && *identity_.session != std::to_string(session_id)) {
    return absl::InvalidArgumentError(
        "session query parameter names session '" + *identity_.session +
        "' but the request names session " + std::to_string(session_id));
  }
  return absl::OkStatus();
}

void ClientMessageHandler::publish(uint64_t request_id,
                                   const wire::PublishFrameRequest& request) {
  if (absl::Status s =
          admit(AccessScope::client("PublishFrame", request.session_id(),
                                    request.client_name()),
                request.session_id());
      !s.ok())
    return refuse(request_id, s);
  ws::ServerMessage answer;
  answer.set_request_id(request_id);
  PublishFrameResponse* response = answer.mutable_publish();
  // Like a publish stream: only refusals are written to the console, which
  // an event loop must not wait on for every frame.
  runGuarded(response, [&] {
    backend_.core.publishFrame(request, response,
                               ForwarderCore::PublishLines::kRefusalsOnly);
  });
  const bool advised =
      response->has_flow_control() &&
      response->flow_control().action() != FlowControlAction::CONTINUE;
  // A publisher that sends request_id 0 hears nothing while all goes well. With id 0, a success
  // whose action is CONTINUE is silent, but a failure or another action is answered; a nonzero id
  // is answered in each case.
  if (request_id != 0 || !response->success() || advised) send(answer);
}

// The refusals run from the request itself to the server's state: admission, duplicate id, stream
// check, shutdown, then the hold on the session. The hold comes last because the returns before it
// would otherwise have to give it back.
void ClientMessageHandler::subscribe(uint64_t request_id,
                                     const SubscribeFrameRequest& request) {
  if (absl::Status s =
          admit(AccessScope::client("StreamFrames", request.session_id(),
                                    request.client_name()),
                request.session_id());
      !s.ok())
    return refuse(request_id, s);
  {
    // Returning with the lock held is fine here, since refuse only queues a message and send
    // neither blocks nor calls back. The open subscription under this id is left untouched.
    MutexLock lock(table_->mutex);
    if (table_->open.count(request_id) != 0) {
      return refuse(request_id, absl::AlreadyExistsError(
                                    "request_id " + std::to_string(request_id) +
                                    " already names an open subscription"));
    }
  }
  ForwarderCore::FrameStreamCheck check =
      backend_.core.checkFrameStream(request);
  const std::string session = std::to_string(request.session_id());
  const std::string channel = std::to_string(request.channel_id());
  switch (check.refusal) {
    case ForwarderCore::StreamRefusal::kNone:
      break;
    case ForwarderCore::StreamRefusal::kSessionNotFound:
      return refuseSubscription(request_id,
                                absl::NotFoundError("Session not found"),
                                "Session " + session + " not found");
    case ForwarderCore::StreamRefusal::kChannelNotFound:
      return refuseSubscription(
          request_id, absl::NotFoundError("Channel not found"),
          "Channel " + channel + " not found in session " + session);
    case ForwarderCore::StreamRefusal::kNotSubscriber: {
      const std::string text = "Client '" +
                               escapeControl(request.client_name()) +
                               "' is not a subscriber of channel " + channel +
                               " in session " + session;
      return refuseSubscription(request_id, absl::FailedPreconditionError(text),
                                text);
    }
  }
  if (backend_.shutting_down.load()) {
    return refuseSubscription(request_id,
                              absl::UnavailableError("Server shutting down"),
                              "Server shutting down");
  }
  // Holds the session against the idle cleanup until the subscription is
  // released.
  if (!backend_.sessions.openStream(request.session_id())) {
    // The check above found the session, but it can disappear before the hold is taken, so the
    // same refusal is needed again.
    return refuseSubscription(request_id,
                              absl::NotFoundError("Session not found"),
                              "Session " + session + " not found");
  }
  auto subscription = std::make_shared<WebSocketSubscription>(
      backend_, output_, request_id,
      [table = table_](uint64_t id, const WebSocketSubscription* which) {
        MutexLock lock(table->mutex);
        auto found = table->open.find(id);
        // Comparing the pointer as well as the id keeps a late release from erasing a different
        // subscription registered under the same id.
        if (found != table->open.end() && found->second.get() == which) {
          table->open.erase(found);
        }
      });
  {
    MutexLock lock(table_->mutex);
    // Registered before open, so that a release during open finds its entry to erase. In the
    // reverse order a subscription that ended at once would leave a stale entry blocking its id.
    table_->open[request_id] = subscription;
  }
  backend_.log(std::string(kTag) + "Subscription opened: " + describe(request) +
                   ", max_count=" + std::to_string(request.max_count()) +
                   ", peer=" + identity_.peer,
               false);
  subscription->open(std::move(check.channel), request);
}

void ClientMessageHandler::cancel(uint64_t request_id) {
  std::shared_ptr<WebSocketSubscription> subscription;
  {
    MutexLock lock(table_->mutex);
    auto found = table_->open.find(request_id);
    if (found == table_->open.end()) return;  // already over: nothing to do
    subscription = found->second;
  }
  // Called on a copied pointer after the lock is dropped: ending may run the release callback,
  // which takes the same mutex. The copy also keeps the subscription alive if its table entry is
  // erased meanwhile.
  subscription->end(absl::CancelledError("Cancelled"), "cancelled by client");
}

// Works on a snapshot, since releases erase entries from the map and need its mutex. A
// subscription added after the snapshot is not ended by this call, and one in it may already be
// over when its turn comes.
void ClientMessageHandler::endAll(std::optional<absl::Status> status,
                                  const std::string& reason) {
  std::vector<std::shared_ptr<WebSocketSubscription>> open;
  {
    MutexLock lock(table_->mutex);
    for (auto& [id, subscription] : table_->open) open.push_back(subscription);
  }
  for (auto& subscription : open) subscription->end(status, reason);
}

size_t ClientMessageHandler::subscriptionCount() const {
  MutexLock lock(table_->mutex);
  // The count may be out of date as soon as the lock is released.
  return table_->open.size();
}

void ClientMessageHandler::refuse(uint64_t request_id,
                                  const absl::Status& status) {
  output_->send(MessageWire::error(request_id, status));
}

// The console gets the detailed line and the client gets the status. The answer is an end and not
// an error, so a subscription that never opened finishes the same way as one that did.
void ClientMessageHandler::refuseSubscription(uint64_t request_id,
                                              const absl::Status& status,
                                              const std::string& line) {
  backend_.log(kErrorTag + line, true);
  output_->send(MessageWire::end(request_id, status));
}

void ClientMessageHandler::send(const ws::ServerMessage& message) {
  output_->send(message.SerializeAsString());
}

}  // namespace kavo
