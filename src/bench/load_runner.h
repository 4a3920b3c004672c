#ifndef KAVO_BENCH_LOAD_RUNNER_H_
#define KAVO_BENCH_LOAD_RUNNER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "client/connection_security.h"

#include "bench/load_clock.h"

namespace kavo {

// How subscribers take their frames: by polling (SubscribeFrame every
// poll_interval) or from streams the server pushes them to (StreamFrames).
enum class DeliveryPath { kPoll, kStream };
// How publishers send frames: one PublishFrame call each, or all over one
// publish stream (PublishFrames).
enum class PublishPath { kUnary, kStream };

// The load kavomesh-bench puts on a server.
struct LoadSpec {
  std::string target = "127.0.0.1:50351";
  // TLS and token of every client; plain by default.
  ConnectionSecurity security;
  uint32_t session_id = 1;
  // The same load in this many sessions at once, each with its own
  // publishers and subscribers; session k is session_id + k * kSessionStride.
  int sessions = 1;
  static constexpr uint32_t kSessionStride = 1000;
  // Client names are `name_prefix` + "-pub-" + i and "-sub-" + j.
  std::string name_prefix = "bench";
  int publishers = 1;
  int subscribers = 1;
  // Publisher i publishes on channel (i mod channels) + 1; every subscriber
  // subscribes to all channels, so each frame is due to every subscriber.
  int channels = 1;
  // Frames per second per publisher; 0 publishes as fast as possible.
  double rate_hz = 0;
  // With a rate: skip the publishing cycles the server advises.
  bool honor_pauses = false;
  DeliveryPath delivery = DeliveryPath::kPoll;
  PublishPath publish = PublishPath::kUnary;
  // With publish streams: frames a publisher may have written and not yet
  // had answered; 0: no limit (the transport's buffers are the limit).
  uint32_t publish_window = 0;
  // Pause between a subscriber's polling rounds (one poll per channel);
  // zero polls back to back. Unused by streams.
  std::chrono::microseconds poll_interval{200};
  uint32_t max_count = 0;  // frames per poll or pushed message; 0: all
  bool ack = false;        // acknowledge after each poll or message with frames
  int units_per_frame = 1;
  std::chrono::milliseconds duration{5000};
  // After publishing stops, subscribers poll until every frame arrived, no
  // frame arrived for `drain_idle`, or `drain_timeout` passed.
  std::chrono::milliseconds drain_timeout{3000};
  std::chrono::milliseconds drain_idle{1000};
  std::chrono::milliseconds call_timeout{5000};
};

// Counts so far, for a progress line.
struct LoadProgress {
  double elapsed_seconds = 0;
  uint64_t publish_calls = 0;
  uint64_t delivered = 0;
  uint64_t pauses_advised = 0;
};

// What a run measured. Latencies are from the timestamp a publisher writes
// into each frame (the bench's monotonic clock, nanoseconds) to the moment a
// subscriber's poll returned it or its stream delivered it.
struct LoadResult {
  std::string target;
  double publish_seconds = 0;   // length of the publishing window
  double delivery_seconds = 0;  // start to the last frame delivered
  uint64_t publish_calls = 0;
  uint64_t published = 0;  // calls the server accepted
  uint64_t publish_errors = 0;
  uint64_t poll_calls = 0;
  uint64_t poll_errors = 0;      // failed polls, streams that failed
  uint64_t stream_messages = 0;  // messages the subscribers' streams pushed
  uint64_t expected = 0;         // published frames times subscribers
  uint64_t delivered = 0;        // distinct frames received, all subscribers
  uint64_t lost = 0;
  uint64_t duplicated = 0;
  uint64_t foreign = 0;  // frames no bench publisher of this run sent
  uint64_t pauses_advised = 0;
  uint64_t pause_cycles = 0;
  uint64_t latency_samples = 0;
  double latency_p50_us = 0;
  double latency_p99_us = 0;
  double latency_max_us = 0;
  double publish_calls_per_s = 0;  // publish calls / publish_seconds
  double delivered_per_s = 0;      // delivered / delivery_seconds
  // CPU the server process used during the run (user + system), and per
  // delivered frame; 0 when the bench could not watch the server.
  double server_cpu_seconds = 0;
  double server_cpu_us_per_frame = 0;
  std::string first_error;  // first failed call, if any
};

// Runs one LoadSpec against one server: joins every client (subscribers
// first, so that each frame is queued for all of them), starts one thread
// per publisher and per subscriber and, with a progress callback, one that
// reports once a second; publishes for the duration, drains, joins every
// thread and sums up. Each bench client has a connection of its own; a
// streaming subscriber has one stream per channel, a stream publisher one
// publish stream, each with the thread the client library gives it.
// Not thread-safe; `run` may be called again for another run.
class LoadRunner {
 public:
  using ProgressCallback = std::function<void(const LoadProgress&)>;

  explicit LoadRunner(LoadSpec spec) : spec_(std::move(spec)) {}

  // Called about once a second from a thread owned by `run`.
  void setProgressCallback(ProgressCallback callback) {
    progress_ = std::move(callback);
  }

  // The clock the run paces itself by (not owned; it must outlive `run`).
  // The steady clock unless set.
  void setClock(LoadClock* clock) { clock_ = clock; }

  // Returns false with `error` set if the spec is invalid or a client
  // cannot join; then no load has been put on the server.
  bool run(LoadResult* result, std::string* error);

 private:
  LoadSpec spec_;
  ProgressCallback progress_;
  LoadClock* clock_ = &LoadClock::steady();
};

}  // namespace kavo

#endif  // KAVO_BENCH_LOAD_RUNNER_H_
