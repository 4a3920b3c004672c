/*
 * Turns each client method into one request on a stub picked by the target's scheme, so the unary
 * calls read the same over gRPC and WebSocket. They fill a request from the stored identity and
 * pass a lambda to `withRejoin`; the lambda prepares a fresh context, calls the stub and lets
 * `outcome` fold transport status and server answer into one ClientStatus. A successful `join`
 * stores the identity and a negotiated join request, which `rejoin` replays when a later call
 * fails for want of a known session. The two streams skip that path: they get the connection and
 * the identity and then run on their own.
 */
#include "client/kavo_client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "client/session_metadata.h"
#include "client/ws_forwarder_stub.h"
#include "common/clock.h"

namespace kavo {
namespace {

// The server's answers to a call from a client it does not know as
// joined: the session, the channel or the publisher's registration is
// missing, as on a server that took over the session from another.
constexpr const char* kNotJoined[] = {
    "Session not found", "Channel not found",
    "Failed to enqueue data - publisher not registered"};

// Appends to `out` without clearing it, so callers pass the field of a fresh request. An empty
// `decls` leaves the field empty.
void fillChannels(const std::vector<ChannelDecl>& decls,
                  google::protobuf::RepeatedPtrField<ChannelConfig>* out) {
  out->Reserve(static_cast<int>(decls.size()));
  for (const ChannelDecl& decl : decls) {
    ChannelConfig* config = out->Add();
    config->set_channel_id(decl.id);
    config->set_channel_type(decl.channel_type);
    config->set_data_type(decl.data_type);
  }
}

// `join` uses this twice: for the request as the caller proposed it, and for the copy with
// negotiated values kept for `rejoin`.
JoinSessionRequest joinRequest(const JoinParams& params) {
  JoinSessionRequest request;
  request.set_session_id(params.session_id);
  request.set_client_name(params.client_name);
  fillChannels(params.publish_channels, request.mutable_publish_channels());
  fillChannels(params.subscribe_channels, request.mutable_subscribe_channels());
  request.set_update_rate_hz(params.update_rate_hz);
  request.set_speed_ratio_threshold(params.speed_ratio_threshold);
  request.set_expected_clients(params.expected_clients);
  request.set_flow_control_window_size(params.flow_control_window_size);
  request.set_coupling_mode(params.coupling_mode);
  request.set_control_mode(params.control_mode);
  request.set_sync_window_size(params.sync_window_size);
  return request;
}

}  // namespace

// Starts from a full copy, so the identity, both channel lists and `expected_clients` stay as
// proposed; only the six values below come from the answer. A proposal of update_rate_hz 0
// answered with 30 becomes 30.
JoinParams JoinParams::negotiatedBy(const JoinSessionResponse& answer) const {
  JoinParams params = *this;
  params.update_rate_hz = answer.update_rate_hz();
  params.speed_ratio_threshold = answer.speed_ratio_threshold();
  params.flow_control_window_size = answer.flow_control_window_size();
  params.coupling_mode = answer.coupling_mode();
  params.control_mode = answer.control_mode();
  params.sync_window_size = answer.sync_window_size();
  return params;
}

// Sets exactly one of `ws_` and `channel_`; later methods test `ws_` to know which transport is in
// use.
KavoClient::KavoClient(const std::string& target, ClientOptions options)
    : target_(target), options_(options) {
  if (WsTransport::isWebSocketTarget(target_)) {
    ws_ = std::make_shared<WsTransport>(target_, options_.security);
    stub_ = std::make_unique<WsForwarderStub>(ws_);
    return;
  }
  grpc::ChannelArguments args;
  // -1 lifts gRPC's message size limit; the default for received messages is 4 MB, which a large
  // frame or a poll returning many frames could exceed.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  // gRPC channels with the same target and arguments normally share a connection through a global
  // pool; a local pool keeps this client's connection separate.
  if (options_.own_connection) {
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  }
  channel_ = options_.security.makeChannel(target_, args);
  stub_ = KavoForwarder::NewStub(channel_);
}

// The deadline is an absolute time counted from now, so this must run right before each attempt:
// with 5000 ms, a retry gets its own five seconds. A timeout of zero sets no deadline.
void KavoClient::prepare(grpc::ClientContext* context,
                         uint32_t session_id) const {
  if (options_.call_timeout.count() > 0) {
    context->set_deadline(std::chrono::system_clock::now() +
                          options_.call_timeout);
  }
  SessionMetadata::addTo(context, session_id);
  // A WebSocket connection names its session in its URL instead, for the
  // same routing; set before the first call connects.
  if (ws_ && session_id != 0) ws_->setSession(session_id);
}

// The transport status is tested first because `success` and `error` mean something only when an
// answer arrived. An OK status with success false and "Session not found" becomes an application
// failure carrying that text.
ClientStatus KavoClient::outcome(const char* call, const grpc::Status& status,
                                 bool success, const std::string& error) {
  if (!status.ok()) {
    return ClientStatus::transport(call, status.error_code(),
                                   status.error_message());
  }
  if (!success) return ClientStatus::application(call, error);
  return ClientStatus();
}

// Makes at most two attempts, and the second result is returned whatever it is. If the rejoin
// itself fails, the caller gets the first call's failure, not the rejoin's. `rejoin` calls the
// stub directly, so this cannot recurse.
template <typename Call>
ClientStatus KavoClient::withRejoin(Call call) {
  ClientStatus status = call();
  if (!shouldRejoin(status) || !rejoin().ok()) return status;
  return call();
}

// Without a stored join request, as after `attach`, there is nothing to replay and the failure
// goes straight to the caller.
bool KavoClient::shouldRejoin(const ClientStatus& status) const {
  if (!options_.rejoin_on_failure || !join_request_) return false;
  if (status.isTransport()) {
    // Other transport failures, such as an expired deadline, are not retried.
    return status.code() == grpc::StatusCode::UNAVAILABLE;
  }
  // The whole text must match, so the entries of kNotJoined have to stay identical to the server's
  // messages.
  return status.isApplication() &&
         std::find(std::begin(kNotJoined), std::end(kNotJoined),
                   status.message()) != std::end(kNotJoined);
}

ClientStatus KavoClient::join(const JoinParams& params,
                              JoinSessionResponse* response) {
  JoinSessionResponse local;
  if (response == nullptr) response = &local;
  // A reused response could still hold an earlier success flag or error, which `outcome` would
  // read.
  response->Clear();
  JoinSessionRequest request = joinRequest(params);
  grpc::ClientContext context;
  prepare(&context, params.session_id);
  grpc::Status status = stub_->JoinSession(&context, request, response);
  ClientStatus result =
      outcome("JoinSession", status, response->success(), response->error());
  if (result.ok()) {
    // `attach` drops the stored join request, so the new one must be assigned after it. A failed
    // join skips both steps and leaves the earlier identity and request in place.
    attach(params.session_id, params.client_name);
    join_request_ = joinRequest(params.negotiatedBy(*response));
  }
  return result;
}

// Only reads `join_request_` and discards the answer, so calls failing on several threads may each
// rejoin without changing shared state.
ClientStatus KavoClient::rejoin() {
  if (!join_request_) {
    return ClientStatus::application("JoinSession",
                                     "no session joined yet to join again");
  }
  JoinSessionResponse response;
  grpc::ClientContext context;
  // The deadline set here is what bounds the wait for a connection below; with a zero call timeout
  // that wait has no limit.
  prepare(&context, join_request_->session_id());
  // The connection may be re-establishing right after the failure.
  context.set_wait_for_ready(true);
  grpc::Status status = stub_->JoinSession(&context, *join_request_, &response);
  return outcome("JoinSession", status, response.success(), response.error());
}

void KavoClient::attach(uint32_t session_id, std::string client_name) {
  session_id_ = session_id;
  client_name_ = std::move(client_name);
  // The stored request belongs to the previous identity; replaying it would join under the wrong
  // session or name.
  join_request_.reset();
}

ClientStatus KavoClient::publish(uint32_t channel_id, const DataFrame& frame,
                                 PublishFrameResponse* response) {
  PublishFrameResponse local;
  if (response == nullptr) response = &local;
  PublishFrameRequest request;
  request.set_session_id(session_id_);
  request.set_channel_id(channel_id);
  request.set_client_name(client_name_);
  *request.mutable_frame() = frame;
  // The request is built once and reused, since a rejoin leaves the identity unchanged. Context
  // and response are renewed inside the lambda: a ClientContext serves one call only, and the
  // first attempt's error must not linger.
  return withRejoin([&] {
    response->Clear();
    grpc::ClientContext context;
    prepare(&context, session_id_);
    grpc::Status status = stub_->PublishFrame(&context, request, response);
    return outcome("PublishFrame", status, response->success(),
                   response->error());
  });
}

ClientStatus KavoClient::poll(uint32_t channel_id, uint32_t max_count,
                              SubscribeFrameResponse* response) {
  SubscribeFrameRequest request;
  request.set_session_id(session_id_);
  request.set_channel_id(channel_id);
  request.set_client_name(client_name_);
  request.set_max_count(max_count);
  request.set_include_publishers(options_.include_publishers);
  return withRejoin([&] {
    response->Clear();
    grpc::ClientContext context;
    prepare(&context, session_id_);
    grpc::Status status = stub_->SubscribeFrame(&context, request, response);
    return outcome("SubscribeFrame", status, response->success(),
                   response->error());
  });
}

ClientStatus KavoClient::ack(uint32_t channel_id, uint64_t acked_sequence,
                             uint32_t received_count) {
  SendAckRequest request;
  AckMessage* ack = request.mutable_ack();
  ack->set_session_id(session_id_);
  ack->set_channel_id(channel_id);
  ack->set_client_name(client_name_);
  ack->set_acked_sequence(acked_sequence);
  ack->set_received_count(received_count);
  // Taken outside the lambda, so a retried ack still carries the time of the first attempt.
  ack->set_timestamp(wallClockMicros());
  return withRejoin([&] {
    SendAckResponse response;
    grpc::ClientContext context;
    prepare(&context, session_id_);
    grpc::Status status = stub_->SendAck(&context, request, &response);
    return outcome("SendAck", status, response.success(), response.error());
  });
}

ClientStatus KavoClient::channelInfo(uint32_t channel_id,
                                     GetChannelInfoResponse* response) {
  GetChannelInfoRequest request;
  request.set_session_id(session_id_);
  request.set_channel_id(channel_id);
  return withRejoin([&] {
    response->Clear();
    grpc::ClientContext context;
    prepare(&context, session_id_);
    grpc::Status status = stub_->GetChannelInfo(&context, request, response);
    return outcome("GetChannelInfo", status, response->success(),
                   response->error());
  });
}

ClientStatus KavoClient::requestIFrame(uint32_t channel_id) {
  RequestIFrameRequest request;
  request.set_session_id(session_id_);
  request.set_channel_id(channel_id);
  return withRejoin([&] {
    // Local to each attempt, because the caller sees only the status.
    RequestIFrameResponse response;
    grpc::ClientContext context;
    prepare(&context, session_id_);
    grpc::Status status = stub_->RequestIFrame(&context, request, &response);
    return outcome("RequestIFrame", status, response.success(),
                   response.error());
  });
}

// Bypasses `prepare` and `withRejoin`, so the call timeout is not applied here and a failed stream
// is not retried. Passing the shared pointer lets the subscription outlive this client.
std::unique_ptr<FrameSubscription> KavoClient::subscribe(
    uint32_t channel_id, uint32_t max_count,
    FrameSubscription::Handler handler) {
  SubscribeFrameRequest request;
  request.set_session_id(session_id_);
  request.set_channel_id(channel_id);
  request.set_client_name(client_name_);
  request.set_max_count(max_count);
  request.set_include_publishers(options_.include_publishers);
  if (ws_) {
    return std::make_unique<FrameSubscription>(ws_, request,
                                               std::move(handler));
  }
  return std::make_unique<FrameSubscription>(channel_, request,
                                             std::move(handler));
}

std::unique_ptr<PublishStream> KavoClient::publishStream(
    uint32_t channel_id, PublishStream::Handler handler) {
  if (ws_) {
    return std::make_unique<PublishStream>(ws_, session_id_, client_name_,
                                           channel_id, std::move(handler));
  }
  return std::make_unique<PublishStream>(channel_, session_id_, client_name_,
                                         channel_id, std::move(handler));
}

bool KavoClient::waitForConnection(std::chrono::milliseconds timeout) {
  if (ws_) return ws_->waitForConnection(timeout);
  // WaitForConnected also starts connecting an idle channel, so this works before the first call.
  return channel_->WaitForConnected(std::chrono::system_clock::now() + timeout);
}

}  // namespace kavo
