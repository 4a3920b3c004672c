#ifndef KAVO_CLIENT_KAVO_CLIENT_H_
#define KAVO_CLIENT_KAVO_CLIENT_H_

#include <grpcpp/channel.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client_status.h"
#include "client/connection_security.h"
#include "client/frame_subscription.h"
#include "client/publish_stream.h"
#include "kavomesh.grpc.pb.h"

namespace kavo {

class WsTransport;

// A channel as a client declares it when joining. Converts from a bare id,
// so `params.publish_channels = {1, 2}` declares two generic channels.
struct ChannelDecl {
  ChannelDecl(uint32_t channel_id) : id(channel_id) {}  // NOLINT: implicit
  ChannelDecl(uint32_t channel_id, ChannelType type, DataType data)
      : id(channel_id), channel_type(type), data_type(data) {}

  uint32_t id;
  ChannelType channel_type = CHANNEL_TYPE_GENERIC;
  DataType data_type = DATA_TYPE_UNSPECIFIED;
};

// What a client proposes when it joins a session. Zero numbers and empty
// strings propose nothing: the session keeps (or, when this join creates
// it, takes the server's default for) that parameter.
struct JoinParams {
  uint32_t session_id = 0;
  std::string client_name;
  std::vector<ChannelDecl> publish_channels;
  std::vector<ChannelDecl> subscribe_channels;
  float update_rate_hz = 0;
  float speed_ratio_threshold = 0;
  uint32_t expected_clients = 0;
  uint32_t flow_control_window_size = 0;
  std::string coupling_mode;
  std::string control_mode;
  uint32_t sync_window_size = 0;

  // These parameters with the proposals replaced by what the session
  // settled on, as its join answer tells them. A client that joins again
  // proposes these, so that whichever client reaches a restarted server
  // first creates the session as it was, and the others are not refused.
  JoinParams negotiatedBy(const JoinSessionResponse& answer) const;
};

struct ClientOptions {
  // Deadline of every call; zero waits for as long as the call takes.
  std::chrono::milliseconds call_timeout{5000};
  // Open a connection of this client's own instead of sharing one with
  // other clients of the process that name the same server (a benchmark's
  // clients should look like separate devices).
  bool own_connection = true;
  // TLS and token; plain TCP without a token by default.
  ConnectionSecurity security;
  // After a call fails because its session's server is gone (UNAVAILABLE)
  // or the server reached does not know this client as joined ("Session
  // not found", "Channel not found", a publisher not registered: behind a
  // proxy, the session moved to another server), join the session again
  // with the last successful join request and retry the call once. A
  // retried publish may reach the server twice if the first attempt was
  // served before the failure. Streams are not reopened: after a stream
  // ended, `rejoin` and subscribe again. A poll by a subscriber that the
  // new server does not know yet is answered with no frames rather than a
  // failure, so a polling subscriber should rejoin when its session's
  // other calls did.
  bool rejoin_on_failure = false;
  // Ask the server to name the publisher of each frame in poll answers and
  // streamed messages (SubscribeFrameResponse::publishers).
  bool include_publishers = false;
};

// A client of one KavoMesh server: one connection, one identity (session id
// and client name) set by `join` or `attach`, one method per call of the
// KavoForwarder service, and the two streams of KavoStream. Each method fills
// the caller's response message and returns a ClientStatus that tells a
// transport failure from the server's refusal; on a transport failure the
// response is left empty.
//
// Every call that names a session carries the session id as the
// `kavo-session-id` metadata, so that a proxy in front of several servers
// sends all calls of a session to the same server.
//
// Thread-safety: once the identity is set, every method may be called from
// several threads at once (the calls share the connection). `join` and
// `attach` must not run concurrently with other calls.
class KavoClient {
 public:
  // `target` is "host:port", or "ws://host:port" / "wss://host:port" for
  // the WebSocket transport. Does not connect yet: the first call does.
  // Throws std::runtime_error when a PEM file of the options cannot be read.
  explicit KavoClient(const std::string& target, ClientOptions options = {});

  const std::string& target() const { return target_; }
  uint32_t sessionId() const { return session_id_; }
  const std::string& clientName() const { return client_name_; }

  // Joins (or creates) a session. On success the client takes the session id
  // and client name of `params` as its identity.
  ClientStatus join(const JoinParams& params,
                    JoinSessionResponse* response = nullptr);
  // Takes an identity without calling the server, for a client name that
  // joined earlier (registrations on channels outlive the process that made
  // them) or for calls that need no registration.
  void attach(uint32_t session_id, std::string client_name);
  // Sends the last successful join request again, with the parameters the
  // session settled on (JoinParams::negotiatedBy), waiting for the
  // connection for up to the call timeout: after a failure, the session
  // lives on whichever server now answers for it. An application failure
  // when the client has not joined yet.
  ClientStatus rejoin();

  // Queues `frame` on a channel this client declared as publisher. The
  // response carries the server's flow-control advice in `flow_control`.
  ClientStatus publish(uint32_t channel_id, const DataFrame& frame,
                       PublishFrameResponse* response = nullptr);
  // Takes up to `max_count` frames (0: all) of other publishers that this
  // client has not received yet, oldest first.
  ClientStatus poll(uint32_t channel_id, uint32_t max_count,
                    SubscribeFrameResponse* response);
  // Reports the last sequence this client has processed on a channel.
  ClientStatus ack(uint32_t channel_id, uint64_t acked_sequence,
                   uint32_t received_count = 0);
  // Occupancy of one channel of the session, or of all (channel_id 0).
  // A channel the session does not have yields an empty list.
  ClientStatus channelInfo(uint32_t channel_id,
                           GetChannelInfoResponse* response);
  // Asks for an I-frame on a channel; the server checks that it exists.
  ClientStatus requestIFrame(uint32_t channel_id);

  // Opens a stream of the frames of a channel this client subscribed to:
  // the server pushes them as they are queued, at most `max_count` per
  // message (0: no limit). Without a handler the frames are taken with
  // FrameSubscription::next; with one, the handler runs on the
  // subscription's thread for every message. Does not wait for the server:
  // a refusal ends the subscription and is reported by its `close`.
  std::unique_ptr<FrameSubscription> subscribe(
      uint32_t channel_id, uint32_t max_count = 0,
      FrameSubscription::Handler handler = nullptr);
  // Opens a publish stream on a channel this client declared as publisher.
  // Without a handler the answers are taken with PublishStream::read.
  std::unique_ptr<PublishStream> publishStream(
      uint32_t channel_id, PublishStream::Handler handler = nullptr);

  // Waits until the connection is up; false if it is not within `timeout`.
  bool waitForConnection(std::chrono::milliseconds timeout);

 private:
  // Fills a fresh context with the call deadline and the routing metadata
  // of `session_id`.
  void prepare(grpc::ClientContext* context, uint32_t session_id) const;
  // Runs `call` (which returns a ClientStatus and must start a fresh call
  // each time); when rejoin_on_failure is on and the failure calls for it,
  // rejoins and runs it once more.
  template <typename Call>
  ClientStatus withRejoin(Call call);
  bool shouldRejoin(const ClientStatus& status) const;
  // The outcome of a finished call: transport status first, then the
  // response's own success flag and error text.
  static ClientStatus outcome(const char* call, const grpc::Status& status,
                              bool success, const std::string& error);

  // Constant after construction.
  const std::string target_;
  const ClientOptions options_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<KavoForwarder::StubInterface> stub_;
  // Set for a ws:// or wss:// target, which stub_ then calls over.
  std::shared_ptr<WsTransport> ws_;

  // Set by join/attach, read by the other calls.
  uint32_t session_id_ = 0;
  std::string client_name_;
  // The last successful join, sent again by rejoin.
  std::optional<JoinSessionRequest> join_request_;
};

}  // namespace kavo

#endif  // KAVO_CLIENT_KAVO_CLIENT_H_
