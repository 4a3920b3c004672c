/*
 * Lets tests call the relay's unary gRPC methods in process with the published message types. Most
 * calls go to the adapter unchanged. PublishFrame and SubscribeFrame differ because the adapter
 * uses a wire:: type for the published request and for the subscriber's answer, so those two
 * messages are converted on the way in or out.
 */
#ifndef KAVO_TESTS_SERVICE_SERVED_RELAY_H_
#define KAVO_TESTS_SERVICE_SERVED_RELAY_H_

#include "config/config.h"
#include "relay/relay.h"
#include "service/kavo_forwarder_impl.h"
#include "support/wire_views.h"

namespace kavo::test {

// A relay with its unary gRPC adapter over it, called directly (without a
// network) in the published messages, as a client sends and reads them.
class ServedRelay {
 public:
  explicit ServedRelay(const Config& config) : relay_(config), grpc_(relay_) {}

  bool statsEnabled() const { return relay_.statsEnabled(); }
  Relay& relay() { return relay_; }

  grpc::Status JoinSession(grpc::ServerContext* context,
                           const JoinSessionRequest* request,
                           JoinSessionResponse* response) {
    return grpc_.JoinSession(context, request, response);
  }
  grpc::Status PublishFrame(grpc::ServerContext* context,
                            const PublishFrameRequest* request,
                            PublishFrameResponse* response) {
    // The converted request is a local that lives until the adapter returns; the caller's message
    // is left unchanged.
    const wire::PublishFrameRequest bytes = toWire(*request);
    return grpc_.PublishFrame(context, &bytes, response);
  }
  grpc::Status SubscribeFrame(grpc::ServerContext* context,
                              const SubscribeFrameRequest* request,
                              SubscribeFrameResponse* response) {
    // The adapter fills this wire form, which is then recoded into the caller's message whatever
    // the status. A failed call therefore also overwrites what *response held before.
    wire::SubscribeFrameResponse bytes;
    const grpc::Status status = grpc_.SubscribeFrame(context, request, &bytes);
    *response = recode<SubscribeFrameResponse>(bytes);
    return status;
  }
  grpc::Status RequestIFrame(grpc::ServerContext* context,
                             const RequestIFrameRequest* request,
                             RequestIFrameResponse* response) {
    return grpc_.RequestIFrame(context, request, response);
  }
  grpc::Status GetChannelInfo(grpc::ServerContext* context,
                              const GetChannelInfoRequest* request,
                              GetChannelInfoResponse* response) {
    return grpc_.GetChannelInfo(context, request, response);
  }
  grpc::Status SendAck(grpc::ServerContext* context,
                       const SendAckRequest* request,
                       SendAckResponse* response) {
    return grpc_.SendAck(context, request, response);
  }

 private:
  // Must stay declared before grpc_, which is constructed over it and, being destroyed first,
  // never outlives it.
  Relay relay_;
  KavoForwarderImpl grpc_;
};

}  // namespace kavo::test

#endif  // KAVO_TESTS_SERVICE_SERVED_RELAY_H_
