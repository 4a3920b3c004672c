#ifndef KAVO_RELAY_FORWARDER_CORE_H_
#define KAVO_RELAY_FORWARDER_CORE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kavomesh.pb.h"
#include "kavomesh_wire.pb.h"
#include "relay/traffic_counters.h"
#include "relay/watch_hub.h"
#include "session/session_manager.h"
#include "stats/stats_collector.h"

namespace kavo {

// What the six KavoForwarder calls do, on their request and response
// messages and without any transport: looks sessions and channels up,
// queues frames as the bytes they arrived in and hands those same bytes to
// every subscriber (a frame is never decoded or re-encoded), writes the
// data-path console lines and, when a collector is given, counts joins,
// publishes and deliveries.
//
// Holds only references and no lock of its own: a publish takes the
// session registry's lock once (the channel's inside it), then the
// acknowledgement table's, so any number of threads may call it at once.
// No console line is written under a lock. Exceptions from the
// collaborators propagate to the caller (the handler's guard).
class ForwarderCore {
 public:
  // Which console lines publishFrame writes. A publish stream writes only
  // the refusals: at streaming rates the per-frame lines would cost more
  // than the relay.
  enum class PublishLines { kAll, kRefusalsOnly };

  // Why a frame stream cannot be opened.
  enum class StreamRefusal {
    kNone,
    kSessionNotFound,
    kChannelNotFound,
    kNotSubscriber
  };
  struct FrameStreamCheck {
    StreamRefusal refusal = StreamRefusal::kNone;
    std::shared_ptr<Channel> channel;  // set when there is no refusal
  };

  // `stats` is null in pure forwarding mode; `watchers`, when given, is
  // offered every frame queued. All must outlive the core.
  ForwarderCore(SessionManager& sessions, StatsCollector* stats,
                WatchHub* watchers = nullptr);

  void joinSession(const JoinSessionRequest& request,
                   JoinSessionResponse* response);
  void getChannelInfo(const GetChannelInfoRequest& request,
                      GetChannelInfoResponse* response);
  void requestIFrame(const RequestIFrameRequest& request,
                     RequestIFrameResponse* response);
  // The frame must be a valid encoded DataFrame (see FrameBytes::valid);
  // the transport refuses it before it gets here otherwise.
  void publishFrame(const wire::PublishFrameRequest& request,
                    PublishFrameResponse* response,
                    PublishLines lines = PublishLines::kAll);
  void subscribeFrame(const SubscribeFrameRequest& request,
                      wire::SubscribeFrameResponse* response);

  // Whether the request may open a frame stream: the session and the
  // channel exist and the client subscribes to the channel.
  FrameStreamCheck checkFrameStream(const SubscribeFrameRequest& request);
  // The delivery step of subscribeFrame on a channel already found: takes
  // the client's unread frames (at most `max_count`, 0: no limit), refreshes
  // the session, and fills `response` as a successful SubscribeFrame answer.
  // Returns the number of frames delivered. `path` says how the frames
  // leave (poll answer or stream write), for the channel's wait histograms.
  size_t deliverFrames(Channel& channel, const SubscribeFrameRequest& request,
                       wire::SubscribeFrameResponse* response,
                       DeliveryPath path = DeliveryPath::kPoll);
  void sendAck(const SendAckRequest& request, SendAckResponse* response);

  const TrafficCounters& traffic() const { return traffic_; }

 private:
  // The acknowledged sequence of `other` on the channel; 0 when `other` is
  // empty or sent no ack.
  uint64_t ackedBy(uint32_t session_id, const std::string& other,
                   uint32_t channel_id) const;
  // The lines and the answer of a publish that the channel refused.
  void refusePublish(const wire::PublishFrameRequest& request,
                     const PublishOutcome& outcome,
                     PublishFrameResponse* response);
  // The error text of a refused enqueue; `frame_bytes` is the frame's
  // encoded size.
  std::string enqueueRefusal(EnqueueResult result, size_t frame_bytes) const;
  // The successful tail of a publish: the answer, the watchers, the counts.
  void answerPublished(const wire::PublishFrameRequest& request,
                       const std::shared_ptr<const std::string>& payload,
                       const PublishOutcome& outcome,
                       PublishFrameResponse* response);

  SessionManager& sessions_;
  StatsCollector* const stats_;  // may be null
  WatchHub* const watchers_;     // may be null
  TrafficCounters traffic_;
};

}  // namespace kavo

#endif  // KAVO_RELAY_FORWARDER_CORE_H_
