/*
 * Fills in the protobuf requests that tests send over the WebSocket and wraps them in a
 * ClientMessage. publishRequest() and readRequest() build the bare requests, which the matching
 * message functions copy into an envelope carrying the request id. The functions keep no state, so
 * calls are independent and may come in any order.
 */
#ifndef KAVO_TESTS_SUPPORT_WS_MESSAGES_H_
#define KAVO_TESTS_SUPPORT_WS_MESSAGES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kavomesh.pb.h"
#include "kavomesh_ws.pb.h"
#include "support/join_request.h"

namespace kavo::test {

// The WebSocket ClientMessages the tests send, by request_id.

inline ws::ClientMessage joinMessage(uint64_t id, uint32_t session,
                                     const std::string& client,
                                     std::vector<uint32_t> publish,
                                     std::vector<uint32_t> subscribe) {
  ws::ClientMessage message;
  message.set_request_id(id);
  *message.mutable_join() = joinRequest(session, client, publish, subscribe);
  return message;
}

// The frame carries nothing but its sequence. mutable_frame() creates the submessage, so the
// request has a frame even when the sequence is 0.
inline PublishFrameRequest publishRequest(uint32_t session, uint32_t channel,
                                          const std::string& client,
                                          uint64_t sequence) {
  PublishFrameRequest request;
  request.set_session_id(session);
  request.set_channel_id(channel);
  request.set_client_name(client);
  request.mutable_frame()->set_sequence(sequence);
  return request;
}

inline ws::ClientMessage publishMessage(uint64_t id, uint32_t session,
                                        uint32_t channel,
                                        const std::string& client,
                                        uint64_t sequence) {
  ws::ClientMessage message;
  message.set_request_id(id);
  *message.mutable_publish() =
      publishRequest(session, channel, client, sequence);
  return message;
}

// Carries no request id, so it also suits poll() in wire_views.h, which takes this type directly;
// subscribeMessage() adds the id on the envelope.
inline SubscribeFrameRequest readRequest(uint32_t session, uint32_t channel,
                                         const std::string& client) {
  SubscribeFrameRequest request;
  request.set_session_id(session);
  request.set_channel_id(channel);
  request.set_client_name(client);
  return request;
}

inline ws::ClientMessage subscribeMessage(uint64_t id, uint32_t session,
                                          uint32_t channel,
                                          const std::string& client) {
  ws::ClientMessage message;
  message.set_request_id(id);
  *message.mutable_subscribe() = readRequest(session, channel, client);
  return message;
}

// Sets no request_id, unlike the other messages here: the cancel field itself holds the number of
// the subscription.
inline ws::ClientMessage cancelMessage(uint64_t subscription) {
  ws::ClientMessage message;
  message.set_cancel(subscription);
  return message;
}

// Names the session alone, with no channel and no client.
inline ws::ClientMessage channelInfoMessage(uint64_t id, uint32_t session) {
  ws::ClientMessage message;
  message.set_request_id(id);
  message.mutable_channel_info()->set_session_id(session);
  return message;
}

}  // namespace kavo::test

#endif  // KAVO_TESTS_SUPPORT_WS_MESSAGES_H_
