#ifndef KAVO_BENCH_BASELINE_SERVICE_H_
#define KAVO_BENCH_BASELINE_SERVICE_H_

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "common/cond_var.h"
#include "common/mutex.h"
#include "kavomesh.grpc.pb.h"

namespace kavo {

// The least a KavoForwarder service can do and still relay frames: joins
// register names on channels, a publish appends a copy of the frame to a
// plain queue per subscriber of the channel, a poll takes frames from the
// caller's queue. No negotiation, no flow control (always CONTINUE), no
// acknowledgement table, no console output. It is the yardstick against
// which kavomesh-bench measures what the relay costs above the transport.
// Thread-safe: one mutex serialises every call.
class BaselineService final : public KavoForwarder::Service {
 public:
  // Frames a subscriber's queue holds before the oldest is dropped.
  static constexpr std::size_t kQueueCapacity = 10000;

  grpc::Status JoinSession(grpc::ServerContext* context,
                           const JoinSessionRequest* request,
                           JoinSessionResponse* response) override;
  grpc::Status PublishFrame(grpc::ServerContext* context,
                            const PublishFrameRequest* request,
                            PublishFrameResponse* response) override;
  grpc::Status SubscribeFrame(grpc::ServerContext* context,
                              const SubscribeFrameRequest* request,
                              SubscribeFrameResponse* response) override;
  grpc::Status RequestIFrame(grpc::ServerContext* context,
                             const RequestIFrameRequest* request,
                             RequestIFrameResponse* response) override;
  grpc::Status GetChannelInfo(grpc::ServerContext* context,
                              const GetChannelInfoRequest* request,
                              GetChannelInfoResponse* response) override;
  grpc::Status SendAck(grpc::ServerContext* context,
                       const SendAckRequest* request,
                       SendAckResponse* response) override;

  // The publish of PublishFrame, for the publish stream too.
  void publish(const PublishFrameRequest& request,
               PublishFrameResponse* response);
  // For a frame stream: waits up to `max_wait` until the subscriber of
  // `request` has frames queued, then takes them like SubscribeFrame.
  // Returns false without frames after `max_wait`; a request the relay
  // must refuse sets `refusal` (NOT_FOUND, or FAILED_PRECONDITION for a
  // client that is not a subscriber), and so does `shutdown` (UNAVAILABLE).
  bool waitForFrames(const SubscribeFrameRequest& request,
                     SubscribeFrameResponse* response,
                     std::chrono::milliseconds max_wait, grpc::Status* refusal);
  // Wakes every waiting stream for good, before the server shuts down.
  void shutdown();

 private:
  struct Channel {
    std::set<std::string> publishers;
    std::map<std::string, std::deque<DataFrame>> queues;  // per subscriber
  };
  struct Session {
    std::set<std::string> clients;
    std::map<uint32_t, Channel> channels;
  };

  // Null when the session or channel is missing; `error` then says which.
  Channel* findChannel(uint32_t session_id, uint32_t channel_id,
                       const char** error)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // Moves up to `max_count` (0: all) frames of `frames` into `response`.
  // The caller holds the lock that guards `frames`.
  static void takeLocked(std::deque<DataFrame>* frames, uint32_t max_count,
                         SubscribeFrameResponse* response);

  Mutex mutex_;     // guards sessions_ and everything inside it, stopping_
  CondVar queued_;  // a frame was queued, or stopping_
  std::map<uint32_t, Session> sessions_ ABSL_GUARDED_BY(mutex_);
  bool stopping_ ABSL_GUARDED_BY(mutex_) = false;
};

}  // namespace kavo

#endif  // KAVO_BENCH_BASELINE_SERVICE_H_
