#ifndef KAVO_SERVICE_FORWARDER_CORE_H_
#define KAVO_SERVICE_FORWARDER_CORE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kavomesh.pb.h"
#include "service/traffic_counters.h"
#include "service/watch_hub.h"
#include "session/session_manager.h"
#include "stats/stats_collector.h"

namespace kavo {

// What the six KavoForwarder calls do, on their request and response
// messages and without gRPC: looks sessions and channels up, queues frames
// as their encoded bytes and decodes them again on delivery, writes the
// data-path console lines and, when a collector is given, counts joins,
// publishes and deliveries.
//
// Holds only two references and no lock of its own: every step takes the
// SessionManager's or the Channel's lock briefly, one at a time, so any
// number of threads may call it at once. Exceptions from the collaborators
// propagate to the caller (the handler's guard).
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
  void publishFrame(const PublishFrameRequest& request,
                    PublishFrameResponse* response,
                    PublishLines lines = PublishLines::kAll);
  void subscribeFrame(const SubscribeFrameRequest& request,
                      SubscribeFrameResponse* response);

  // Whether the request may open a frame stream: the session and the
  // channel exist and the client subscribes to the channel.
  FrameStreamCheck checkFrameStream(const SubscribeFrameRequest& request);
  // The delivery step of subscribeFrame on a channel already found: takes
  // the client's unread frames (at most `max_count`, 0: no limit), refreshes
  // the session, and fills `response` as a successful SubscribeFrame answer.
  // Returns the number of frames delivered. `path` says how the frames
  // leave (poll answer or stream write), for the channel's wait histograms.
  size_t deliverFrames(Channel& channel, const SubscribeFrameRequest& request,
                       SubscribeFrameResponse* response,
                       DeliveryPath path = DeliveryPath::kPoll);
  void sendAck(const SendAckRequest& request, SendAckResponse* response);

  const TrafficCounters& traffic() const { return traffic_; }

 private:
  // The last sequence that the session's other client acknowledged on
  // `channel_id`; 0 when there is no other client or it sent no ack.
  uint64_t remoteAckedSequence(uint32_t session_id,
                               const std::string& client_name,
                               uint32_t channel_id) const;
  // publishFrame writing only the refusal lines, after the lookup.
  void publishQuietly(const PublishFrameRequest& request,
                      SessionManager::ChannelLookup found,
                      PublishFrameResponse* response);
  // Encodes and queues the frame and, once queued, offers it to the
  // session's watchers. Sets `frame_bytes` to the encoded size.
  EnqueueResult enqueueFrame(const PublishFrameRequest& request,
                             Channel& channel, size_t* frame_bytes);
  // The error text of a refused enqueue; `frame_bytes` is the frame's
  // encoded size.
  std::string enqueueRefusal(EnqueueResult result, size_t frame_bytes) const;
  // For a refused enqueue: writes the enqueue-failed line, refreshes the
  // session and returns the error text, which names the limit hit.
  std::string refuseEnqueue(const PublishFrameRequest& request,
                            EnqueueResult result, size_t frame_bytes);
  // The successful tail of publishFrame, after the frame was queued.
  void answerPublished(const PublishFrameRequest& request,
                       const Channel& channel, PublishFrameResponse* response);

  SessionManager& sessions_;
  StatsCollector* const stats_;  // may be null
  WatchHub* const watchers_;     // may be null
  TrafficCounters traffic_;
};

}  // namespace kavo

#endif  // KAVO_SERVICE_FORWARDER_CORE_H_
